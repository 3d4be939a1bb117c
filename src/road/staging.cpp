#include "road/staging.h"

#include "common/fdio.h"
#include "common/md5.h"
#include "common/progress.h"
#include "common/utf8.h"
#include "peers/curl_easy.h"
#include "qlog/failure.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace agent {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void RaiseSys(const char* op, const std::string& path) {
  qlog::Raise(common::Errorf("%s %s: %s", op, path, std::strerror(errno)));
}

// An open file that is closed on every way out (moved, never copied).
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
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

// The staging directory, open: each of its files is reached through this
// descriptor by its name (openat and its kin), never by a path that is
// looked up again, so that a directory swapped for a link after it was
// opened is not followed. Files are named by their full paths here (the
// messages show those); only their last element is looked up.
class Dir {
 public:
  // The directory that start-up opened when `path` is it, else `path`
  // opened now (never through a symbolic link).
  Dir(const Context& ctx, const std::string& path) : path_(path) {
    const std::string staging = (fs::path(ctx.cfg.kesa.DataXfer) / "dn").lexically_normal().string();
    if (ctx.stagingDirFd >= 0 && fs::path(path).lexically_normal().string() == staging) {
      fd_ = ctx.stagingDirFd;
      return;
    }
    Open();
  }
  explicit Dir(const std::string& path) : path_(path) { Open(); }
  ~Dir() {
    if (owned_ >= 0) ::close(owned_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The name in the directory of one of its files.
  static std::string Name(const std::string& file) { return file.substr(file.rfind('/') + 1); }
  bool Sync() const { return ::fsync(fd_) == 0; }
  void Unlink(const std::string& file) const { (void)::unlinkat(fd_, Name(file).c_str(), 0); }
  bool Exists(const std::string& file, bool followLink = true) const {
    struct stat st {};
    return ::fstatat(fd_, Name(file).c_str(), &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
  }

 private:
  void Open() {
    fd_ = owned_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) RaiseSys("open", path_);
  }

  std::string path_;
  int fd_ = -1;
  int owned_ = -1;
};

// A temporary file made afresh: a stale one (or a link planted at its
// name) is removed first, never written through.
int CreateFile(const Dir& dir, const std::string& path) {
  const int fd = common::CreateFreshAt(dir.fd(), Dir::Name(path));
  if (fd < 0) RaiseSys("open", path);
  return fd;
}

// Flushes a written file to disk and renames it to its final name, then
// flushes the directory, so that after a power cut the final name holds
// the whole file or nothing.
void Publish(const Dir& dir, Fd& file, const std::string& tmp, const std::string& final) {
  if (::fsync(file.fd) != 0) RaiseSys("fsync", tmp);
  file.Close(tmp);
  if (::renameat(dir.fd(), Dir::Name(tmp).c_str(), dir.fd(), Dir::Name(final).c_str()) != 0) RaiseSys("rename", tmp);
  if (!dir.Sync()) RaiseSys("fsync", dir.path());
}

// Removes the temporary file unless it was published.
struct TmpGuard {
  const Dir& dir;
  const std::string& path;
  bool published = false;
  ~TmpGuard() {
    if (!published) dir.Unlink(path);
  }
};

// --- partial bodies -------------------------------------------------------
//
// A download cut short keeps what it received as <key>.body.tmp, with a
// side file <key>.body.resume that says what those bytes are: the
// validator the server gave the package (its ETag, else a strong
// Last-Modified), an MD5 of the whole package URL (a pre-signed URL's
// query is a credential, so the URL itself is never written down; a URL
// signed afresh loses the partial, which costs a download and never
// mixes two packages), the package's length as the first reply gave it
// (-1 when it gave none), and how many of the bytes were flushed to disk
// before the side file was written. The side file is the partial's commit record: only that many
// bytes are trusted after a crash or a power cut, and without it the
// temporary is not resumed.

constexpr const char* kSideMagic = "fwagent partial 2";
// A partial untouched for this long is given up (its mtime against the
// wall clock: file times are wall-clock data).
constexpr auto kPartialLifetime = std::chrono::hours(72);
// How often a download that brings bytes records them in the side file,
// so that an agent killed or a power cut loses at most this much.
constexpr auto kCommitEvery = std::chrono::seconds(60);
constexpr std::size_t kMaxSideFile = 4096;
constexpr std::size_t kMaxValidator = 1024;

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Opens an existing file of ours: never through a symbolic link, and only
// a regular file with no other name (a link planted at the name must not
// send our writes, or our reads, elsewhere). -1 otherwise.
int OpenOwn(const Dir& dir, const std::string& path, int flags) {
  // O_NONBLOCK: a FIFO planted at the name must not hold the open.
  const int fd = ::openat(dir.fd(), Dir::Name(path).c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct SideInfo {
  std::string urlId;
  std::int64_t size = 0;
  std::int64_t total = -1;  // the package's length; -1: not known yet
  std::string validator;
};

std::string UrlIdentity(const std::string& url) { return common::Md5Hex(url); }

std::string SideText(const SideInfo& info) {
  return std::string(kSideMagic) + "\nurl " + info.urlId + "\nsize " + std::to_string(info.size) + "\ntotal " +
         std::to_string(info.total) + "\nvalidator " + info.validator + "\n";
}

// A small file of ours, whole; nothing when it is missing, not ours or
// longer than max bytes.
std::optional<std::string> ReadSmall(const Dir& dir, const std::string& path, std::size_t max) {
  Fd file{OpenOwn(dir, path, O_RDONLY)};
  if (file.fd < 0) return std::nullopt;
  std::string text(max + 1, '\0');
  std::size_t got = 0;
  // Bound: the buffer, one byte past the largest file taken.
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max) return std::nullopt;
  text.resize(got);
  return text;
}

// The side file's record, or nothing when it is missing, not ours or not
// understood.
std::optional<SideInfo> ReadSide(const Dir& dir, const std::string& side) {
  const auto text = ReadSmall(dir, side, kMaxSideFile);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string magic, url, size, total, validator;
  if (!std::getline(in, magic) || magic != kSideMagic || !std::getline(in, url) || !std::getline(in, size) ||
      !std::getline(in, total) || !std::getline(in, validator) || url.rfind("url ", 0) != 0 ||
      size.rfind("size ", 0) != 0 || total.rfind("total ", 0) != 0 || validator.rfind("validator ", 0) != 0)
    return std::nullopt;
  SideInfo info{url.substr(4), 0, -1, validator.substr(10)};
  const auto number = [](const std::string& digits, std::int64_t& out) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  if (!number(size.substr(5), info.size) || !number(total.substr(6), info.total) || info.size < 1 ||
      info.total < -1 || (info.total >= 0 && info.size > info.total) || info.validator.empty())
    return std::nullopt;
  return info;
}

// The validator If-Range may carry: a strong ETag, else a Last-Modified
// that is strong, at least a second before the reply's Date (a file
// changed twice within its Last-Modified's second would otherwise pass for
// the one the kept bytes are of); empty when the reply has neither (then a
// cut download starts over).
std::string ValidatorOf(const CurlEasy& easy) {
  const auto usable = [](const std::string& v) {
    return !v.empty() && v.size() <= kMaxValidator &&
           std::all_of(v.begin(), v.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7f; });
  };
  const std::string etag = easy.Header("ETag");
  if (usable(etag) && etag.rfind("W/", 0) != 0) return etag;  // a weak tag may not ask for a range
  const std::string modified = easy.Header("Last-Modified");
  if (!usable(modified)) return "";
  const time_t at = curl_getdate(modified.c_str(), nullptr);
  const time_t date = curl_getdate(easy.Header("Date").c_str(), nullptr);
  return at != -1 && date != -1 && at <= date - 1 ? modified : "";
}

// The package's length as a 200's Content-Length gives it; -1 when it
// gives none that can be read.
std::int64_t ContentLength(const CurlEasy& easy) {
  const std::string v = easy.Header("Content-Length");
  std::int64_t n = -1;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return !v.empty() && ec == std::errc() && end == v.data() + v.size() && n >= 0 ? n : -1;
}

// Whether a reply's body came in chunks, whose last one marks its end.
bool Chunked(const CurlEasy& easy) {
  std::string v = easy.Header("Transfer-Encoding");
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v.find("chunked") != std::string::npos;
}

// The body's temporary and what of it may be resumed.
struct Partial {
  const Dir* dir = nullptr;
  std::string tmp;   // <key>.body.tmp
  std::string side;  // <key>.body.resume
  std::string urlId;
  Fd file;
  std::int64_t size = 0;  // bytes kept from an earlier attempt (0: none)
  std::int64_t total = -1;  // the package's length (-1: not known yet)
  std::string validator;  // of the bytes in the file
  bool recorded = false;  // the side file describes the file
};

// Flushes the file and records its first `size` bytes in the side file
// (temporary, flush, rename, directory flush). False when that fails.
bool Record(Partial& p, std::int64_t size) noexcept {
  try {
    if (::fsync(p.file.fd) != 0) return false;
    const Dir& dir = *p.dir;
    const std::string tmp = p.side + ".tmp";
    Fd side{common::CreateFreshAt(dir.fd(), Dir::Name(tmp))};
    if (side.fd < 0) return false;
    const bool ok = common::WriteAll(side.fd, SideText({p.urlId, size, p.total, p.validator})) && ::fsync(side.fd) == 0 &&
                    ::close(std::exchange(side.fd, -1)) == 0 &&
                    ::renameat(dir.fd(), Dir::Name(tmp).c_str(), dir.fd(), Dir::Name(p.side).c_str()) == 0 && dir.Sync();
    if (!ok) dir.Unlink(tmp);
    p.recorded = ok;
    return ok;
  } catch (...) {  // memory exhaustion
    return false;
  }
}

// The temporary to download into: the partial an earlier attempt kept for
// this URL, cut back to what its side file records and positioned at its
// end, or else a file made afresh (and a side file that does not fit
// removed).
Partial OpenPartial(const Context& ctx, const Dir& dir, const std::string& path, const std::string& url) {
  Partial p;
  p.dir = &dir;
  p.tmp = path + ".tmp";
  p.side = path + ".resume";
  p.urlId = UrlIdentity(url);
  if (const auto info = ReadSide(dir, p.side);
      info && info->urlId == p.urlId && info->size <= ctx.cfg.MaxPackageBytes) {
    Fd file{OpenOwn(dir, p.tmp, O_RDWR)};
    struct stat st {};
    if (file.fd >= 0 && ::fstat(file.fd, &st) == 0 && st.st_size >= info->size &&
        ::ftruncate(file.fd, info->size) == 0 && ::lseek(file.fd, info->size, SEEK_SET) == info->size) {
      p.file.fd = std::exchange(file.fd, -1);
      p.size = info->size;
      p.total = info->total;
      p.validator = info->validator;
      p.recorded = true;
      return p;
    }
  }
  dir.Unlink(p.side);
  p.file.fd = CreateFile(dir, p.tmp);
  return p;
}

// Removes, across the staging directory, every partial left untouched for
// 72 hours and every side file without its partial.
void SweepPartials(const Context& ctx, const Dir& dir) {
  std::vector<std::string> names;
  // The directory read through a descriptor of its own (closedir closes
  // it), opened from the directory's.
  const int listed = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr) {
    // Bound: the entries of the staging directory (a few per package).
    while (const dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(d);
  } else if (listed >= 0) {
    ::close(listed);
  }
  // File times are wall-clock data, so this age is read on the wall clock;
  // no wait is bounded by it.
  const auto oldest = ctx.clock->now() - kPartialLifetime;
  for (const std::string& name : names) {
    const std::string path = dir.path() + "/" + name;
    if (EndsWith(name, ".body.tmp")) {
      struct stat st {};
      if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (mtime >= oldest) continue;
      ctx.log("删除72小时未续传的下载临时文件[ {{p}} ]", "p", path);
      dir.Unlink(path);
      dir.Unlink(path.substr(0, path.size() - 4) + ".resume");
    } else if (EndsWith(name, ".body.resume")) {
      if (!dir.Exists(path.substr(0, path.size() - 7) + ".tmp", false)) dir.Unlink(path);
    } else if (EndsWith(name, ".body.resume.tmp")) {
      dir.Unlink(path);  // a side file whose writing was cut
    }
  }
}

// What of a reply other than the package is read (its status line is
// what the failure says).
constexpr std::size_t kMaxOtherReply = 64 * 1024;

struct BodySink {
  Partial* part = nullptr;
  CurlEasy* easy = nullptr;
  const Context* ctx = nullptr;
  std::int64_t limit = 0;  // the package's bound
  std::int64_t written = 0;  // bytes of the package in the file
  std::int64_t received = 0;  // of them, brought by this attempt
  std::int64_t total = -1;  // the package's length, as the reply says it
  std::size_t other = 0;  // bytes of a reply other than the package
  bool started = false;  // the package's reply was taken (200 or 206)
  bool failed = false;
  int err = 0;
  bool tooLarge = false;
  bool otherCut = false;
  std::string badRange;  // why a 206 does not continue what is kept
  common::Clock::steady_point recordedAt{};
};

// Parses "bytes <first>-<last>/<total>".
bool ParseContentRange(const std::string& v, std::int64_t& first, std::int64_t& last, std::int64_t& total) {
  const auto number = [&](std::size_t& at, char end, std::int64_t& out) {
    const std::size_t stop = end == '\0' ? v.size() : v.find(end, at);
    if (stop == std::string::npos || stop == at) return false;
    const auto [ptr, ec] = std::from_chars(v.data() + at, v.data() + stop, out);
    if (ec != std::errc() || ptr != v.data() + stop) return false;
    at = stop + 1;
    return true;
  };
  if (v.rfind("bytes ", 0) != 0) return false;
  std::size_t at = 6;
  if (!number(at, '-', first) || !number(at, '/', last) || !number(at, '\0', total)) return false;
  // from_chars takes a sign: a range must be 0 <= first <= last < total.
  return first >= 0 && first <= last && last < total;
}

// Takes the package's reply: a 200 starts the file over, a 206 must
// continue exactly the bytes kept, name the version they are of and end
// with the package whose length the first reply gave. False (and the
// reason in the sink) when it cannot be taken.
bool Start(BodySink& sink, long code) {
  sink.started = true;
  Partial& p = *sink.part;
  if (code == 200) {
    if (p.size > 0 || p.recorded) {
      // The record goes first, so that a crash never leaves it naming
      // bytes of the package that are no longer there.
      if (::unlinkat(p.dir->fd(), Dir::Name(p.side).c_str(), 0) != 0 && errno != ENOENT) {
        sink.failed = true;
        sink.err = errno;
        return false;
      }
      p.recorded = false;
      if (!p.dir->Sync() || ::ftruncate(p.file.fd, 0) != 0 ||
          ::lseek(p.file.fd, 0, SEEK_SET) != 0) {
        sink.failed = true;
        sink.err = errno;
        return false;
      }
      p.size = 0;
    }
    p.validator = ValidatorOf(*sink.easy);
    p.total = sink.total = ContentLength(*sink.easy);
    sink.written = 0;
    return true;
  }
  const std::string range = sink.easy->Header("Content-Range");
  std::int64_t first = 0, last = 0, total = 0;
  if (p.size == 0) {
    sink.badRange = "206 Partial Content to a request for the whole package";
  } else if (!ParseContentRange(range, first, last, total) || first != p.size || last != total - 1 ||
             (p.total >= 0 && total != p.total)) {
    sink.badRange = "the reply's Content-Range \"" + common::CutForLog(range) + "\" does not continue the " +
                    std::to_string(p.size) + " bytes kept" +
                    (p.total >= 0 ? " of " + std::to_string(p.total) : std::string());
  } else if (const std::string now = ValidatorOf(*sink.easy); now.empty()) {
    // Without one the rest may be of another version of the package.
    sink.badRange = "the reply names no version of the package (no ETag or strong Last-Modified)";
  } else if (now != p.validator) {
    // A server that honours Range but not If-Range sends the rest of
    // another version of the package.
    sink.badRange = "the reply's validator " + common::CutForLog(now, 128) + " is not the kept bytes' " +
                    common::CutForLog(p.validator, 128);
  } else if (total > sink.limit) {
    sink.tooLarge = true;
    return false;
  }
  if (!sink.badRange.empty()) return false;
  p.total = sink.total = total;
  sink.written = p.size;
  return true;
}

size_t WriteBody(char* data, size_t size, size_t count, void* p) {
  auto* sink = static_cast<BodySink*>(p);
  const std::size_t n = size * count;
  common::Beat();  // each chunk received is progress: a download may take hours
  const long code = sink->easy->Status();
  if (code != 200 && code != 206) {  // only the package itself is written
    sink->other += n;
    if (sink->other <= kMaxOtherReply) return n;
    sink->otherCut = true;
    return 0;  // ends the transfer
  }
  if (!sink->started && !Start(*sink, code)) return 0;
  if (static_cast<std::int64_t>(n) > sink->limit - sink->written) {
    sink->tooLarge = true;
    return 0;
  }
  if (!common::WriteAll(sink->part->file.fd, std::string_view(data, n))) {
    sink->failed = true;
    sink->err = errno;
    return 0;
  }
  sink->written += static_cast<std::int64_t>(n);
  sink->received += static_cast<std::int64_t>(n);
  if (sink->ctx->rollout != nullptr) sink->ctx->rollout->Downloaded(sink->written);
  // Now and then what arrived is made safe to resume from; a failure to
  // record it is tried again at the next turn and at the end.
  if (!sink->part->validator.empty()) {
    const auto now = sink->ctx->clock->monotonic();
    if (now - sink->recordedAt >= kCommitEvery) {
      sink->recordedAt = now;
      (void)Record(*sink->part, sink->written);
    }
  }
  return n;
}

// An owned list of request header lines.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    list = grown;
  }
};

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

