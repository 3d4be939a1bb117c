// A file that follows a changing state: after a change it is rendered and
// replaced whole (a fresh temporary beside it, then a rename, so a reader
// sees the old text or the new one, never a part), at most once per pace,
// by a thread of its own. A burst of changes costs one write, and the
// thread that reports a change never waits for the disk. After a write the
// thread rests a thousand times the CPU time the write took when that is
// longer than the pace, 10 seconds at most: a large state costs the
// machine little, and a slow disk (time spent waiting, not working) never
// freezes the file. With a refresh period the file is also rewritten that
// often without a change, so that its readers see it is alive.
//
// A failed write is logged once, until a write succeeds again; the next
// change tries again.
//
// Thread-safe. Nothing here throws except Start (a thread) and on memory
// exhaustion.
#pragma once

#include "common/clock.h"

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
  // The longest rest after a write.
  static constexpr std::chrono::seconds kMaxRest{10};
  using Render = std::function<std::string()>;
  PacedFile(const common::Clock& clock, std::string path, Render render, std::chrono::milliseconds pace,
            std::chrono::milliseconds refresh = {})
      : clock_(clock), path_(std::move(path)), render_(std::move(render)), pace_(pace), refresh_(refresh) {}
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
  const Render render_;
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
};

}  // namespace agent
