// A thin wrapper of one libcurl easy handle.
//
// Each request makes its own handle; nothing is shared between requests.
// Not thread-safe: a handle belongs to one thread. Perform returns its
// failure as an error; nothing here throws except on memory exhaustion.
#pragma once

#include "common/error.h"

#include <curl/curl.h>

#include <string>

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
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return h_; }

  template <class T>
  void Set(CURLoption option, T value) {
    curl_easy_setopt(h_, option, value);
  }

  // Lets the request use (and leave behind) the open connections of the
  // calling thread's earlier requests: a peer asked again and again is
  // reached over one kept-alive connection instead of a new one per
  // request. Each thread has a cache of its own, so nothing is shared
  // between threads.
  void ReuseConnections();

  // Collects the response body in body().
  void CollectBody();
  // Runs the request. The error's text is "<what>: <curl's detail>".
  common::Error Perform(const std::string& what);

  long Status() const;
  const std::string& body() const { return body_; }

  // Keeps the status of the last response's status line ("404 Not Found")
  // in statusText().
  void CaptureStatusLine();
  const std::string& statusText() const { return statusText_; }

 private:
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);

  CURL* h_;
  std::string body_;
  std::string statusText_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace agent