namespace {

// The URL a staged body was downloaded from, as ShownUrl gives it, is
// kept beside it in <key>.origin: two packages of one file name under
// different URLs share a send name and so a staged body, and the second
// must never be relayed the first one's bytes.
constexpr std::size_t kMaxOrigin = 8192;

// The recorded origin: nothing when there is none (a body staged before
// origins were kept); a failure when one is there but cannot be read as
// ours, so that no URL passes an origin it cannot compare with.
std::optional<std::string> ReadOrigin(const Dir& dir, const std::string& path) {
  if (!dir.Exists(path, false)) {
    if (errno == ENOENT) return std::nullopt;
    RaiseSys("stat", path);
  }
  auto text = ReadSmall(dir, path, kMaxOrigin);
  if (!text || text->empty() || text->back() != '\n')
    qlog::Raise(common::Errorf("the record %s of where the staged package came from cannot be read: the package is "
                               "not relayed until it is removed",
                               path));
  text->pop_back();
  return text;
}

void WriteOrigin(const Dir& dir, const std::string& path, const std::string& origin) {
  if (origin.size() >= kMaxOrigin)
    qlog::Raise(common::Errorf("the package URL %s is longer than %d bytes", common::CutForLog(origin), kMaxOrigin - 1));
  const std::string tmp = path + ".tmp";
  Fd file{CreateFile(dir, tmp)};
  TmpGuard guard{dir, tmp};
  if (!common::WriteAll(file.fd, origin + "\n")) RaiseSys("write", tmp);
  Publish(dir, file, tmp, path);
  guard.published = true;
}

void DownloadInto(const Context& ctx, const Dir& dir, const std::string& url, const std::string& path);
void WriteMeta(const Dir& dir, const std::string& name, const std::string& originPath, const std::string& uuid,
               const std::string& key);

}  // namespace

