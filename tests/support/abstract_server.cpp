/*
 * Serves one canned HTTP response on an abstract Unix-domain socket, either from a thread of the
 * test process or from a forked child under another user id. In both modes the constructor returns
 * only once the socket listens, so a test can connect straight away. The destructor ends whichever
 * of the two was started; a child_ above zero tells it which.
 */
#include "support/abstract_server.h"

#include "sim/unix_http.h"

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

std::string HttpResponse(int status, const std::string& body, const std::string& contentType) {
  return sim::HttpResponse(status, body, contentType);
}

std::string UniqueSocketName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

AbstractServer::AbstractServer(std::string name, std::string response, std::optional<uid_t> runAs)
    : name_(std::move(name)), response_(std::move(response)) {
  if (!runAs) {
    listener_ = sim::AbstractHttpServer::Listen(name_);
    if (listener_ < 0) throw std::runtime_error("cannot listen on @" + name_ + ": " + std::strerror(errno));
    thread_ = std::thread([this] { Serve(listener_); });
    return;
  }
  // The child writes one byte here once it listens. If it exits earlier, its end of the pipe
  // closes and the parent's read returns 0 instead of blocking.
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe");
  child_ = fork();
  if (child_ == 0) {
    close(ready[0]);
    // The group goes first: after setuid to an ordinary user the process may no longer change its
    // group.
    if (setgid(*runAs) != 0 || setuid(*runAs) != 0) _exit(3);
    const int fd = sim::AbstractHttpServer::Listen(name_);
    if (fd < 0) _exit(4);
    const char ok = 'k';
    if (write(ready[1], &ok, 1) != 1) _exit(5);
    close(ready[1]);
    for (;;) {
      const int conn = accept(fd, nullptr, nullptr);
      if (conn >= 0) sim::AbstractHttpServer::Answer(conn, response_);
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
    sim::AbstractHttpServer::Answer(conn, response_);
    ++served_;
  }
}

}  // namespace testsupport
