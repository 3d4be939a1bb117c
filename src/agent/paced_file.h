// A file that follows a changing state: after a change it is rendered and
// replaced whole (a fresh temporary beside it, then a rename, so a reader
// sees the old text or the new one, never a part), at most once per pace,
// and never sooner than a thousand times what the last write took, by a
// thread of its own. A burst of changes costs one write, and the
// thread that reports a change never waits for the disk.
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
  using Render = std::function<std::string()>;
  PacedFile(const common::Clock& clock, std::string path, Render render, std::chrono::milliseconds pace)
      : clock_(clock), path_(std::move(path)), render_(std::move(render)), pace_(pace) {}
  // Stops the writing thread (after the write in progress, if any).
  ~PacedFile();
  PacedFile(const PacedFile&) = delete;
  PacedFile& operator=(const PacedFile&) = delete;

  // The state changed: a write follows within the pace.
  void Changed();
  // Starts the writing thread.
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
  std::mutex mu_;
  std::condition_variable cv_;
  bool dirty_ = false;
  bool stop_ = false;
  std::thread thread_;
  std::mutex writeMu_;
  bool failing_ = false;
};

}  // namespace agent
