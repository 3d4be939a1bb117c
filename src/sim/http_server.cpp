/*
 * Serves HTTP with one accepting thread and a detached thread for each connection. Serve gathers
 * bytes in a buffer until a head and its body are whole, hands the parsed request to the handler
 * and sends the answer, then goes on with whatever the buffer still holds. The set of open
 * descriptors, guarded by mu_, ties the threads together: the accept loop adds to it, Serve
 * removes its own entry last, and Stop shuts down what is left and waits for the set to empty.
 */
#include "sim/http_server.h"

#include "common/fdio.h"
#include "common/utf8.h"
#include "sim/unix_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string_view>

namespace sim {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%2F" as 2 * 16 + 15 = 47, a slash. An escape that is cut short or not hexadecimal, such
// as "%4" at the end or "%zz", is kept as it stands.
std::string Decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Splits before decoding, so an escaped "%26" or "%3D" stays part of its value. Only the first "="
// divides: "a=b=c" gives a the value "b=c", "flag" gets an empty value, and empty pairs as in
// "a=1&&b=2" are skipped.
void ParseForm(std::string_view text, std::multimap<std::string, std::string>& params) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    params.emplace(Decode(pair.substr(0, eq), true),
                   eq == std::string_view::npos ? std::string() : Decode(pair.substr(eq + 1), true));
  }
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::Listen() {
  int port = 0;
  listener_ = common::ListenLoopback(64, &port);
  // The pipe has to exist before the thread starts, because the accept loop polls its read end.
  if (listener_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) return -1;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return port;
}

void HttpServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {  // no time-out: nothing to do until a client comes
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      // Checking stopping_ and adding the descriptor under one lock means that a connection is
      // either refused here or seen by Stop.
      std::lock_guard lock(mu_);
      if (stopping_) {
        close(fd);
        return;
      }
      conns_.insert(fd);
    }
    std::thread([this, fd] { Serve(fd); }).detach();
  }
}

void HttpServer::Serve(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf;
  char chunk[16384];
  // Blocks until bytes arrive; false means that the client closed, the read failed or Stop shut
  // the connection down.
  auto fill = [&] {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  for (bool open = true; open;) {
    std::size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) {
        common::SendAll(fd, HttpResponse(400, "", "text/plain"));
        open = false;
        break;
      }
      if (!fill()) {
        open = false;
        break;
      }
    }
    if (!open) break;

    const std::string_view head(buf.data(), headEnd);
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    Request req;
    std::string_view target;
    std::string_view version;
    if (sp2 != std::string_view::npos) {
      req.method = std::string(line.substr(0, sp1));
      target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      version = line.substr(sp2 + 1);
    }
    std::size_t length = 0;
    bool lengthOk = true;
    // HTTP/1.1 keeps the connection unless told "close"; an older version ends it unless the
    // client sends "keep-alive".
    bool close = version != "HTTP/1.1";
    bool form = false;
    for (std::size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2; at < head.size();) {
      std::size_t end = head.find("\r\n", at);
      if (end == std::string_view::npos) end = head.size();
      const std::string_view field = head.substr(at, end - at);
      at = end + 2;
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = common::TrimBlanks(field.substr(0, colon));
      const std::string_view value = common::TrimBlanks(field.substr(colon + 1));
      if (common::EqualFold(name, "Content-Length")) {
        // Starts over for a repeated field, so the last Content-Length counts. Limiting it to 11
        // digits keeps the sum far from overflowing a 64-bit size.
        length = 0;
        lengthOk = !value.empty() && value.size() < 12;
        for (const char c : value) {
          if (c < '0' || c > '9') lengthOk = false;
          length = length * 10 + static_cast<std::size_t>(c - '0');
        }
      } else if (common::EqualFold(name, "Connection")) {
        close = common::EqualFold(value, "close") || (close && !common::EqualFold(value, "keep-alive"));
      } else if (common::EqualFold(name, "Content-Type")) {
        form = value.rfind("application/x-www-form-urlencoded", 0) == 0;
      }
      std::string lower(name);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      req.fields[lower] = std::string(value);
    }
    // A request line without two spaces leaves the method empty and is refused here. The
    // connection ends too, since the start of a next request would be unknown.
    if (req.method.empty() || target.empty() || !lengthOk || length > kMaxBody) {
      common::SendAll(fd, HttpResponse(400, "", "text/plain"));
      break;
    }
    // Taken before reading the body, which moves the buffer.
    const std::size_t q = target.find('?');
    // The query is split off before decoding, so "%3F" stays in the path, and a plus sign there is
    // not a space.
    req.path = Decode(target.substr(0, q), false);
    if (q != std::string_view::npos) ParseForm(target.substr(q + 1), req.params);

    const std::size_t bodyAt = headEnd + 4;
    while (buf.size() < bodyAt + length && open) open = fill();
    if (!open) break;
    if (form) ParseForm(std::string_view(buf).substr(bodyAt, length), req.params);
    // Removes just this request; bytes of a following one that came in the same read stay for the
    // next round.
    buf.erase(0, bodyAt + length);

    Response res;
    handler_(req, res);
    const std::string whole = HttpResponse(res.status, res.body, res.contentType, close, res.fields);
    // The default partial is the largest size, so an ordinary answer skips this branch. With a
    // body of 10, partial 4 and dripBytes 3, the head goes out with 4 bytes, then 3 and 3. The
    // connection ends afterwards in every case.
    if (res.partial < res.body.size()) {
      const std::size_t headSize = whole.size() - res.body.size();
      bool sent = common::SendAll(fd, std::string_view(whole).substr(0, headSize + res.partial));
      if (res.then == Response::Then::Drip) {
        // Bound: the body's length, or the client gone (Stop shuts the
        // connection).
        for (std::size_t at = headSize + res.partial; sent && at < whole.size() && res.dripBytes > 0; at += res.dripBytes) {
          std::this_thread::sleep_for(res.dripEvery);
          sent = common::SendAll(fd, std::string_view(whole).substr(at, res.dripBytes));
        }
      } else if (res.then == Response::Then::Stall) {
        // Bound: until the client closes the connection, or Stop shuts it.
        char byte = 0;
        while (::read(fd, &byte, 1) > 0) {
        }
      }
      break;
    }
    if (!common::SendAll(fd, whole) || close) break;
  }
  // Erasing and closing happen under one lock. Otherwise the system could reuse the number for a
  // new connection while the set still held the old entry.
  std::lock_guard lock(mu_);
  conns_.erase(fd);
  ::close(fd);
  done_.notify_all();  // under the lock: Stop may end the object right after
}

// The order matters: first refuse new connections, then wake and join the acceptor so that the set
// can only shrink, then shut the sockets down to end blocked reads. A later call returns at once,
// so the destructor may follow an explicit Stop.
void HttpServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  if (wake_[1] >= 0) {
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::unique_lock lock(mu_);
  for (const int fd : conns_) shutdown(fd, SHUT_RDWR);
  done_.wait(lock, [&] { return conns_.empty(); });  // no deadline: faketime-safe
  lock.unlock();
  // Closed only now that no thread polls or serves with them.
  for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace sim
