#include "agent/staging.h"

#include "agent/curl_easy.h"
#include "common/fdio.h"
#include "common/md5.h"
#include "common/progress.h"
#include "common/utf8.h"
#include "qlog/failure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace agent {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void RaiseSys(const char* op, const std::string& path) {
  qlog::Raise(common::Errorf("%s %s: %s", op, path, std::strerror(errno)));
}

// An open file that is closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now; raises a failure to close.
  void Close(const std::string& path) {
    const int f = fd;
    fd = -1;
    if (::close(f) != 0) RaiseSys("close", path);
  }
};

// A temporary file made afresh: a stale one (or a link planted at its
// name) is removed first, never written through.
int CreateFile(const std::string& path) {
  const int fd = common::CreateFresh(path);
  if (fd < 0) RaiseSys("open", path);
  return fd;
}

// Flushes a written file to disk and renames it to its final name, then
// flushes the directory, so that after a power cut the final name holds
// the whole file or nothing.
void Publish(Fd& file, const std::string& tmp, const std::string& final) {
  if (::fsync(file.fd) != 0) RaiseSys("fsync", tmp);
  file.Close(tmp);
  if (::rename(tmp.c_str(), final.c_str()) != 0) RaiseSys("rename", tmp);
  const std::string dir = fs::path(final).parent_path().string();
  if (!common::SyncDir(dir)) RaiseSys("fsync", dir);
}

// Removes the temporary file unless it was published.
struct TmpGuard {
  const std::string& path;
  bool published = false;
  ~TmpGuard() {
    if (!published) ::unlink(path.c_str());
  }
};

// What of a reply other than the package is read (its status line is
// what the failure says).
constexpr std::size_t kMaxOtherReply = 64 * 1024;

struct BodySink {
  int fd;
  CURL* easy = nullptr;
  std::int64_t limit = 0;  // the package's bound
  std::int64_t written = 0;
  std::size_t other = 0;  // bytes of a reply other than 200
  bool failed = false;
  int err = 0;
  bool tooLarge = false;
  bool otherCut = false;
  Rollout* rollout = nullptr;
};

size_t WriteBody(char* data, size_t size, size_t count, void* p) {
  auto* sink = static_cast<BodySink*>(p);
  const std::size_t n = size * count;
  common::Beat();  // each chunk received is progress: a download may take hours
  long code = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {  // only the package itself is written
    sink->other += n;
    if (sink->other <= kMaxOtherReply) return n;
    sink->otherCut = true;
    return 0;  // ends the transfer
  }
  if (static_cast<std::int64_t>(n) > sink->limit - sink->written) {
    sink->tooLarge = true;
    return 0;
  }
  if (!common::WriteAll(sink->fd, std::string_view(data, n))) {
    sink->failed = true;
    sink->err = errno;
    return 0;
  }
  sink->written += static_cast<std::int64_t>(n);
  if (sink->rollout != nullptr) sink->rollout->Downloaded(sink->written);
  return n;
}

}  // namespace

std::string StagingKey(const std::string& sendFn) { return common::Md5Hex(sendFn); }

