// A TCP proxy from a listening address to an upstream server, which a test
// takes down (listener closed, every connection cut: the server looks
// stopped) and brings back up, for one client alone.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TcpProxy {
 public:
  // A listenPort of 0 takes a free port (port() tells which); the upstream
  // port may be given later, before the first client comes.
  TcpProxy(std::string listenHost, int listenPort, std::string upHost, int upPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  void Down();
  void Up();
  int port() const { return listenPort_; }
  void SetUpstreamPort(int port) { upPort_.store(port); }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void Loop();
  void Wake();

  const std::string listenHost_, upHost_;
  int listenPort_;
  std::atomic<int> upPort_;
  std::mutex mu_;
  bool wantUp_ = true;
  bool stop_ = false;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace testsupport
