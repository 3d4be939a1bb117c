/*
 * Answers HTTP requests on a Linux abstract socket with one fixed response, whatever is asked. The
 * constructor binds the name and starts a thread that takes connections one at a time; the
 * destructor wakes that thread through a pipe and joins it before closing the descriptors.
 */
#include "sim/unix_http.h"

#include "common/fdio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// Each header line in fields must end in CRLF itself, because the blank line that ends the headers
// follows directly.
std::string HttpResponse(int status, const std::string& body, const std::string& contentType, bool close,
                         const std::string& fields) {
  return "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + (close ? "\r\nConnection: close" : "") + "\r\n" +
         fields + "\r\n" + body;
}

int AbstractHttpServer::Listen(const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), std::min(name.size(), sizeof addr.sun_path - 1));
  // Every byte within the length belongs to an abstract name, so the padding must stay out:
  // "kesa:admin" gives 2 + 1 + 10 = 13.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void AbstractHttpServer::Answer(int conn, const std::string& response) {
  std::string request;
  char buf[1024];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{conn, POLLIN, 0};
    // The two seconds apply to each wait, not to the whole request. After a time-out, an error or
    // an early end, the response is still sent.
    if (poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = read(conn, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  (void)common::SendAll(conn, response);
  close(conn);
}

AbstractHttpServer::AbstractHttpServer(std::string name, std::string response) : response_(std::move(response)) {
  listener_ = Listen(name);
  if (listener_ < 0) throw std::runtime_error("cannot listen on @" + name + ": " + std::strerror(errno));
  // A constructor that throws gets no destructor call, so the listener is closed by hand.
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    close(listener_);
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  thread_ = std::thread([this] {
    while (!stop_) {
      // No time-out: under a compressed clock a short one would spin.
      pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // The wake byte is never read; continue goes back to the test of stop_, which ends the loop.
      if (poll(p, 2, -1) <= 0 || p[1].revents != 0) continue;
      const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      Answer(conn, response_);
      ++served_;
    }
  });
}

AbstractHttpServer::~AbstractHttpServer() {
  // Set before the write, so that the woken thread sees it. The join waits for an answer in
  // progress.
  stop_ = true;
  const char byte = 0;
  (void)!write(wake_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

}  // namespace sim
