/*
 * Talks to the server over raw loopback sockets, so that the tests decide how the bytes are split
 * and see when a connection ends. The handler echoes the method, path and parameters it was given,
 * which lets a response body show how the request was parsed. The fixture starts a server for each
 * test and keeps the client sockets until the test is over.
 */
#include "sim/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The handler answers with what it was given.
sim::HttpServer::Handler Echo() {
  return [](const sim::Request& req, sim::Response& res) {
    std::string text = req.method + " " + req.path;
    // The multimap is walked by key, so the echo is sorted by name and not in the order sent.
    for (const auto& [k, v] : req.params) text += " [" + k + "=" + v + "]";
    res.set_content(text, "text/plain");
    if (req.path == "/missing") res.status = 404;
  };
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = server.Listen();
    ASSERT_GT(port, 0);
  }
  // Runs before the members are destroyed, so the clients are gone by the time the server's
  // destructor stops it.
  void TearDown() override {
    for (const int fd : fds) close(fd);
  }

  int Connect() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fds.push_back(fd);
    return fd;
  }

  static void Send(int fd, const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }

  // One whole response (head and the body its Content-Length announces);
  // empty when the connection ends first.
  static std::string Receive(int fd) {
    // Starts with an empty buffer on each call, so a test has to read one answer before it sends
    // the next request. The 16 skips "Content-Length: " itself, and an answer without that field
    // counts as having no body.
    std::string got;
    char buf[4096];
    for (;;) {
      const auto head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        const auto at = got.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
        if (got.size() >= head + 4 + length) return got;
      }
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return "";
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  static std::string Body(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

  // Blocks until the server acts. Only an orderly end counts; a stray byte or a read error gives
  // false.
  static bool Closed(int fd) {
    char c;
    return read(fd, &c, 1) == 0;
  }

  sim::HttpServer server{Echo()};
  int port = 0;
  std::vector<int> fds;
};

TEST_F(HttpServerTest, KeepsTheConnectionForEveryRequestAndReadsFormsGivenInPieces) {
  const int fd = Connect();
  // Tries each decoding rule once: "%20" in the path, "%2F+1" becoming "/ 1", and a name without
  // "=".
  Send(fd, "GET /api/x%20y?b=2&a=%2F+1&flag HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string first = Receive(fd);
  EXPECT_EQ(first.substr(0, first.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(first), "GET /api/x y [a=/ 1] [b=2] [flag=]");

  // The query first, then the body; the body's second half comes later.
  Send(fd,
       "POST /api/pub/fw?t=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "content-length: 19\r\n\r\nstatus=4&devi");
  // The 13 bytes sent before and these 6 make up the announced 19, so the server has to wait for
  // the second piece in the middle of a name.
  Send(fd, "ce=d+1");
  EXPECT_EQ(Body(Receive(fd)), "POST /api/pub/fw [device=d 1] [status=4] [t=1]");

  Send(fd, "GET /missing HTTP/1.1\r\n\r\n");
  const std::string missing = Receive(fd);
  EXPECT_EQ(missing.substr(0, missing.find("\r\n")), "HTTP/1.1 404 Not Found");
}

// The first two cases are answered normally and then closed, by request or because of HTTP/1.0.
// The other two cannot be parsed and get a 400 before the close.
TEST_F(HttpServerTest, ClosesWhenAskedOrWhenTheRequestCannotBeRead) {
  struct Case {
    std::string request;
    std::string statusLine;
  };
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /a HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"POST /a HTTP/1.1\r\nContent-Length: x1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    const int fd = Connect();
    Send(fd, c.request);
    const std::string got = Receive(fd);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.statusLine);
    EXPECT_TRUE(Closed(fd));
  }
}

TEST_F(HttpServerTest, StopEndsIdleConnectionsAndRefusesNewOnes) {
  const int idle = Connect();
  Send(idle, "GET /a HTTP/1.1\r\n\r\n");
  // Having an answer proves that the connection was accepted and registered, so Stop meets one
  // that is truly idle.
  ASSERT_FALSE(Receive(idle).empty());
  server.Stop();
  EXPECT_TRUE(Closed(idle));
  const int late = socket(AF_INET, SOCK_STREAM, 0);
  fds.push_back(late);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Stop has closed the listening socket, so the connect itself must fail.
  EXPECT_NE(connect(late, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

}  // namespace
