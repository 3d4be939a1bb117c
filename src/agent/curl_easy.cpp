/*
 * Runs HTTP requests through libcurl, with one easy handle for each CurlEasy object. The caller
 * sets options and chooses body collection, redirect guard and status capture first, then calls
 * Perform. During the transfer libcurl calls back into OnBody, OnHeader and OnRequest with the
 * object's address; they store results or note why they stopped the transfer, and Perform turns
 * such a note into the error's text. Handles for shared connections come from a pool that belongs
 * to the calling thread.
 */
#include "agent/curl_easy.h"

#include "common/progress.h"

#include <mutex>
#include <new>
#include <vector>

namespace agent {

namespace {

// The calling thread's idle handles and its connection cache, released
// when the thread ends (the handles first: the cache is theirs).
class ThreadHandles {
 public:
  ThreadHandles() : share_(curl_share_init()) {
    // No lock functions are set on the share, so it must stay within the one thread that owns it.
    // If the share could not be made, handles work without it.
    if (share_ != nullptr) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~ThreadHandles() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  ThreadHandles(const ThreadHandles&) = delete;
  ThreadHandles& operator=(const ThreadHandles&) = delete;

  // May return null; the CurlEasy constructor turns that into std::bad_alloc.
  CURL* Borrow() {
    if (!idle_.empty()) {
      CURL* h = idle_.back();
      idle_.pop_back();
      return h;
    }
    CURL* h = curl_easy_init();
    if (h != nullptr && share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
    return h;
  }

  // The options go back to libcurl's defaults; the share and the
  // connections stay.
  void GiveBack(CURL* h) noexcept {
    // This also clears the error buffer and callback pointers that lead into the CurlEasy being
    // destroyed, so an idle handle keeps none of them.
    curl_easy_reset(h);
    // Growing the vector can throw, and this runs from a destructor; the handle is then freed
    // instead of kept.
    try {
      idle_.push_back(h);
    } catch (...) {
      curl_easy_cleanup(h);
    }
  }

 private:
  CURLSH* share_;
  std::vector<CURL*> idle_;
};

ThreadHandles& ThisThread() {
  thread_local ThreadHandles handles;
  return handles;
}

}  // namespace

CurlEasy::CurlEasy(Connections connections) : borrowed_(connections == Connections::ThreadShared) {
  static std::once_flag once;
  // libcurl's global set-up has to come before the first handle or share is made, and must not run
  // in two threads at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  h_ = borrowed_ ? ThisThread().Borrow() : curl_easy_init();
  if (h_ == nullptr) throw std::bad_alloc();
  curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
  // Keeps libcurl from using signals for its time-outs, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
}

CurlEasy::~CurlEasy() {
  // The handle goes to the pool of the thread that runs this destructor, so a borrowing object
  // must be destroyed in the thread that made it.
  if (borrowed_) {
    ThisThread().GiveBack(h_);
  } else {
    curl_easy_cleanup(h_);
  }
}

void CurlEasy::CollectBody(std::size_t limit) {
  bodyLimit_ = limit;
  curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &CurlEasy::OnBody);
  curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
}

size_t CurlEasy::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* e = static_cast<CurlEasy*>(self);
  // Compares with the room left: with a limit of 10 and 8 bytes held, a piece of 2 is kept and a
  // piece of 3 ends the transfer with nothing of it stored.
  if (size * count > e->bodyLimit_ - e->body_.size()) {
    e->bodyCut_ = true;
    return 0;  // ends the transfer
  }
  e->body_.append(data, size * count);
  return size * count;
}

namespace {

// The scheme, host and port of a URL ("https://hub:443"); empty when it
// cannot be parsed.
std::string OriginOf(const char* url) {
  std::string out;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = std::string(scheme) + "://" + host + ":" + port;
    // The pointers start as null, so parts that were never fetched can be passed here too.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

void CurlEasy::GuardRedirects(Redirects rule) {
  rule_ = rule;
  curl_easy_setopt(h_, CURLOPT_PREREQFUNCTION, &CurlEasy::OnRequest);
  curl_easy_setopt(h_, CURLOPT_PREREQDATA, this);
}

// Runs before every request of the transfer, the first and each one a
// redirect leads to.
int CurlEasy::OnRequest(void* self, char*, char*, int, int) {
  auto* e = static_cast<CurlEasy*>(self);
  char* url = nullptr;
  curl_easy_getinfo(e->h_, CURLINFO_EFFECTIVE_URL, &url);
  const std::string origin = OriginOf(url != nullptr ? url : "");
  const bool https = origin.rfind("https://", 0) == 0;
  if (e->rule_ == Redirects::SameOrigin) {
    // The first request sets the origin that later ones are held to.
    if (e->firstOrigin_.empty()) e->firstOrigin_ = origin;
    if (origin != e->firstOrigin_) {
      e->refusal_ = "redirect to " + origin + " refused: a request goes to its own peer only";
      return CURL_PREREQFUNC_ABORT;
    }
  } else if (e->secure_ && !https) {
    e->refusal_ = "redirect from https to " + origin + " refused";
    return CURL_PREREQFUNC_ABORT;
  }
  // Once a request has used https this stays true, so http to https is allowed but a later step
  // back to http is refused.
  e->secure_ = e->secure_ || https;
  return CURL_PREREQFUNC_OK;
}

void CurlEasy::CaptureStatusLine() {
  curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &CurlEasy::OnHeader);
  curl_easy_setopt(h_, CURLOPT_HEADERDATA, this);
}

// After a redirect the last status line counts.
size_t CurlEasy::OnHeader(char* data, size_t size, size_t count, void* self) {
  // libcurl passes one whole header line per call, without a terminating null, so the length has
  // to be given.
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    std::string& status = static_cast<CurlEasy*>(self)->statusText_;
    const auto space = line.find(' ');
    // "HTTP/1.1 404 Not Found" is cut after its first space to "404 Not Found"; the line's end is
    // removed below.
    status = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
    while (!status.empty() && (status.back() == '\r' || status.back() == '\n')) status.pop_back();
    while (!status.empty() && status.front() == ' ') status.erase(0, 1);
  }
  return size * count;
}

common::Error CurlEasy::Perform(const std::string& what) {
  errbuf_[0] = '\0';
  const CURLcode rc = curl_easy_perform(h_);
  common::Beat();  // a request that ended, however, is progress
  if (rc == CURLE_OK) return nullptr;
  // The object's own reasons come before libcurl's text, which would mention only a failed write
  // or an aborted callback. A limit of 16777216 is shown as "16 MiB", one of 1000 as "1000 bytes".
  if (bodyCut_) {
    const std::string bound = bodyLimit_ % (1u << 20) == 0 ? std::to_string(bodyLimit_ >> 20) + " MiB"
                                                             : std::to_string(bodyLimit_) + " bytes";
    return common::MakeError<CurlError>(what + ": reply larger than " + bound, rc);
  }
  if (!refusal_.empty()) return common::MakeError<CurlError>(what + ": " + refusal_, rc);
  const std::string detail = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(rc);
  return common::MakeError<CurlError>(what + ": " + detail, rc);
}

long CurlEasy::Status() const {
  long status = 0;
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace agent