void GetFile(const Context& ctx, const std::string& download, const std::string& sendFn, const std::string& packageFn) {
  const std::string path = (fs::path(ctx.cfg.kesa.DataXfer) / "dn").string();
  // The station server, a user of its own, reads through the directory
  // (start-up made the one it opened).
  if (ctx.stagingDirFd < 0 && !common::MakeSharedDirs(path)) RaiseSys("mkdir", path);
  const Dir dir(ctx, path);
  const std::string key = StagingKey(sendFn);
  const std::string body = path + "/" + key + ".body";
  const std::string originFile = path + "/" + key + ".origin";
  const std::string shown = ShownUrl(download);
  if (dir.Exists(body)) {
    const auto origin = ReadOrigin(dir, originFile);
    qlog::Assert(!origin || *origin == shown,
                 "the staged package %s was downloaded from %s, not from %s: two packages of one file name; the "
                 "staged package is left as it is and not relayed for this task",
                 key + ".body", origin.value_or(""), shown);
    if (!origin) WriteOrigin(dir, originFile, shown);  // staged before origins were kept
  } else {
    // Recorded before the body can take its name, so that no body is ever
    // without its origin; gone again when no body came (a failure after
    // the body took its name keeps it).
    WriteOrigin(dir, originFile, shown);
    try {
      DownloadInto(ctx, dir, download, body);
    } catch (...) {
      if (!dir.Exists(body, false)) dir.Unlink(originFile);
      throw;
    }
  }
  // The name without the URL's query: a pre-signed URL's credentials stay
  // out of a file that every user can read.
  WriteMeta(dir, LastElement(shown), packageFn, sendFn, key);
  ctx.debug("文件{{fn}}下载完成", "fn", LastElement(shown));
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
  const Dir dir(ctx, fs::path(path).parent_path().string());
  DownloadInto(ctx, dir, url, path);
}

