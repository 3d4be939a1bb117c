#include "view/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace agent {

namespace {

// One datagram to the socket that NOTIFY_SOCKET names at the time of the
// call ("/path", or "@name" for an abstract one), from a socket made once
// and kept: libsystemd's sd_notify makes, sets up and closes one for each
// message, ten system calls for each status line, which the agent sends
// as the rollout moves. Nothing when there is no NOTIFY_SOCKET; any other
// kind of address goes to sd_notify. A failed send is not the agent's
// concern (the manager notices a silent watchdog).
void Send(const std::string& message) noexcept {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return;
  sockaddr_un addr{};
  const std::size_t length = std::strlen(name);
  static const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if ((name[0] != '/' && name[0] != '@') || length >= sizeof addr.sun_path || fd < 0) {
    (void)sd_notify(0, message.c_str());
    return;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name, length);
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // A path's length counts its closing zero; an abstract name's does not.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
  (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), size);
}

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
