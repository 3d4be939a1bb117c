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

// Items wait in memory for the writer thread. The first item after a write
// wakes the writer, which lets the items of the next few milliseconds
// gather (kGather) and writes them with one write() per file: a lone item
// reaches its file within kGather, a burst costs a write per batch instead
// of one per item. Items waiting reach kPendingLimit only when the writer
// cannot keep up (a burst, a slow disk): the caller then writes them at
// once itself, which bounds the memory and slows the loggers down to what
// the disk takes.
constexpr auto kGather = std::chrono::milliseconds(10);
constexpr std::size_t kPendingLimit = 64 * 1024;

// The bytes waiting for each file, in the order they were logged. A batch
// usually holds one file (a second one, such as the version sweep's, now
// and then), so the files are looked up in a short list. The texts keep
// their room from batch to batch: an item costs a copy, not an allocation.
class Batch {
 public:
  bool empty() const { return bytes_ == 0; }
  std::size_t bytes() const { return bytes_; }

  void Append(int fd, std::string_view text) {
    Text* t = nullptr;
    for (std::size_t i = 0; i < used_; ++i)
      if (texts_[i].fd == fd) {
        t = &texts_[i];
        break;
      }
    if (t == nullptr) {
      if (used_ == texts_.size()) texts_.emplace_back();
      t = &texts_[used_++];
      t->fd = fd;
    }
    t->bytes.append(text);
    bytes_ += text.size();
  }

  // Writes every file's bytes (a failed write is not reported) and empties
  // the batch.
  void WriteOut() {
    for (std::size_t i = 0; i < used_; ++i) {
      (void)common::WriteAll(texts_[i].fd, texts_[i].bytes);
      texts_[i].bytes.clear();
      // The room a rare huge item took is given back.
      if (texts_[i].bytes.capacity() > kKeptRoom) std::string().swap(texts_[i].bytes);
    }
    used_ = 0;
    bytes_ = 0;
  }

 private:
  static constexpr std::size_t kKeptRoom = 1 << 20;
  struct Text {
    int fd = -1;
    std::string bytes;
  };
  std::vector<Text> texts_;  // the first used_ hold bytes
  std::size_t used_ = 0;
  std::size_t bytes_ = 0;
};

// An item is rendered whole by its caller outside every lock, into a
// buffer of the thread's own, then copied into the pending batch under the
// handler's mutex: items of concurrent callers never interleave, and a
// value that logs while its item is rendered gets an item of its own
// instead of a deadlock. The writer takes the pending batch whole (a swap
// with its own, emptied one) and writes it outside the lock, so that a
// caller never waits for the disk unless the batch is full.
//
// Writing the pending items outside the writer (a full batch, a rotation,
// Sync) is a drain: it shuts the gate to further items, waits for the
// writer's write in flight, and writes what is pending itself, so items
// are never reordered and a rotated file always ends with the item that
// crossed split.
class RotatingHandler final : public Handler {
 public:
  RotatingHandler(std::string dir, std::int64_t split, int keep)
      : dir_(std::move(dir)), split_(split), keep_(keep), handoff_(std::make_shared<Handoff>()) {
    // The compression thread lives as long as the process.
    std::thread([handoff = handoff_, keep = keep_] {
      for (;;) CompressPass(handoff->Receive(), keep);
    }).detach();
    writer_ = std::thread([this] { WriterLoop(); });
  }