void generateMeta(const std::string& dir, const std::string& name, const std::string& originPath,
                  const std::string& uuid, const std::string& key) {
  WriteMeta(Dir(dir), name, originPath, uuid, key);
}

namespace {

void DownloadInto(const Context& ctx, const Dir& dir, const std::string& url, const std::string& path) {
  if (dir.Exists(path)) return;  // never downloaded twice
  // A package URL may be pre-signed: its query and user information are
  // credentials, and stay out of the log and the errors.
  const std::string shown = ShownUrl(url);
  ctx.debug("文件下载地址: {{u}}, 存放地址: {{p}}", "u", shown, "p", path);

  SweepPartials(ctx, dir);
  Partial part = OpenPartial(ctx, dir, path, url);
  const std::int64_t kept = part.size;
  if (kept > 0) ctx.debug("续传文件{{u}}, 已有{{n}}字节", "u", shown, "n", kept);
  // What a failed attempt leaves: a partial that can be resumed stays,
  // anything else goes.
  enum class Leave { AsItWas, Resumable, Nothing };
  const auto leave = [&](Leave what) {
    if (what == Leave::Resumable && !part.validator.empty() && part.size > 0 && Record(part, part.size)) return;
    if (what == Leave::AsItWas && part.recorded) return;
    dir.Unlink(part.tmp);
    dir.Unlink(part.side);
  };
  {
    CurlEasy easy;
    BodySink sink;
    sink.part = &part;
    sink.easy = &easy;
    sink.ctx = &ctx;
    sink.limit = ctx.cfg.MaxPackageBytes;
    sink.recordedAt = ctx.clock->monotonic();
    HeaderList headers;
    if (kept > 0) {
      // The rest of the package, if it is still the one the kept bytes
      // are of; otherwise the server sends it whole.
      headers.Add("Range: bytes=" + std::to_string(kept) + "-");
      headers.Add("If-Range: " + part.validator);
      easy.Set(CURLOPT_HTTPHEADER, headers.list);
    }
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
    // but every phase has an end: connecting, the reply's head, and a body
    // that trickles below download_min_rate; keepalive probes notice a
    // connection that the uplink dropped.
    easy.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ctx.downloadConnectTimeout.count()));
    easy.BoundTransfer(*ctx.clock, ctx.downloadHeadTimeout, ctx.cfg.DownloadMinRate, ctx.downloadWindow);
    easy.Set(CURLOPT_TCP_KEEPALIVE, 1L);
    easy.Set(CURLOPT_TCP_KEEPIDLE, 60L);
    easy.Set(CURLOPT_TCP_KEEPINTVL, 60L);
    easy.Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(ctx.cfg.MaxPackageBytes));
    easy.CaptureStatusLine();  // and the fields: the validator, Content-Range
    easy.Set(CURLOPT_WRITEFUNCTION, &WriteBody);
    easy.Set(CURLOPT_WRITEDATA, &sink);
    const common::Error err = easy.Perform("get " + shown);
    const long status = easy.Status();
    // A reply without body bytes is taken all the same: an empty package
    // starts the file over, an empty 206 must still say what it continues.
    if (!err && (status == 200 || status == 206) && !sink.started) (void)Start(sink, status);
    // A body in chunks says by its last one that it is whole.
    if (!err && status == 200 && sink.started && sink.total < 0 && Chunked(easy)) part.total = sink.total = sink.written;
    part.size = sink.started ? sink.written : part.size;
    const auto attempt = [&](Metrics::Attempt outcome) { ctx.metrics->DownloadAttempt(outcome); };
    if (sink.failed) {
      attempt(Metrics::Attempt::Failed);
      leave(Leave::Nothing);
      qlog::Raise(common::Errorf("write %s: %s", part.tmp, std::strerror(sink.err)));
    }
    const auto* curlErr = err.as<CurlError>();
    if (sink.tooLarge || (curlErr != nullptr && curlErr->code() == CURLE_FILESIZE_EXCEEDED)) {
      attempt(Metrics::Attempt::TooLarge);
      leave(Leave::Nothing);
      qlog::Raise(common::Errorf("get %s: the package is larger than max_package_bytes (%d bytes)", shown,
                                 ctx.cfg.MaxPackageBytes));
    }
    if (!sink.badRange.empty()) {
      attempt(Metrics::Attempt::Refused);
      leave(Leave::Nothing);
      qlog::Raise(common::Errorf("get %s: %s", shown, sink.badRange));
    }
    const bool package = status == 200 || status == 206;
    // Whole only when the reply said how long the package is and every
    // byte of it is in the file, whatever the connection said: a reply
    // that gave no length and was cut by a clean close looks complete.
    const bool whole = !err && package && sink.total >= 0 && sink.written == sink.total;
    ctx.metrics->Request(Metrics::Peer::PackageServer, whole);
    if (sink.otherCut || (!err && !package)) {
      attempt(Metrics::Attempt::Refused);
      // A range the server cannot serve is of no package it has.
      leave(status == 416 ? Leave::Nothing : Leave::AsItWas);
      qlog::Raise(common::CutForLog(easy.statusText()));
    }
    if (err) {  // a transport failure, a body shorter than announced, a bound
      attempt(sink.started ? Metrics::Attempt::Cut : Metrics::Attempt::Failed);
      leave(sink.started ? Leave::Resumable : Leave::AsItWas);
      qlog::Assert(err);
    }
    if (!whole) {
      attempt(Metrics::Attempt::Cut);
      leave(Leave::Resumable);
      if (sink.total < 0)
        qlog::Raise(common::Errorf("get %s: the reply gave no length, so the %d bytes received may not be the whole "
                                   "package",
                                   shown, sink.written));
      qlog::Raise(common::Errorf("get %s: the body ended after %d of %d bytes", shown, sink.written, sink.total));
    }
  }
  TmpGuard guard{dir, part.tmp};
  Publish(dir, part.file, part.tmp, path);
  guard.published = true;
  ctx.metrics->DownloadAttempt(Metrics::Attempt::Whole);
  ctx.metrics->Downloaded(part.size);
  dir.Unlink(part.side);  // a side file left by a crash here goes with the next sweep
}

void WriteMeta(const Dir& dir, const std::string& name, const std::string& originPath, const std::string& uuid,
               const std::string& key) {
  const std::string final = dir.path() + "/" + key + ".meta";
  const std::string tmp = final + ".tmp";
  Fd file{CreateFile(dir, tmp)};
  TmpGuard guard{dir, tmp};
  const std::string text = "{\n    \"name\": " + common::JsonQuote(name) + ",\n    \"origin_path\": " +
                           common::JsonQuote(originPath) + ",\n    \"uuid\": " + common::JsonQuote(uuid) + "\n}\n";
  if (!common::WriteAll(file.fd, text)) RaiseSys("write", tmp);
  Publish(dir, file, tmp, final);
  guard.published = true;
}

}  // namespace

}  // namespace agent
