#include "agent/curl_easy.h"

#include <mutex>
#include <new>

namespace agent {

CurlEasy::CurlEasy() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  h_ = curl_easy_init();
  if (h_ == nullptr) throw std::bad_alloc();
  curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
}

CurlEasy::~CurlEasy() { curl_easy_cleanup(h_); }

namespace {

// The calling thread's connection cache, released when the thread ends.
class ThreadShare {
 public:
  ThreadShare() : sh_(curl_share_init()) {
    if (sh_ != nullptr) curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~ThreadShare() {
    if (sh_ != nullptr) curl_share_cleanup(sh_);
  }
  ThreadShare(const ThreadShare&) = delete;
  ThreadShare& operator=(const ThreadShare&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  CURLSH* sh_;
};

}  // namespace

void CurlEasy::ReuseConnections() {
  thread_local ThreadShare share;
  if (share.get() != nullptr) curl_easy_setopt(h_, CURLOPT_SHARE, share.get());
}

void CurlEasy::CollectBody() {
  curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &CurlEasy::OnBody);
  curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
}

size_t CurlEasy::OnBody(char* data, size_t size, size_t count, void* self) {
  static_cast<CurlEasy*>(self)->body_.append(data, size * count);
  return size * count;
}

void CurlEasy::CaptureStatusLine() {
  curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &CurlEasy::OnHeader);
  curl_easy_setopt(h_, CURLOPT_HEADERDATA, this);
}

// After a redirect the last status line counts.
size_t CurlEasy::OnHeader(char* data, size_t size, size_t count, void* self) {
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    std::string& status = static_cast<CurlEasy*>(self)->statusText_;
    const auto space = line.find(' ');
    status = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
    while (!status.empty() && (status.back() == '\r' || status.back() == '\n')) status.pop_back();
    while (!status.empty() && status.front() == ' ') status.erase(0, 1);
  }
  return size * count;
}

common::Error CurlEasy::Perform(const std::string& what) {
  errbuf_[0] = '\0';
  const CURLcode rc = curl_easy_perform(h_);
  if (rc == CURLE_OK) return nullptr;
  const std::string detail = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(rc);
  return common::MakeError<CurlError>(what + ": " + detail, rc);
}

long CurlEasy::Status() const {
  long status = 0;
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace agent
