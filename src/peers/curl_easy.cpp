#include "peers/curl_easy.h"

#include "common/progress.h"
#include "common/utf8.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace agent {

namespace {

// The calling thread's idle handles and its connection cache, released
// when the thread ends (the handles first: the cache is theirs).
class ThreadHandles {
 public:
  ThreadHandles() : share_(curl_share_init()) {
    if (share_ != nullptr) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~ThreadHandles() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  ThreadHandles(const ThreadHandles&) = delete;
  ThreadHandles& operator=(const ThreadHandles&) = delete;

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
    curl_easy_reset(h);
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
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  h_ = borrowed_ ? ThisThread().Borrow() : curl_easy_init();
  if (h_ == nullptr) throw std::bad_alloc();
  curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
}

CurlEasy::~CurlEasy() {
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
std::string ParseOrigin(const char* url) {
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
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// The same, remembered for the text before the URL's path: what the
// requests to a peer repeat (their queries change with every call), for
// the last few peers of this thread (the hub and the station server take
// turns). The URL is libcurl's own, rebuilt for each request: its
// authority follows "://" and ends at the first "/", "?" or "#", or
// sooner, so two URLs that agree up to there have the same scheme, host
// and port. Anything else (a third slash, a URL that does not parse) is
// parsed each time.
std::string OriginOf(const char* url) {
  const std::string_view text(url);
  const std::size_t scheme = text.find("://");
  if (scheme == std::string_view::npos || text.substr(scheme + 3, 1) == "/") return ParseOrigin(url);
  const std::string_view head = text.substr(0, text.find_first_of("/?#", scheme + 3));
  struct Known {
    std::string head;
    std::string origin;
  };
  thread_local std::array<Known, 4> known;
  thread_local std::size_t next = 0;
  for (const Known& k : known)
    if (!k.head.empty() && k.head == head) return k.origin;
  std::string origin = ParseOrigin(url);
  if (origin.empty()) return origin;
  Known& k = known[next];
  next = (next + 1) % known.size();
  k.origin = origin;
  k.head = head;
  return origin;
}

}  // namespace

void CurlEasy::WatchRequests() {
  curl_easy_setopt(h_, CURLOPT_PREREQFUNCTION, &CurlEasy::OnRequest);
  curl_easy_setopt(h_, CURLOPT_PREREQDATA, this);
}

void CurlEasy::GuardRedirects(Redirects rule) {
  guarded_ = true;
  rule_ = rule;
  WatchRequests();
}

// Runs before every request of the transfer, the first and each one a
// redirect leads to, once its connection is made.
int CurlEasy::OnRequest(void* self, char*, char*, int, int) {
  auto* e = static_cast<CurlEasy*>(self);
  if (e->clock_ != nullptr) {
    e->requested_ = true;
    e->requestAt_ = e->clock_->monotonic();
    e->inBody_ = false;
  }
  if (!e->guarded_) return CURL_PREREQFUNC_OK;
  char* url = nullptr;
  curl_easy_getinfo(e->h_, CURLINFO_EFFECTIVE_URL, &url);
  const std::string origin = OriginOf(url != nullptr ? url : "");
  const bool https = origin.rfind("https://", 0) == 0;
  if (e->rule_ == Redirects::SameOrigin) {
    if (e->firstOrigin_.empty()) e->firstOrigin_ = origin;
    if (origin != e->firstOrigin_) {
      e->refusal_ = "redirect to " + origin + " refused: a request goes to its own peer only";
      return CURL_PREREQFUNC_ABORT;
    }
  } else if (e->secure_ && !https) {
    e->refusal_ = "redirect from https to " + origin + " refused";
    return CURL_PREREQFUNC_ABORT;
  }
  e->secure_ = e->secure_ || https;
  return CURL_PREREQFUNC_OK;
}

void CurlEasy::CaptureStatusLine() {
  curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &CurlEasy::OnHeader);
  curl_easy_setopt(h_, CURLOPT_HEADERDATA, this);
}

namespace {

// More fields than any package server sends; the rest are not kept.
constexpr std::size_t kMaxFields = 100;

std::string Seconds(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

}  // namespace

// After a redirect the last response's status line and fields count.
size_t CurlEasy::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* e = static_cast<CurlEasy*>(self);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    std::string& status = e->statusText_;
    const auto space = line.find(' ');
    status = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
    while (!status.empty() && (status.back() == '\r' || status.back() == '\n')) status.pop_back();
    while (!status.empty() && status.front() == ' ') status.erase(0, 1);
    e->fields_.clear();
  } else if (common::TrimBlanks(line).empty()) {  // the head is complete: its body follows
    e->requested_ = false;
    e->inBody_ = true;
    e->samples_.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos && e->fields_.size() < kMaxFields) {
    e->fields_.emplace_back(std::string(common::TrimBlanks(line.substr(0, colon))), std::string(common::TrimBlanks(line.substr(colon + 1))));
  }
  return size * count;
}

std::string CurlEasy::Header(std::string_view name) const {
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it)
    if (common::EqualFold(it->first, name)) return it->second;
  return "";
}

