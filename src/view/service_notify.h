// Telling the service manager how the agent stands, by the notify
// protocol that libsystemd's sd_notify speaks (one datagram to the socket
// NOTIFY_SOCKET names, from a socket kept from one message to the next):
// that start-up is done (READY=1), what the task loop does now
// (STATUS=), that it stops (STOPPING=1), and watchdog pings (WATCHDOG=1)
// while the agent's threads are moving. Outside systemd (no NOTIFY_SOCKET)
// every call does nothing.
//
// The watchdog thread pings every half of the interval that the manager
// asks for (WATCHDOG_USEC), and only while no watched thread has been still
// for longer than that interval. The unit's WatchdogSec is therefore also
// the bound on one request, statement, wait past its announced end or gap
// in a download; it must be longer than any of those may legitimately take.
//
// Thread-safe. Nothing here throws.
#pragma once

#include "common/progress.h"
#include "view/context.h"

#include <chrono>
#include <optional>
#include <string>

namespace agent {

void NotifyReady(const std::string& status) noexcept;
void NotifyStatus(const std::string& status) noexcept;
void NotifyStopping() noexcept;

// The watchdog interval that the manager asks for, if any.
std::optional<std::chrono::microseconds> WatchdogInterval() noexcept;

// One look of the watchdog: pings when every watched thread is moving,
// logs once when a thread stops moving and once when all move again.
// Returns whether it pinged.
class Watchdog {
 public:
  Watchdog(const Context& ctx, const common::Progress& progress, std::chrono::microseconds interval)
      : ctx_(ctx), progress_(progress), interval_(interval) {}
  bool Look();
  // Looks every half interval, for the life of the process, on a thread of
  // its own (Look above).
  void Start();

 private:
  const Context& ctx_;
  const common::Progress& progress_;
  std::chrono::microseconds interval_;
  bool stuck_ = false;
};

}  // namespace agent
