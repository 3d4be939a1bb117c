// Relay of a staged package down the tree of stations to one device.
//
// The target's chain of parents is read from the database; the lowest
// device on the chain that already holds the package is found, and hops
// are ordered from there downward, each followed by presence checks every
// 300 seconds until the receiver holds the file. Address 0 is the station
// server, where the package always lies.
//
// Runs on the task loop; every wait goes through the context's clock. No
// wait is endless: the repeated chain check and each hop's wait give up
// after 72 hours. sendFile raises (qlog::Failure); StatFile and SendFile
// return their error; checkFiles answers false on any failure (logged).
#pragma once

#include "common/error.h"
#include "view/context.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace agent {

using ParentMap = std::map<std::uint32_t, std::uint32_t>;
// Orders one hop (from, to, send name) and waits until `to` holds the file.
using HopFn = std::function<void(std::uint32_t from, std::uint32_t to, const std::string& fn)>;

// How long a device may take to receive a file before the relay gives up.
inline constexpr std::chrono::hours kRelayLimit{72};
// A hop's receiver is asked for the file this long after the order, and
// as long after each check; a failed walk up the chain is tried again
// after kRelayRetry.
inline constexpr std::chrono::seconds kHopCheck{300};
inline constexpr std::chrono::seconds kRelayRetry{60};

// The presence query: whether the device holds the file.
std::pair<bool, common::Error> StatFile(const Context& ctx, std::uint32_t teskid, const std::string& file);
// The hop order: `to` fetches the file from `from`.
common::Error SendFile(const Context& ctx, std::uint32_t from, std::uint32_t to, const std::string& file);

// The hop operation with its presence checks.
void hop(const Context& ctx, std::uint32_t from, std::uint32_t to, const std::string& fn);

// The target's chain of parents up to the root (whose parent is 0).
// Raises for a record without a parent and for a chain that loops.
ParentMap BuildParentMap(const Context& ctx, std::uint32_t target);

bool checkFiles(const Context& ctx, const std::string& fn, std::uint32_t node, const ParentMap& parents,
                const HopFn& hopFn);

void sendFile(const Context& ctx, std::uint32_t target, const std::string& fn);

// The steps of a relay, which the devices in flight take apart
// (flights.h); the road above is made of the same:
// - whether the target holds the file already (logged if so; a failed
//   query raised);
// - one question of the walk up the chain: whether `node` holds the file
//   (logged either way; a failed query raised);
// - the hop order (logged; a refusal raised);
// - one presence check of a hop's receiver (a failed check is logged and
//   counts as absent), and the hop's end once the file is there;
// - the 72-hour bound of a hop, or of a relay's attempts (raised).
bool TargetHolds(const Context& ctx, std::uint32_t target, const std::string& fn);
bool AskHolder(const Context& ctx, std::uint32_t node, const std::string& fn);
void OrderHop(const Context& ctx, std::uint32_t from, std::uint32_t to, const std::string& fn);
// The hop order, once, and what became of it: accepted (no error);
// refused (the station server answered no, or the login failed and no
// order went out); or of unknown outcome (a time-out, a broken connection
// or an unreadable answer after the order went out: the station server
// may carry it out all the same).
struct HopOrder {
  common::Error err;
  bool unknown = false;
};
HopOrder OrderHopOnce(const Context& ctx, std::uint32_t from, std::uint32_t to, const std::string& fn);
bool HopArrived(const Context& ctx, std::uint32_t to, const std::string& fn);
// The same check with its failure (logged) returned apart from "absent".
std::pair<bool, common::Error> CheckHop(const Context& ctx, std::uint32_t to, const std::string& fn);
void HopLanded(const Context& ctx, std::uint32_t to, const std::string& fn, common::Clock::steady_point ordered);
void RelayBound(const Context& ctx, common::Clock::steady_point start, const std::string& fn, std::uint32_t to);

// Shows each hop as "hop k of n", counted from the device that held the
// file when the road began: a hop from anywhere but the last receiver
// begins a road again (after a failed check).
class HopCount {
 public:
  HopCount() = default;
  HopCount(const ParentMap& parents, std::uint32_t target);
  void Show(const Context& ctx, std::uint32_t from, std::uint32_t to);

 private:
  std::map<std::uint32_t, int> level_;  // hops from the device down to the target
  std::optional<std::uint32_t> lastTo_;
  int hops_ = 0;
};

}  // namespace agent