  ~RotatingHandler() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    writer_.join();
    pending_.WriteOut();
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
        Add(base, text);
        return;
      }
      rendering = true;
      buffer.clear();
      item.AppendTo(buffer);  // never throws; a failed render ends the item early, what was rendered is kept
      rendering = false;
      Add(base, buffer);
      if (buffer.capacity() > kKeptBuffer) std::string().swap(buffer);
    } catch (...) {
      // Out of memory: the item is lost, the caller goes on.
    }
  }

  void Sync() noexcept override {
    try {
      std::unique_lock lock(mu_);
      idle_.wait(lock, [&] { return !draining_; });
      const Drain drain(*this, lock);
    } catch (...) {
    }
  }

 private:
  struct File {
    int fd;
    std::string path;
    std::int64_t size;  // bytes in the file and pending for it
  };

  // Adds an item's text to the pending batch of its file, drains when the
  // batch is full or the item has taken its file to split.
  void Add(const std::string& base, std::string_view text) {
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      idle_.wait(lock, [&] { return !draining_; });
      const auto it = Open(base);
      if (it == fhm_.end()) return;
      // The writer sleeps until a batch begins: one wake-up per batch.
      wake = pending_.empty();
      pending_.Append(it->second.fd, text);
      it->second.size += static_cast<std::int64_t>(text.size());
      const bool crossed = it->second.size >= split_;
      if (crossed || pending_.bytes() >= kPendingLimit) {
        const Drain drain(*this, lock);
        if (crossed && Rotate(it->second)) fhm_.erase(it);
        return;  // nothing left pending for the writer
      }
    }
    if (wake) wake_.notify_one();
  }

  // The file of base, opened (and its directory made) if it is not yet;
  // fhm_.end() when that fails. Called with mu_ held.
  std::map<std::string, File>::iterator Open(const std::string& base) {
    auto it = fhm_.find(base);
    if (it != fhm_.end()) return it;
    const std::string path = (fs::path(dir_ + "/" + base)).lexically_normal().string();
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) {
      onErr(common::Errorf("mkdir %s: %s", fs::path(path).parent_path().string(), ec.message()));
      return fhm_.end();
    }
    // A symbolic link planted at the log's name is removed, never
    // written through.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLogMode);
    if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0)
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLogMode);
    if (fd < 0) {
      onErr(SysError("open", path));
      return fhm_.end();
    }
    // The log's mode whatever the umask, an older file's too.
    (void)::fchmod(fd, kLogMode);
    struct stat st {};
    const std::int64_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    return fhm_.emplace(base, File{fd, path, size}).first;
  }

  void WriterLoop() {
    Batch batch;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !pending_.empty() || stop_; });  // no deadline: faketime-safe
      if (pending_.empty()) return;  // stopped, nothing left
      if (!stop_) {
        // Let a burst gather. A plain sleep of the real clock: the items'
        // clock may be a test's fake one, and timed waits on a condition
        // variable never wake under faketime.
        lock.unlock();
        common::RealClock::Instance().sleep_for(kGather);
        lock.lock();
      }
      // A drain holds the lock from its start to its end unless it waits
      // for this thread's write, so none is under way here; it may have
      // written everything meanwhile.
      if (pending_.empty()) continue;
      std::swap(batch, pending_);
      writing_ = true;
      lock.unlock();
      batch.WriteOut();
      lock.lock();
      writing_ = false;
      idle_.notify_all();
    }
  }

  // A drain for the life of the object, made with mu_ held: shuts the gate
  // to new items, waits for the writer's write in flight and writes what
  // is pending. The caller may rotate before the gate opens again, which it
  // does however the caller leaves (a rotation that throws included): a
  // gate left shut would stop every logging thread for good.
  class Drain {
   public:
    Drain(RotatingHandler& h, std::unique_lock<std::mutex>& lock) : h_(h) {
      h_.draining_ = true;
      h_.idle_.wait(lock, [&] { return !h_.writing_; });
      h_.pending_.WriteOut();
    }
    ~Drain() {
      h_.draining_ = false;
      h_.idle_.notify_all();
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

   private:
    RotatingHandler& h_;
  };

  // Rotates the file when it has reached split. Returns whether the file
  // is closed now and must be opened afresh by the next item. Called
  // within a drain, so every item of the file is written.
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

  std::mutex mu_;  // everything below
  std::map<std::string, File> fhm_;
  Batch pending_;
  bool draining_ = false;  // the gate: shut from a drain's start to its end
  bool writing_ = false;   // the writer writes a batch outside the lock
  bool stop_ = false;
  std::condition_variable wake_;  // the writer waits here for a batch to begin
  std::condition_variable idle_;  // drains wait for the writer's write, callers for a drain's end
  std::thread writer_;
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
