#include "agent/staging.h"

#include "agent/curl_easy.h"
#include "common/fdio.h"
#include "common/md5.h"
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

int CreateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) RaiseSys("open", path);
  return fd;
}

struct BodySink {
  int fd;
  CURL* easy = nullptr;
  bool failed = false;
  int err = 0;
};

size_t WriteBody(char* data, size_t size, size_t count, void* p) {
  auto* sink = static_cast<BodySink*>(p);
  long code = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return size * count;  // only the package itself is written
  if (!common::WriteAll(sink->fd, std::string_view(data, size * count))) {
    sink->failed = true;
    sink->err = errno;
    return 0;  // ends the transfer
  }
  return size * count;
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
  ctx.debug("文件{{fn}}下载完成", "fn", LastElement(download));
}

void downloadFile(const Context& ctx, const std::string& url, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;  // never downloaded twice
  ctx.debug("文件下载地址: {{u}}, 存放地址: {{p}}", "u", url, "p", path);

  const std::string tmp = path + ".tmp";
  Fd file{CreateFile(tmp)};
  {
    CurlEasy easy;
    BodySink sink{file.fd, easy.get()};
    easy.Set(CURLOPT_URL, url.c_str());
    easy.Set(CURLOPT_FOLLOWLOCATION, 1L);
    easy.Set(CURLOPT_MAXREDIRS, 10L);
    easy.Set(CURLOPT_SSL_VERIFYPEER, 1L);
    easy.Set(CURLOPT_SSL_VERIFYHOST, 2L);
    easy.CaptureStatusLine();
    easy.Set(CURLOPT_WRITEFUNCTION, &WriteBody);
    easy.Set(CURLOPT_WRITEDATA, &sink);
    const common::Error err = easy.Perform("get " + url);
    if (sink.failed) qlog::Raise(common::Errorf("write %s: %s", tmp, std::strerror(sink.err)));
    qlog::Assert(err);  // a transport failure, a body shorter than announced among them
    if (easy.Status() != 200) qlog::Raise(easy.statusText());
  }
  file.Close(tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) RaiseSys("rename", tmp);
}

void generateMeta(const std::string& dir, const std::string& name, const std::string& originPath,
                  const std::string& uuid, const std::string& key) {
  const std::string final = dir + "/" + key + ".meta";
  const std::string tmp = final + ".tmp";
  Fd file{CreateFile(tmp)};
  const std::string text = "{\n    \"name\": " + common::JsonQuote(name) + ",\n    \"origin_path\": " +
                           common::JsonQuote(originPath) + ",\n    \"uuid\": " + common::JsonQuote(uuid) + "\n}\n";
  if (!common::WriteAll(file.fd, text)) RaiseSys("write", tmp);
  file.Close(tmp);
  if (::rename(tmp.c_str(), final.c_str()) != 0) RaiseSys("rename", tmp);
}

}  // namespace agent
