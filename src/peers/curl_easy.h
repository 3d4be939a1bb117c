// A thin wrapper of one libcurl easy handle.
//
// A request either has a handle of its own, made for it and cleaned up
// after it, or borrows one of the calling thread's handles: those keep
// what libcurl builds once per handle (its event loop and wake-up pipe)
// and share the thread's open connections, so that a peer asked again and
// again is reached over one kept-alive connection. A borrowed handle is
// reset to libcurl's defaults when it is given back; nothing of one
// request's options reaches the next. Each thread has handles and a
// connection cache of its own, so nothing is shared between threads.
//
// Not thread-safe: a handle belongs to one thread. Perform returns its
// failure as an error; nothing here throws except on memory exhaustion.
#pragma once

#include "common/clock.h"
#include "common/error.h"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent {

// A curl failure, with libcurl's code.
class CurlError : public common::ErrorValue {
 public:
  CurlError(std::string message, CURLcode code) : ErrorValue(std::move(message)), code_(code) {}
  CURLcode code() const { return code_; }

 private:
  CURLcode code_;
};

class CurlEasy {
 public:
  enum class Connections { Own, ThreadShared };

  explicit CurlEasy(Connections connections = Connections::Own);
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return h_; }

  template <class T>
  void Set(CURLoption option, T value) {
    curl_easy_setopt(h_, option, value);
  }

  // Collects the response body in body(), at most `limit` bytes: a longer
  // body ends the transfer, and Perform fails naming the bound.
  void CollectBody(std::size_t limit);

  // What a redirect may lead to: the first URL's scheme, host and port
  // only (a request that carries credentials), or anything but from https
  // back to http (a download).
  enum class Redirects { SameOrigin, NoDowngrade };
  void GuardRedirects(Redirects rule);

  // Time bounds of a transfer that has no overall time-out (a download
  // over a slow uplink may take hours): the head of each reply (a
  // redirect's too) must be complete within `head` of its request being
  // sent, and the body must then bring at least `minRate` bytes per second
  // over every `window`. Read on the clock's monotonic time. Connecting is
  // bounded apart (CURLOPT_CONNECTTIMEOUT).
  void BoundTransfer(const common::Clock& clock, std::chrono::milliseconds head, std::int64_t minRate,
                     std::chrono::milliseconds window);

  // Runs the request. The error's text is "<what>: <curl's detail>", or
  // "<what>: <why>" for a body past its bound, a refused redirect or a
  // transfer past its time bounds.
  common::Error Perform(const std::string& what);

  long Status() const;
  const std::string& body() const { return body_; }
  // Gives the body's memory back once it has been read (a task's detail
  // lists every device: the reply is no small text).
  void DropBody() { std::string().swap(body_); }

  // Keeps the status of the last response's status line ("404 Not Found")
  // in statusText().
  void CaptureStatusLine();
  const std::string& statusText() const { return statusText_; }
  // A field of the last response's head (the name in any letter case);
  // empty when it has none. Kept from CaptureStatusLine on.
  std::string Header(std::string_view name) const;

 private:
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static int OnRequest(void* self, char*, char*, int, int);
  static int OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t);
  void WatchRequests();

  CURL* h_;
  bool borrowed_;
  std::string body_;
  std::size_t bodyLimit_ = 0;
  bool bodyCut_ = false;
  bool guarded_ = false;  // GuardRedirects was called
  Redirects rule_ = Redirects::SameOrigin;
  std::string firstOrigin_;  // scheme://host:port of the first request
  bool secure_ = false;      // a request so far went over https
  std::string refusal_;
  std::string statusText_;
  std::vector<std::pair<std::string, std::string>> fields_;  // of the last response's head

  // BoundTransfer's state.
  const common::Clock* clock_ = nullptr;
  std::chrono::milliseconds headLimit_{0};
  std::int64_t minRate_ = 0;
  std::chrono::milliseconds window_{0};
  bool requested_ = false;  // a request went out and its reply's head is not complete
  common::Clock::steady_point requestAt_{};
  bool inBody_ = false;  // a reply's head is complete; its body is counted
  // (time, body bytes so far) of the body, a sample per hundredth of the
  // window; the front is the newest sample at least a window old.
  std::deque<std::pair<common::Clock::steady_point, curl_off_t>> samples_;
  std::string tooSlow_;

  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace agent
