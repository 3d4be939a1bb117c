#include "qlog/rotate.h"

#include "common/clock.h"
#include "common/fdio.h"
#include "qlog/failure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qlog {

namespace {

// The logs are for the site's operators (the agent's user and group), not for
// every local user: they name devices, tasks and the hub.
constexpr mode_t kLogMode = 0640;

namespace fs = std::filesystem;

common::Error SysError(const char* op, const std::string& path, int err = errno) {
  return common::Errorf("%s %s: %s", op, path, std::strerror(err));
}

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

// An unbuffered hand-off of texts: Send returns only once Receive has
// taken the text.
class Handoff {
 public:
  void Send(std::string text) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !full_; });
    slot_ = std::move(text);
    full_ = true;
    const std::uint64_t ticket = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket; });
  }

  std::string Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return full_; });
    std::string text = std::move(slot_);
    full_ = false;
    ++taken_;
    cv_.notify_all();
    return text;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // waits without deadline: faketime-safe
  std::string slot_;
  bool full_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
};

// Gzips src into src.gz at level 1. On success src is removed; on failure
// the partial archive is removed and src is left for the next pass.
// Neither name is followed when it is a symbolic link: the archive is
// made afresh, and a link at the source's name is not read.
common::Error Compress(const std::string& src) {
  const std::string dst = src + ".gz";
  const int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return SysError("open", src);
  const int out = common::CreateFresh(dst, kLogMode);
  if (out < 0) {
    const auto err = SysError("open", dst);
    ::close(in);
    return err;
  }

  common::Error err;
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    err = common::Errorf("gzip %s: cannot start the stream", dst);
  } else {
    std::vector<unsigned char> ibuf(64 * 1024);
    std::vector<unsigned char> obuf(64 * 1024);
    bool done = false;
    while (!err && !done) {
      const ssize_t n = ::read(in, ibuf.data(), ibuf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        err = SysError("read", src);
        break;
      }
      const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
      zs.next_in = ibuf.data();
      zs.avail_in = static_cast<uInt>(n);
      do {
        zs.next_out = obuf.data();
        zs.avail_out = static_cast<uInt>(obuf.size());
        const int rc = deflate(&zs, flush);
        if (rc == Z_STREAM_ERROR) {
          err = common::Errorf("gzip %s: stream error", dst);
          break;
        }
        const std::size_t have = obuf.size() - zs.avail_out;
        if (!common::WriteAll(out, std::string_view(reinterpret_cast<const char*>(obuf.data()), have))) {
          err = SysError("write", dst);
          break;
        }
        if (rc == Z_STREAM_END) done = true;
      } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
  }
  if (::close(out) != 0 && !err) err = SysError("close", dst);
  ::close(in);  // a failure to close the source does not matter

  if (err) {
    ::unlink(dst.c_str());
    return err;
  }
  ::unlink(src.c_str());
  return nullptr;
}

// One pass of the compression thread for a live path: compress its rotated
// files, then prune its archives to keep-1 (but never below one), oldest
// first.
void CompressPass(const std::string& live, int keep) {
  const fs::path livePath(live);
  const fs::path dir = livePath.parent_path();
  const std::string prefix = livePath.filename().string() + ".";

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() && name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());

  std::vector<std::string> archives;
  for (const auto& name : names) {
    const std::string path = (dir / name).string();
    if (name.ends_with(".gz")) {
      archives.push_back(path);
      continue;
    }
    const common::Error err = Compress(path);
    if (onErr(err)) continue;
    archives.push_back(path + ".gz");
  }
  std::sort(archives.begin(), archives.end());
  const std::size_t kept = keep > 1 ? static_cast<std::size_t>(keep) - 1 : 1;
  std::size_t first = 0;
  while (archives.size() - first > kept) ::unlink(archives[first++].c_str());
}

// "YYYYmmdd_HHMMSS" of the local time.
std::string Stamp(std::chrono::system_clock::time_point now) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::array<char, 96> buf{};
  std::strftime(buf.data(), buf.size(), "%Y%m%d_%H%M%S", &tm);
  return buf.data();
}

// The rotated name for live path at stamp. Two rotations within one second
// would collide; a later one gets a counter "_000001"... after the stamp,
// which sorts after the plain stamp and after every earlier counter, both
// as a rotated file and as an archive. Nothing is ever overwritten.
std::string RotatedName(const std::string& live, const std::string& stamp) {
  const fs::path livePath(live);
  const std::string base = livePath.filename().string() + "." + stamp;
  long highest = -1;
  std::error_code ec;
  for (fs::directory_iterator it(livePath.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(base)) continue;
    if (name.ends_with(".gz")) name.resize(name.size() - 3);
    if (name == base) {
      highest = std::max(highest, 0L);
    } else if (name.size() == base.size() + 7 && name[base.size()] == '_') {
      const std::string digits = name.substr(base.size() + 1);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        highest = std::max(highest, std::stol(digits));
    }
  }
  if (highest < 0) return live + "." + stamp;
  std::array<char, 32> counter{};
  std::snprintf(counter.data(), counter.size(), "_%06ld", highest + 1);
  return live + "." + stamp + counter.data();
}

// What a thread's render buffer keeps between items: enough for any
// ordinary item, so that a line costs no allocation; the memory of a rare
// huge item (a long call stack, a hex dump) is given back.
constexpr std::size_t kKeptBuffer = 64 * 1024;

