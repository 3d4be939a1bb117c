#include "agent/stop.h"

#include "qlog/logger.h"
#include "view/service_notify.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace agent {

namespace {

// The signal handler only writes the signal's number here; a thread of its
// own does the rest, where logging is allowed.
int g_wake[2] = {-1, -1};

std::mutex& HooksMu() {
  static auto* mu = new std::mutex;  // never destroyed: the stop may come at any time
  return *mu;
}
std::vector<std::function<void()>>& Hooks() {
  static auto* hooks = new std::vector<std::function<void()>>;
  return *hooks;
}

void OnStopSignal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  (void)!::write(g_wake[1], &byte, 1);
  errno = saved;
}

}  // namespace

void OnStop(std::function<void()> hook) {
  std::lock_guard lock(HooksMu());
  Hooks().push_back(std::move(hook));
}

void InstallStopHandlers() noexcept {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  if (::pipe2(g_wake, O_CLOEXEC) != 0) return;  // the default actions stay
  try {
    std::thread([] {
      unsigned char sig = 0;
      // Bound: the one signal that ends the process; nothing else is
      // ever written to the pipe.
      while (::read(g_wake[0], &sig, 1) < 0 && errno == EINTR) {
      }
      NotifyStopping();
      {
        std::lock_guard lock(HooksMu());
        for (const auto& hook : Hooks()) {
          try {
            hook();
          } catch (...) {
          }
        }
      }
      qlog::NewLogger()("收到信号[ {{sig}} ],服务停止", "sig",
                        sig == SIGINT   ? "SIGINT"
                        : sig == SIGHUP ? "SIGHUP"
                                        : "SIGTERM");
      qlog::Sync();
      std::_Exit(0);
    }).detach();
  } catch (...) {
    return;  // no thread: the default actions stay
  }
  struct sigaction stop {};
  stop.sa_handler = &OnStopSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  // A hand-run agent whose SSH session drops, or a kill -HUP: there is no
  // reload (a changed configuration takes a restart), so a hang-up stops
  // the agent as cleanly as SIGTERM instead of killing it mid-write.
  ::sigaction(SIGHUP, &stop, nullptr);
}

}  // namespace agent
