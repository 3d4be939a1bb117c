/*
 * Relays bytes between clients and an upstream server on one background thread, which runs Loop.
 * Down, Up and the destructor set a flag under mu_ and write to the wake_ pipe; the thread reads
 * the flag on its next round and opens or closes the sockets itself, so Down and Up can return
 * before the change has happened. The listener and the connection pairs are locals of Loop and
 * need no lock.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

int Listen(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets Up bind the same port again while connections cut by Down linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Connect(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Pump(int from, int to) {
  char buf[16384];
  const ssize_t n = ::read(from, buf, sizeof buf);
  // End of stream counts like an error, so one side closing ends the whole pair.
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    const ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(std::string listenHost, int listenPort, std::string upHost, int upPort)
    : listenHost_(std::move(listenHost)), upHost_(std::move(upHost)), listenPort_(listenPort), upPort_(upPort) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("proxy: no pipe");
  // Listening once here turns a taken port into an exception for the caller and, for port 0, fixes
  // the number the kernel chose, which Loop then binds each time. This comes before the thread
  // starts, as listenPort_ is read without a lock.
  const int probe = Listen(listenHost_, listenPort_);
  if (probe < 0) throw std::runtime_error("proxy: cannot listen on " + listenHost_ + ":" + std::to_string(listenPort_));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &len) == 0) listenPort_ = ntohs(bound.sin_port);
  ::close(probe);
  thread_ = std::thread([this] { Loop(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  Wake();
  // Loop polls wake_[0] until it ends, so the pipe is closed only after the join.
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// The pipe is non-blocking: if it is full the write fails, but the bytes already in it wake poll
// anyway.
void TcpProxy::Wake() { (void)!::write(wake_[1], "x", 1); }

void TcpProxy::Down() {
  {
    std::lock_guard lock(mu_);
    wantUp_ = false;
  }
  Wake();
}

void TcpProxy::Up() {
  {
    std::lock_guard lock(mu_);
    wantUp_ = true;
  }
  Wake();
}

void TcpProxy::Loop() {
  int listener = -1;
  std::vector<std::pair<int, int>> pairs;  // client, upstream
  auto cutAll = [&] {
    for (auto& [a, b] : pairs) {
      ::close(a);
      ::close(b);
    }
    pairs.clear();
  };
  for (;;) {
    bool up = false;
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
      up = wantUp_;
    }
    // A failed Listen leaves -1, so the next round tries again.
    if (up && listener < 0) listener = Listen(listenHost_, listenPort_);
    if (!up && listener >= 0) {
      ::close(listener);
      listener = -1;
      cutAll();
    }

    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    if (listener >= 0) fds.push_back({listener, POLLIN, 0});
    // Pair k has its client at first + 2k and its upstream right after: with a listener first is
    // 2, so pair 1 is at 4 and 5.
    const std::size_t first = fds.size();
    for (const auto& [a, b] : pairs) {
      fds.push_back({a, POLLIN, 0});
      fds.push_back({b, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    // Without a listener, fds[1] would be a pair's client, hence the first test.
    if (listener >= 0 && fds[1].revents & POLLIN) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int upstream = Connect(upHost_, upPort_.load());
        if (upstream < 0) {
          ::close(client);
        } else {
          pairs.emplace_back(client, upstream);
          // A client whose upstream connection failed is closed above and not counted.
          ++accepted_;
        }
      }
    }
    std::vector<std::pair<int, int>> alive;
    for (std::size_t k = 0; k < (fds.size() - first) / 2; ++k) {
      const auto [a, b] = pairs[k];
      bool ok = true;
      if (fds[first + 2 * k].revents) ok = Pump(a, b);
      if (ok && fds[first + 2 * k + 1].revents) ok = Pump(b, a);
      if (ok) {
        alive.emplace_back(a, b);
      } else {
        ::close(a);
        ::close(b);
      }
    }
    // Connections accepted in this round were not polled yet.
    for (std::size_t k = (fds.size() - first) / 2; k < pairs.size(); ++k) alive.push_back(pairs[k]);
    pairs = std::move(alive);
  }
  if (listener >= 0) ::close(listener);
  cutAll();
}

}  // namespace testsupport