std::string LastElement(const std::string& url) {
  if (url.empty()) return ".";
  std::string s = url;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return "/";
  const auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

void GetFile(const Context& ctx, const std::string& download, const std::string& sendFn, const std::string& packageFn) {
  const std::string dir = (fs::path(ctx.cfg.kesa.DataXfer) / "dn").string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  qlog::Assert(!ec, "mkdir %s: %s", dir, ec.message());
  const std::string key = StagingKey(sendFn);
  downloadFile(ctx, download, dir + "/" + key + ".body");
  generateMeta(dir, LastElement(download), packageFn, sendFn, key);
  ctx.debug("文件{{fn}}下载完成", "fn", LastElement(ShownUrl(download)));
}

std::string ShownUrl(const std::string& url) {
  std::string out = url.substr(0, url.find_first_of("?#"));
  const auto scheme = out.find("://");
  const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const auto path = out.find('/', host);
  const auto at = out.rfind('@', path == std::string::npos ? std::string::npos : path);
  if (at != std::string::npos && at >= host) out.erase(host, at + 1 - host);
  return out;
}

void downloadFile(const Context& ctx, const std::string& url, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;  // never downloaded twice
  // A package URL may be pre-signed: its query and user information are
  // credentials, and stay out of the log and the errors.
  const std::string shown = ShownUrl(url);
  ctx.debug("文件下载地址: {{u}}, 存放地址: {{p}}", "u", shown, "p", path);

  const std::string tmp = path + ".tmp";
  Fd file{CreateFile(tmp)};
  TmpGuard guard{tmp};
  {
    CurlEasy easy;
    BodySink sink{file.fd, easy.get(), ctx.cfg.MaxPackageBytes};
    sink.rollout = ctx.rollout.get();
    easy.Set(CURLOPT_URL, url.c_str());
    // HTTP and HTTPS only, redirects included, and never from HTTPS back
    // to HTTP.
    easy.Set(CURLOPT_PROTOCOLS_STR, "http,https");
    easy.Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    easy.Set(CURLOPT_FOLLOWLOCATION, 1L);
    easy.Set(CURLOPT_MAXREDIRS, 10L);
    easy.GuardRedirects(CurlEasy::Redirects::NoDowngrade);
    // HTTP/1.1: its status line keeps the reason phrase ("404 Not Found").
    easy.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    easy.Set(CURLOPT_SSL_VERIFYPEER, 1L);
    easy.Set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ctx.downloadCaFile.empty()) easy.Set(CURLOPT_CAINFO, ctx.downloadCaFile.c_str());
    // No overall time-out (a package may take hours over a slow uplink),
    // but a transfer that receives nothing for 5 minutes ends, and
    // keepalive probes notice a connection that the uplink dropped.
    easy.Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    easy.Set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(ctx.downloadStall.count()));
    easy.Set(CURLOPT_TCP_KEEPALIVE, 1L);
    easy.Set(CURLOPT_TCP_KEEPIDLE, 60L);
    easy.Set(CURLOPT_TCP_KEEPINTVL, 60L);
    easy.Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(ctx.cfg.MaxPackageBytes));
    easy.CaptureStatusLine();
    easy.Set(CURLOPT_WRITEFUNCTION, &WriteBody);
    easy.Set(CURLOPT_WRITEDATA, &sink);
    const common::Error err = easy.Perform("get " + shown);
    if (sink.failed) qlog::Raise(common::Errorf("write %s: %s", tmp, std::strerror(sink.err)));
    const auto* curlErr = err.as<CurlError>();
    if (sink.tooLarge || (curlErr != nullptr && curlErr->code() == CURLE_FILESIZE_EXCEEDED))
      qlog::Raise(common::Errorf("get %s: the package is larger than max_package_bytes (%d bytes)", shown,
                                 ctx.cfg.MaxPackageBytes));
    if (sink.otherCut) qlog::Raise(common::CutForLog(easy.statusText()));
    const bool whole = !err && easy.Status() == 200;
    ctx.metrics->Request(Metrics::Peer::PackageServer, whole);
    qlog::Assert(err);  // a transport failure, a body shorter than announced among them
    if (easy.Status() != 200) qlog::Raise(common::CutForLog(easy.statusText()));
    ctx.metrics->Downloaded(sink.written);
  }
  Publish(file, tmp, path);
  guard.published = true;
}

void generateMeta(const std::string& dir, const std::string& name, const std::string& originPath,
                  const std::string& uuid, const std::string& key) {
  const std::string final = dir + "/" + key + ".meta";
  const std::string tmp = final + ".tmp";
  Fd file{CreateFile(tmp)};
  TmpGuard guard{tmp};
  const std::string text = "{\n    \"name\": " + common::JsonQuote(name) + ",\n    \"origin_path\": " +
                           common::JsonQuote(originPath) + ",\n    \"uuid\": " + common::JsonQuote(uuid) + "\n}\n";
  if (!common::WriteAll(file.fd, text)) RaiseSys("write", tmp);
  Publish(file, tmp, final);
  guard.published = true;
}

}  // namespace agent
