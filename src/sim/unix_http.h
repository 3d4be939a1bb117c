// A small HTTP server on an abstract Unix-domain socket: every connection
// gets the same response and is closed. It plays the station server's
// system-configuration endpoint.
//
// Thread-safe; its thread ends with the object. The constructor throws
// std::runtime_error when the name is taken.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace sim {

// A whole HTTP/1.1 response with the body and a Content-Length,
// "Connection: close" when the connection ends with it, and the further
// fields given ("Name: value\r\n" each).
std::string HttpResponse(int status, const std::string& body, const std::string& contentType = "application/json",
                         bool close = true, const std::string& fields = "");

class AbstractHttpServer {
 public:
  AbstractHttpServer(std::string name, std::string response);
  ~AbstractHttpServer();
  AbstractHttpServer(const AbstractHttpServer&) = delete;
  AbstractHttpServer& operator=(const AbstractHttpServer&) = delete;

  int served() const { return served_.load(); }

  // Listens on the abstract name; -1 when it cannot.
  static int Listen(const std::string& name);
  // Reads the request head, writes the response, closes.
  static void Answer(int conn, const std::string& response);

 private:
  std::string response_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a byte here wakes the thread to end
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

}  // namespace sim
