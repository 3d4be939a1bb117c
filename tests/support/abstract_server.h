// A small HTTP server on an abstract Unix-domain socket, playing the
// station server's system-configuration endpoint in tests.
//
// Every connection gets the same canned response and is then closed. With
// a user id given, the server runs in a child process that has taken that
// user's identity before listening, so that its peer credentials are that
// user's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace testsupport {

// A whole HTTP/1.1 response with the body and a Content-Length.
std::string HttpResponse(int status, const std::string& body, const std::string& contentType = "application/json");

class AbstractServer {
 public:
  AbstractServer(std::string name, std::string response, std::optional<uid_t> runAs = std::nullopt);
  ~AbstractServer();
  AbstractServer(const AbstractServer&) = delete;
  AbstractServer& operator=(const AbstractServer&) = delete;

  // Connections served so far (in-process server only).
  int served() const { return served_.load(); }

 private:
  void Serve(int listener);

  std::string name_;
  std::string response_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
  pid_t child_ = -1;
  int listener_ = -1;
};

// A socket name no other test uses.
std::string UniqueSocketName(const std::string& prefix);

}  // namespace testsupport
