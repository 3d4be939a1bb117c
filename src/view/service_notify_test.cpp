#include "view/service_notify.h"

#include "support/capture_handler.h"
#include "support/notify_socket.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A watched thread that marks its progress when the test says so.
class Watched {
 public:
  Watched(common::Progress& progress, const std::string& name) {
    thread_ = std::thread([this, &progress, name] {
      progress.Enroll(name);
      std::unique_lock lock(mu_);
      enrolled_ = true;
      cv_.notify_all();
      // Bound: ends when the destructor sets stop_; each turn waits for
      // a request to mark.
      for (;;) {
        cv_.wait(lock, [&] { return stop_ || asked_ > done_; });
        if (stop_) return;
        common::Beat();
        done_ = asked_;
        cv_.notify_all();
      }
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return enrolled_; });
  }
  ~Watched() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Beat() {
    std::unique_lock lock(mu_);
    ++asked_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_ == asked_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool enrolled_ = false, stop_ = false;
  int asked_ = 0, done_ = 0;
  std::thread thread_;
};

class ServiceNotify : public testing::Test {
 protected:
  void SetUp() override { setenv("NOTIFY_SOCKET", manager.path().c_str(), 1); }
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
  }
  // What the manager heard since the last call (each send has arrived
  // when the call returns: the socket is local).
  std::vector<std::string> Heard() {
    EXPECT_TRUE(manager.Settle());  // the collecting thread reads it
    std::vector<std::string> all = manager.Texts();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }
  std::size_t seen = 0;

  testsupport::TempDir dir{"notify"};
  testsupport::NotifySocket manager{dir.path() / "notify"};
  qlog_testing::CaptureHandler& log = qlog_testing::Capture();
};

TEST_F(ServiceNotify, ReadyStatusAndStoppingReachTheManagerAsOneLineEach) {
  agent::NotifyReady("started");
  agent::NotifyStatus("task 1: S relaying,\nhop 1 of 2");
  agent::NotifyStopping();
  EXPECT_EQ(Heard(), (std::vector<std::string>{"READY=1", "STATUS=started", "STATUS=task 1: S relaying, hop 1 of 2",
                                               "STOPPING=1"}));
}

TEST_F(ServiceNotify, WatchdogIntervalComesFromTheManager) {
  EXPECT_FALSE(agent::WatchdogInterval().has_value());
  setenv("WATCHDOG_USEC", "600000000", 1);
  EXPECT_EQ(agent::WatchdogInterval(), std::chrono::microseconds(600'000'000));
  setenv("WATCHDOG_PID", "1", 1);  // meant for another process
  EXPECT_FALSE(agent::WatchdogInterval().has_value());
  unsetenv("WATCHDOG_PID");
}

TEST_F(ServiceNotify, WatchdogPingsOnlyWhileEveryThreadMovesAndSaysSoOnce) {
  common::FakeClock clock;
  common::Progress progress(clock);
  agent::Context ctx;
  ctx.clock = &clock;
  Watched loop(progress, "loop");
  Watched sweep(progress, "sweep");
  agent::Watchdog dog(ctx, progress, 10min);

  EXPECT_TRUE(dog.Look());
  EXPECT_EQ(Heard(), (std::vector<std::string>{"WATCHDOG=1"}));
  clock.advance(9min);
  loop.Beat();
  clock.advance(2min);  // sweep: 11 minutes still; loop: 2
  EXPECT_FALSE(dog.Look());
  EXPECT_FALSE(dog.Look());
  EXPECT_TRUE(Heard().empty());
  sweep.Beat();
  EXPECT_TRUE(dog.Look());
  EXPECT_EQ(Heard(), (std::vector<std::string>{"WATCHDOG=1"}));
  std::vector<std::string> said;
  for (const auto& i : log.items()) said.push_back(i.mesg);
  EXPECT_EQ(said, (std::vector<std::string>{"线程[ sweep ]已660秒没有进展,停止看门狗通知", "各线程恢复进展,继续看门狗通知"}));
}

// The socket is the one NOTIFY_SOCKET names at each call: a path, or an
// abstract name (systemd's "@..."), and another one once it names another.
TEST_F(ServiceNotify, EachMessageGoesWhereTheEnvironmentSaysThen) {
  testsupport::NotifySocket other(dir.path() / "other");
  setenv("NOTIFY_SOCKET", other.path().c_str(), 1);
  agent::NotifyStatus("moved");
  ASSERT_TRUE(other.Settle());
  EXPECT_EQ(other.Texts(), std::vector<std::string>{"STATUS=moved"});
  EXPECT_TRUE(Heard().empty());

  const std::string abstract = "@fwagent-notify-test-" + std::to_string(::getpid());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, abstract.data() + 1, abstract.size() - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract.size())),
            0)
      << std::strerror(errno);
  setenv("NOTIFY_SOCKET", abstract.c_str(), 1);
  agent::NotifyStatus("abstract");
  char buf[64] = {};
  const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);  // local: there when the call returns
  ::close(fd);
  EXPECT_EQ(std::string(buf, got > 0 ? static_cast<std::size_t>(got) : 0), "STATUS=abstract");
}

TEST_F(ServiceNotify, WithoutAManagerEveryCallIsSilent) {
  // A manager's socket is there, and was named before (a call then reached
  // it), but the environment names none now: nothing reaches it, nothing is
  // logged, and there is no watchdog. The socket is not remembered from
  // one call to the next.
  agent::NotifyStatus("named");
  EXPECT_EQ(Heard(), std::vector<std::string>{"STATUS=named"});
  unsetenv("NOTIFY_SOCKET");
  agent::NotifyReady("started");
  agent::NotifyStatus("x");
  agent::NotifyStopping();
  EXPECT_FALSE(agent::WatchdogInterval().has_value());
  EXPECT_TRUE(Heard().empty());
  EXPECT_TRUE(log.items().empty());
}

}  // namespace