void CurlEasy::BoundTransfer(const common::Clock& clock, std::chrono::milliseconds head, std::int64_t minRate,
                             std::chrono::milliseconds window) {
  clock_ = &clock;
  headLimit_ = head;
  minRate_ = minRate;
  window_ = window;
  WatchRequests();
  CaptureStatusLine();
  curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, &CurlEasy::OnProgress);
  curl_easy_setopt(h_, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
}

// libcurl calls this often while data flows and about once a second while
// nothing does. Bytes are counted over a sliding window rather than with
// CURLOPT_LOW_SPEED_LIMIT, whose speed is an average of the last few
// seconds only: a server that sends a burst every few minutes would pass
// that test for ever.
int CurlEasy::OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* e = static_cast<CurlEasy*>(self);
  const auto now = e->clock_->monotonic();
  if (e->requested_ && now - e->requestAt_ > e->headLimit_) {
    e->tooSlow_ = "no reply within " + Seconds(e->headLimit_) + " of the request";
    return 1;  // ends the transfer
  }
  if (!e->inBody_) return 0;
  // Bound: a hundred samples a window, and those older than the window
  // go.
  const auto step = std::max<std::chrono::nanoseconds>(e->window_ / 100, std::chrono::milliseconds(1));
  if (e->samples_.empty() || now - e->samples_.back().first >= step) e->samples_.emplace_back(now, dlnow);
  while (e->samples_.size() >= 2 && e->samples_[1].first <= now - e->window_) e->samples_.pop_front();
  const auto& [since, before] = e->samples_.front();
  if (since > now - e->window_) return 0;  // less than a window of the body so far
  const curl_off_t got = dlnow - before;
  if (static_cast<double>(got) * 1000 < static_cast<double>(e->minRate_) * static_cast<double>(e->window_.count())) {
    e->tooSlow_ = "less than " + std::to_string(e->minRate_) + " bytes/s (download_min_rate) over " + Seconds(e->window_) +
                  ": " + std::to_string(got) + " bytes";
    return 1;
  }
  return 0;
}

common::Error CurlEasy::Perform(const std::string& what) {
  errbuf_[0] = '\0';
  const CURLcode rc = curl_easy_perform(h_);
  common::Beat();  // a request that ended, however, is progress
  if (rc == CURLE_OK) return nullptr;
  if (bodyCut_) {
    const std::string bound = bodyLimit_ % (1u << 20) == 0 ? std::to_string(bodyLimit_ >> 20) + " MiB"
                                                             : std::to_string(bodyLimit_) + " bytes";
    return common::MakeError<CurlError>(what + ": reply larger than " + bound, rc);
  }
  if (!refusal_.empty()) return common::MakeError<CurlError>(what + ": " + refusal_, rc);
  if (!tooSlow_.empty()) return common::MakeError<CurlError>(what + ": " + tooSlow_, rc);
  const std::string detail = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(rc);
  return common::MakeError<CurlError>(what + ": " + detail, rc);
}

long CurlEasy::Status() const {
  long status = 0;
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace agent
