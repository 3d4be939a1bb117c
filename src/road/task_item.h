// Task item progression: one device of one firmware task moved forward
// according to the status the hub holds for it.
//
//   0  stage the package, relay it to the device (a camera: its parent
//      station), report 1
//   2  order the upgrade, report 3, then watch as for 3
//   3  check every 120 s until the device reports the target version
//      (report 4, record a station's version) or 72 hours pass (report 5)
//
// No step waits without end: the upgrade order and the watch each give up
// after 72 hours and report the device failed (5).
//
// Runs on the task loop; every wait goes through the context's clock.
// handleTaskItem returns its error (logged); reportStatus and
// reportSuccess raise (qlog::Failure).
#pragma once

#include "common/error.h"
#include "peers/device_lookup.h"
#include "road/versions.h"
#include "view/context.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace agent {

struct taskItem {
  std::int64_t ID = 0;
  std::string Serial;
  std::int64_t Status = 0;
  std::string Type;
  std::string Network;
  std::string Module;
  std::uint32_t TeskID = 0;
  std::string Download;
  std::string PackageFn;
  std::string SendFn;
  std::string NewVer;
  std::uint32_t Parent = 0;
  std::string Bom;
};

// The bounds and pauses of an order and a watch.
inline constexpr std::chrono::hours kWatchLimit{72};
inline constexpr std::chrono::seconds kWatchInterval{120};
inline constexpr std::chrono::seconds kVersionRetry{60};

common::Error handleTaskItem(const Context& ctx, const taskItem& item);

// The device as the order names it.
DeviceIdentity Identity(const taskItem& item);

// Orders the upgrade; returns no error once an order was accepted.
// Attempts repeat (each logged when it fails) for at most 72 hours from the
// first; then the last refusal is returned. A device of another kind than
// camera or station has no order path and is refused (raised).
common::Error UpgradeDevice(const Context& ctx, const DeviceIdentity& dev, const std::string& module,
                            const std::string& file);

// Watches until completion or 72 hours (the version reads inside
// included); raises only a failed report of 5.
void checkUpgradeComplate(const Context& ctx, const taskItem& item);

// The steps of an order and a watch, which the devices in flight take
// apart (flights.h):
// - one order attempt (the login, then the paced call); `ordered` says
//   whether the call was made, and OrderRetryWait how long to wait before
//   the next attempt;
// - an accepted order reported (3), or the refusals of 72 hours (5);
// - a failed version read raised once the deadline has passed, else logged
//   as to be tried again;
// - a watch check's versions: on target, the success is reported
//   (raised if that fails) and true returned;
// - a watch that ran out of its 72 hours, reported (5).
common::Error OrderOnce(const Context& ctx, const DeviceIdentity& dev, const std::string& module,
                        const std::string& file, bool& ordered);
common::Clock::duration OrderRetryWait(bool ordered);
void OrderAccepted(const Context& ctx, const taskItem& item);
void OrderRefused(const Context& ctx, const taskItem& item, const common::Error& refusal);
void VersionReadFailed(const Context& ctx, const std::string& serial, const std::string& module,
                       const common::Error& err, common::Clock::steady_point deadline);
bool Completed(const Context& ctx, const taskItem& item, const Versions& versions);
void WatchExpired(const Context& ctx, const taskItem& item);

// GetVersion until it succeeds, 60 seconds after each failure; a failure
// once the deadline has passed is raised instead of tried again.
std::pair<DeviceIdentity, Versions> MustGetVersion(const Context& ctx, const std::string& serial,
                                                   const std::string& module, common::Clock::steady_point deadline);

void reportStatus(const Context& ctx, const std::string& network, std::int64_t id, int status);

// Reports 4 and records a station's new version (a failed recording is
// logged, never raised).
void reportSuccess(const Context& ctx, const Versions& versions, const taskItem& item);

}  // namespace agent
