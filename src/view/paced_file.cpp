#include "view/paced_file.h"

#include "common/fdio.h"
#include "qlog/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace agent {
namespace {

// Puts the temporary in the file's place. Renamed over an existing file,
// ext4 writes the new file's blocks out at once (its guard against a file
// left empty by a crash), which for a view rewritten every few seconds is
// a disk write, and a synchronous flush in this thread, each time. The two
// names exchanged instead, the new text waits for the kernel's writeback,
// and the old one, unlinked, mostly never reaches the disk: a crash may
// leave the file empty, which the next start rewrites at once. A plain
// rename where there is nothing to exchange with or the file system cannot.
bool Replace(const std::string& tmp, const std::string& path) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    // The old text is under the temporary's name now; a crash before this
    // leaves it there, and the next write's creation removes it.
    ::unlink(tmp.c_str());
    return true;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

void PacedFile::Changed() {
  {
    std::lock_guard lock(mu_);
    dirty_ = true;
  }
  cv_.notify_one();
}

void PacedFile::Start() {
  thread_ = std::thread([this] { Loop(); });
  if (refresh_ <= std::chrono::milliseconds::zero()) return;
  refresher_ = std::thread([this] {
    // Bound: ends at the first rest's end after the destructor sets stop_.
    for (;;) {
      clock_.sleep_for(refresh_);
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      Changed();
    }
  });
}

PacedFile::~PacedFile() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
  if (refresher_.joinable()) refresher_.join();
}

void PacedFile::Loop() {
  // Bound: ends when the destructor sets stop_; each turn waits for a
  // change (or the stop), then for the pace.
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return dirty_ || stop_; });
      if (stop_) return;
      dirty_ = false;
    }
    const auto began = clock_.thread_cpu();
    WriteNow();
    // The rest after a write is the pace, or a thousand times the CPU time
    // the write took when that is longer: however large the state grows (a
    // task of 10,000 devices), its file never takes more than about 0.1 %
    // of the machine. CPU time, not time passed: a write held up by a busy
    // disk did not work the machine, and must not freeze the file for the
    // better part of an hour. And at least a second per 5 kB written, for
    // a file that lists every device: per device, its cost stays the same
    // for 100 devices as for 10,000.
    const auto spent = clock_.thread_cpu() - began;
    std::size_t bytes = 0;
    {
      std::lock_guard lock(writeMu_);
      bytes = written_;
    }
    const common::Clock::duration forCpu = std::min<common::Clock::duration>(spent * kRestPerWrite, kMaxRest);
    clock_.sleep_for(std::max({common::Clock::duration(pace_), forCpu, common::Clock::duration(RestForSize(bytes))}));
  }
}

bool PacedFile::WriteNow() {
  std::lock_guard lock(writeMu_);
  std::string error;
  try {
    text_.clear();
    render_(text_);
    const std::string& text = text_;
    written_ = text.size();
    const std::string tmp = path_ + ".tmp";
    const int fd = common::CreateFresh(tmp);
    if (fd < 0) {
      error = "create " + tmp + ": " + std::strerror(errno);
    } else {
      const bool written = common::WriteAll(fd, text);
      const int saved = errno;
      ::close(fd);
      if (!written) {
        error = "write " + tmp + ": " + std::strerror(saved);
        ::unlink(tmp.c_str());
      } else if (!Replace(tmp, path_)) {
        error = "rename " + tmp + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  // A small file's buffer is kept for the next write; a large one (a task
  // of thousands of devices, written every few minutes) is given back, so
  // that it does not stand beside the task loop's own peak in between.
  if (text_.capacity() > kKeptBuffer) std::string().swap(text_);
  if (error.empty()) {
    failing_ = false;
    return true;
  }
  if (!failing_) qlog::NewLogger()("写入文件[ {{path}} ]失败", "path", path_, "error", error);
  failing_ = true;
  return false;
}

}  // namespace agent
