// The HTTP/1.1 server behind sitesim's peers, on a loopback TCP port.
//
// Each connection has a thread of its own that blocks in read() while the
// client keeps the connection idle: nothing polls, so a simulated site in
// compressed time (where every poll time-out shrinks with the clock) costs
// nothing between requests. Connections are kept alive for as many
// requests as the client makes, until it closes them (or asks to with
// "Connection: close"), and each response goes out in one write, head and
// body together, the way the real peers' servers answer.
//
// Requests: the method, the percent-decoded path, the parameters of the
// query and of a form body (application/x-www-form-urlencoded), in that
// order, and the head's fields. Bodies need a Content-Length; a head over 64 KiB or a body
// over 64 MiB ends the connection with 400.
//
// Thread-safe. The handler runs on the connections' threads, several at a
// time. Stop (and the destructor) ends every connection and waits for the
// handlers that are running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace sim {

struct Request {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;
  std::map<std::string, std::string> fields;  // names in lower case; the last of a name counts
};

struct Response {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
  std::string fields;  // further fields of the head, "Name: value\r\n" each
  // When below the body's size: the head (announcing the whole body) and
  // this many bytes of the body are sent, and then what `then` says.
  std::size_t partial = std::string::npos;
  enum class Then {
    Stall,  // nothing more until the client gives up and closes the connection
    Close,  // the connection ends
    Drip,   // dripBytes every dripEvery, until the body is out or the client has gone
  };
  Then then = Then::Stall;
  std::size_t dripBytes = 0;
  std::chrono::milliseconds dripEvery{0};

  void set_content(std::string text, std::string type) {
    body = std::move(text);
    contentType = std::move(type);
  }
};

// "k=v&k2=v2" with + and %XX decoded, added to params in order.
void ParseForm(std::string_view text, std::multimap<std::string, std::string>& params);

class HttpServer {
 public:
  using Handler = std::function<void(const Request&, Response&)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on 127.0.0.1 at a free port and starts accepting; the port, or
  // -1 when there is none.
  int Listen();
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a byte here ends the accept loop
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable done_;  // a connection ended
  std::set<int> conns_;
  bool stopping_ = false;
};

}  // namespace sim
