#include "view/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <thread>

namespace agent {

namespace {

// sd_notify returns at once when there is no NOTIFY_SOCKET; a failed send
// is not the agent's concern (the manager notices a silent watchdog).
void Send(const std::string& message) noexcept { (void)sd_notify(0, message.c_str()); }

// One line, as the manager shows it.
std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

}  // namespace

void NotifyReady(const std::string& status) noexcept {
  try {
    Send("READY=1\nSTATUS=" + OneLine(status));
  } catch (...) {
  }
}

void NotifyStatus(const std::string& status) noexcept {
  try {
    Send("STATUS=" + OneLine(status));
  } catch (...) {
  }
}

void NotifyStopping() noexcept { Send("STOPPING=1"); }

std::optional<std::chrono::microseconds> WatchdogInterval() noexcept {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

bool Watchdog::Look() {
  const auto stuck = progress_.FirstStuck(interval_);
  if (stuck) {
    if (!stuck_) {
      ctx_.log("线程[ {{thread}} ]已{{sec}}秒没有进展,停止看门狗通知", "thread", stuck->name, "sec",
               std::chrono::duration_cast<std::chrono::seconds>(stuck->still).count());
    }
    stuck_ = true;
    return false;
  }
  if (stuck_) ctx_.log("各线程恢复进展,继续看门狗通知");
  stuck_ = false;
  Send("WATCHDOG=1");
  return true;
}

void Watchdog::Start() {
  std::thread([this] {
    // Bound: none by design, the watchdog lives as long as the process;
    // each turn waits half the interval on the clock.
    for (;;) {
      Look();
      ctx_.clock->sleep_for(interval_ / 2);
    }
  }).detach();
}

}  // namespace agent
