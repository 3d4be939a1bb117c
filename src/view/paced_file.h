// A file that follows a changing state: after a change it is rendered and
// replaced whole (a fresh temporary beside it, then the two exchanged, so
// a reader sees the old text or the new one, never a part), at most once
// per pace, by a thread of its own. A burst of changes costs one write, and the
// thread that reports a change never waits for the disk. After a write the
// thread rests a thousand times the CPU time the write took when that is
// longer than the pace, 10 seconds at most, and at least a second per
// 5 kB of the file, 10 minutes at most: a large state costs the machine
// little, and a slow disk (time spent waiting, not working) never freezes
// the file. With a refresh period the file is also rewritten that
// often without a change, so that its readers see it is alive.
//
// A failed write is logged once, until a write succeeds again; the next
// change tries again.
//
// Thread-safe. Nothing here throws except Start (a thread) and on memory
// exhaustion.
#pragma once

#include "common/clock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace agent {

class PacedFile {
 public:
  // The rest after a write, in multiples of the time the write took.
  static constexpr int kRestPerWrite = 1000;
  // The longest rest after a write for the time it took.
  static constexpr std::chrono::seconds kMaxRest{10};
  // And a rest for the size of the file: a second per so many bytes, at
  // most kMaxSizeRest. The file is written whole, so a write costs in
  // proportion to the state (every device of a task of 10,000 is 1 MB);
  // pacing by size keeps what the file costs per device the same however
  // many devices there are, and a machine-independent pace keeps a small
  // file (a site of a few devices) as fresh as the pace allows: 50 devices
  // are some 5.5 kB, a second; 10,000 some 1 MB, 3½ minutes (-status
  // allows for it before it takes the file for a stuck writer's).
  static constexpr std::size_t kBytesPerSecond = 5'000;
  static constexpr std::chrono::seconds kMaxSizeRest{600};
  static std::chrono::seconds RestForSize(std::size_t bytes) {
    return std::min(std::chrono::seconds(bytes / kBytesPerSecond), std::chrono::seconds(kMaxSizeRest));
  }
  // Renders the file's text into `text` (given empty; the room of a small
  // file is kept from one write to the next, that of one over 256 KiB is
  // given back after each write).
  using RenderInto = std::function<void(std::string& text)>;
  using Render = std::function<std::string()>;
  PacedFile(const common::Clock& clock, std::string path, RenderInto render, std::chrono::milliseconds pace,
            std::chrono::milliseconds refresh = {})
      : clock_(clock), path_(std::move(path)), render_(std::move(render)), pace_(pace), refresh_(refresh) {}
  PacedFile(const common::Clock& clock, std::string path, Render render, std::chrono::milliseconds pace,
            std::chrono::milliseconds refresh = {})
      : PacedFile(clock, std::move(path), [render = std::move(render)](std::string& text) { text = render(); },
                  pace, refresh) {}
  // Stops the writing thread (after the write in progress, if any) and the
  // refreshing one (after its rest).
  ~PacedFile();
  PacedFile(const PacedFile&) = delete;
  PacedFile& operator=(const PacedFile&) = delete;

  // The state changed: a write follows within the pace.
  void Changed();
  // Starts the writing thread (and the refreshing one).
  void Start();
  // Renders and writes now, on the calling thread; false when it failed.
  bool WriteNow();

  const std::string& path() const { return path_; }

 private:
  void Loop();

  const common::Clock& clock_;
  const std::string path_;
  const RenderInto render_;
  const std::chrono::milliseconds pace_;
  const std::chrono::milliseconds refresh_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool dirty_ = false;
  bool stop_ = false;
  std::thread thread_;
  std::thread refresher_;
  std::mutex writeMu_;
  bool failing_ = false;
  static constexpr std::size_t kKeptBuffer = 256 * 1024;
  std::string text_;          // the render buffer (writeMu_)
  std::size_t written_ = 0;   // the size of the last text rendered (writeMu_)
};

}  // namespace agent
