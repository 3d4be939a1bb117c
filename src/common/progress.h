// common::Progress: whether each of the agent's long-running threads is
// still moving, for the service manager's watchdog.
//
// A thread enrolls once under a name. From then on every finished request,
// statement, wait or received chunk of a download marks it (Beat), and a
// wait announces its length first (WillWait), so that a thread asleep for
// an hour on purpose is not taken for a stuck one. A thread is stuck when
// nothing has marked it for longer than the bound since its last mark or
// the end of its announced wait. Threads that never enrolled are not
// watched, and Beat and WillWait do nothing on them.
//
// ProgressClock wraps the clock that the agent waits with, so that every
// wait announces itself and counts as progress when it ends.
//
// Thread-safe; nothing here throws except Enroll (memory).
#pragma once

#include "common/clock.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace common {

class Progress {
 public:
  explicit Progress(const Clock& clock);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The process-wide instance, on the real clock until SetClock; never
  // destroyed (the threads it watches run until the process ends).
  static Progress& Process();
  // The clock that marks are read from; call before any thread enrolls.
  void SetClock(const Clock& clock);

  // Watches the calling thread from now on, marked as moving now.
  void Enroll(std::string name);

  // A thread that has not moved within `bound`, with how long it has been
  // still; none when every enrolled thread is moving.
  struct Stuck {
    std::string name;
    Clock::duration still{};
  };
  std::optional<Stuck> FirstStuck(Clock::duration bound) const;

 private:
  struct Slot {
    std::string name;
    std::atomic<std::int64_t> last{0};       // monotonic ns of the last mark
    std::atomic<std::int64_t> waitEnd{0};    // monotonic ns at which the announced wait ends
  };
  friend void Beat() noexcept;
  friend void WillWait(Clock::duration d) noexcept;

  std::int64_t Now() const;

  std::atomic<const Clock*> clock_;
  mutable std::mutex mu_;
  std::deque<Slot> slots_;  // stable addresses: threads keep pointers
};

// The calling thread finished a request, a statement, a wait or a chunk.
void Beat() noexcept;
// The calling thread is about to wait for d on purpose.
void WillWait(Clock::duration d) noexcept;

// A clock that reports its waits to the calling thread's progress.
class ProgressClock final : public Clock {
 public:
  explicit ProgressClock(const Clock& inner) : inner_(inner) {}
  time_point now() const override { return inner_.now(); }
  steady_point monotonic() const override { return inner_.monotonic(); }
  duration thread_cpu() const override { return inner_.thread_cpu(); }
  void sleep_for(duration d) const override;

 private:
  const Clock& inner_;
};

}  // namespace common