// Each item is rendered whole into a buffer of the calling thread's own,
// outside the lock, then written by the caller with one write() under the
// handler's mutex. Emit returns only once its item is in the file (in the
// system's hands: it survives the process's crash, abort or kill), items
// of concurrent callers never interleave, and a rotation sees every item
// before it already in the file. A writer thread would save the caller a
// system call but would leave the last items of a crash in memory and cost
// two thread switches per burst.
class RotatingHandler final : public Handler {
 public:
  RotatingHandler(std::string dir, std::int64_t split, int keep)
      : dir_(std::move(dir)), split_(split), keep_(keep), handoff_(std::make_shared<Handoff>()) {
    // The compression thread lives as long as the process.
    std::thread([handoff = handoff_, keep = keep_] {
      for (;;) CompressPass(handoff->Receive(), keep);
    }).detach();
  }

  ~RotatingHandler() override {
    for (const auto& [base, file] : fhm_) ::close(file.fd);
  }

  void Emit(LogItem& item) noexcept override {
    try {
      std::string base = "log";
      // The item is the caller's and edited by no one else: only an item
      // that names a base needs the exclusive lock for the edit.
      if (const auto it = item.Attr.find("basename"); it != item.Attr.end()) {
        item.Lock();
        if (const auto* s = std::get_if<std::string>(&it->second)) {
          if (std::string t = Trim(*s); !t.empty()) base = std::move(t);
        }
        item.Attr.erase(it);
        item.Unlock();
      }

      thread_local std::string buffer;
      thread_local bool rendering = false;
      if (rendering) {
        // A value of the item this thread is rendering logs while it is
        // rendered: its item gets a text of its own and goes first.
        std::string text;
        item.AppendTo(text);
        Write(base, text);
        return;
      }
      rendering = true;
      buffer.clear();
      item.AppendTo(buffer);  // never throws; a failed render ends the item early, what was rendered is written
      rendering = false;
      Write(base, buffer);
      if (buffer.capacity() > kKeptBuffer) std::string().swap(buffer);
    } catch (...) {
      // Out of memory: the item is lost, the caller goes on.
    }
  }

  // Nothing to do: every Emit has written its item before it returned.
  void Sync() noexcept override {}

 private:
  struct File {
    int fd;
    std::string path;
    // The size at opening plus every item written since; a write that
    // failed leaves it ahead of the disk, which Rotate corrects.
    std::int64_t size;
  };

  void Write(const std::string& base, std::string_view text) {
    std::lock_guard lock(mu_);
    auto it = fhm_.find(base);
    if (it == fhm_.end()) {
      const std::string path = (fs::path(dir_ + "/" + base)).lexically_normal().string();
      std::error_code ec;
      fs::create_directories(fs::path(path).parent_path(), ec);
      if (ec) {
        onErr(common::Errorf("mkdir %s: %s", fs::path(path).parent_path().string(), ec.message()));
        return;
      }
      // A symbolic link planted at the log's name is removed, never
      // written through.
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLogMode);
      if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0)
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLogMode);
      if (fd < 0) {
        onErr(SysError("open", path));
        return;
      }
      // The log's mode whatever the umask, an older file's too.
      (void)::fchmod(fd, kLogMode);
      struct stat st {};
      const std::int64_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
      it = fhm_.emplace(base, File{fd, path, size}).first;
    }

    // One write per item (WriteAll only loops on a short write, which a
    // regular file gives only when the disk fills up): O_APPEND puts it
    // whole after whatever is in the file.
    (void)common::WriteAll(it->second.fd, text);  // a failed write is not reported
    it->second.size += static_cast<std::int64_t>(text.size());

    if (it->second.size >= split_ && Rotate(it->second)) fhm_.erase(it);
  }

  // Rotates the file when it has reached split. Returns whether the file
  // is closed now and must be opened afresh by the next item. Called with
  // mu_ held, right after the item that may have crossed split was written.
  //
  // Sequence: the size on disk decides (a write that failed, on a full
  // disk, leaves the file short and not to be rotated) -> below split:
  // keep writing; else close -> rename to "<live>.<stamp>" -> hand the
  // live path to the compression thread from a short-lived thread of its
  // own, so that no logging caller ever waits for compression. A failed
  // rename leaves the file closed: it is dropped so that the next item
  // reopens the live file instead of failing for ever.
  bool Rotate(File& file) {
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) {
      onErr(SysError("stat", file.path));
      return false;
    }
    file.size = st.st_size;
    if (st.st_size < split_) return false;
    if (::close(file.fd) != 0) onErr(SysError("close", file.path));
    const std::string rotated = RotatedName(file.path, Stamp(GetClock().now()));
    if (::rename(file.path.c_str(), rotated.c_str()) != 0) {
      onErr(common::Errorf("rename %s %s: %s", file.path, rotated, std::strerror(errno)));
      return true;
    }
    std::thread([handoff = handoff_, live = file.path] { handoff->Send(live); }).detach();
    return true;
  }

  const std::string dir_;
  const std::int64_t split_;
  const int keep_;
  std::shared_ptr<Handoff> handoff_;
  std::mutex mu_;  // held for each write and rotation
  std::map<std::string, File> fhm_;
};

}  // namespace

std::pair<std::shared_ptr<Handler>, common::Error> RotatedHandler(const std::string& dir,
                                                                  std::int64_t split, int keep) {
  std::error_code ec;
  fs::path abs = dir.empty() ? fs::current_path(ec) : fs::absolute(dir, ec);
  if (ec) return {nullptr, common::Errorf("abs %s: %s", dir, ec.message())};
  abs = abs.lexically_normal();
  std::string absText = abs.string();
  while (absText.size() > 1 && absText.back() == '/') absText.pop_back();
  fs::create_directories(absText, ec);
  if (ec) return {nullptr, common::Errorf("mkdir %s: %s", absText, ec.message())};
  if (split < 1) split = 10485760;
  if (keep < 1) keep = 10;
  return {std::make_shared<RotatingHandler>(absText, split, keep), nullptr};
}

}  // namespace qlog
