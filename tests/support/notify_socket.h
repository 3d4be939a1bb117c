// The service manager's side of sd_notify for tests: a datagram socket at a
// path in a test directory; a thread of its own collects every message
// sent to it, line by line, with the moment it arrived.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class NotifySocket {
 public:
  struct Line {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  explicit NotifySocket(const std::filesystem::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path_.size(), sizeof(addr.sun_path)) << path_;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    thread_ = std::thread([this] { Collect(); });
  }
  ~NotifySocket() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Line& l : Lines()) out.push_back(l.text);
    return out;
  }
  // Waits until every message sent so far has been collected (the socket
  // is local: a send has arrived when it returns); false after `limit`.
  bool Settle(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Bound: the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        int pending = 0;
        if (!busy_ && ::ioctl(fd_, FIONREAD, &pending) == 0 && pending == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Waits until a line equal to `text` has arrived; false after `limit`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Bound: the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
      for (const Line& l : Lines())
        if (l.text == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  void Collect() {
    pollfd p{fd_, POLLIN, 0};
    // Bound: until the object goes.
    while (!stop_) {
      if (::poll(&p, 1, 50) != 1) continue;
      {
        // Taken off the queue but not yet a line: Settle waits for it.
        std::lock_guard lock(mu_);
        busy_ = true;
      }
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      std::lock_guard lock(mu_);
      busy_ = false;
      if (n <= 0) continue;
      const auto at = std::chrono::steady_clock::now();
      const std::string msg(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      // Bound: one turn per newline of the message (at most 4096 bytes).
      for (;;) {
        const auto nl = msg.find('\n', start);
        lines_.push_back({msg.substr(start, nl == std::string::npos ? std::string::npos : nl - start), at});
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  bool busy_ = false;
  std::vector<Line> lines_;
  std::thread thread_;
};

}  // namespace testsupport
