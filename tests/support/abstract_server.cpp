#include "support/abstract_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

int Listen(const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Answer(int conn, const std::string& response) {
  // Read the request head, then answer and close.
  std::string request;
  char buf[1024];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{conn, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = read(conn, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t done = 0;
  while (done < response.size()) {
    const ssize_t n = write(conn, response.data() + done, response.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(conn);
}

}  // namespace

std::string HttpResponse(int status, const std::string& body, const std::string& contentType) {
  const char* reason = status == 200 ? "OK" : status == 500 ? "Internal Server Error" : "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string UniqueSocketName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

AbstractServer::AbstractServer(std::string name, std::string response, std::optional<uid_t> runAs)
    : name_(std::move(name)), response_(std::move(response)) {
  if (!runAs) {
    listener_ = Listen(name_);
    if (listener_ < 0) throw std::runtime_error("cannot listen on @" + name_ + ": " + std::strerror(errno));
    thread_ = std::thread([this] { Serve(listener_); });
    return;
  }
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe");
  child_ = fork();
  if (child_ == 0) {
    close(ready[0]);
    if (setgid(*runAs) != 0 || setuid(*runAs) != 0) _exit(3);
    const int fd = Listen(name_);
    if (fd < 0) _exit(4);
    const char ok = 'k';
    if (write(ready[1], &ok, 1) != 1) _exit(5);
    close(ready[1]);
    for (;;) {
      const int conn = accept(fd, nullptr, nullptr);
      if (conn >= 0) Answer(conn, response_);
    }
  }
  close(ready[1]);
  char ok = 0;
  const bool started = read(ready[0], &ok, 1) == 1;
  close(ready[0]);
  if (!started) throw std::runtime_error("the server process did not start");
}

AbstractServer::~AbstractServer() {
  if (child_ > 0) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    return;
  }
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  close(listener_);
}

void AbstractServer::Serve(int listener) {
  while (!stop_) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    Answer(conn, response_);
    ++served_;
  }
}

}  // namespace testsupport
