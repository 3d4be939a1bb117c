// common::Clock: the one way the agent reads the time and waits.
//
// Every sleep and every clock read of the agent goes through a Clock, so
// that tests can run hours of waiting in microseconds with FakeClock and
// assert the exact waits. RealClock::Instance() is used by the binary.
//
// Thread-safe: both implementations may be used from any number of
// threads. Nothing here throws.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

namespace common {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::nanoseconds;

  using steady_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Wall-clock time.
  virtual time_point now() const = 0;
  // Monotonic time, for bounds and lifetimes that setting the wall clock
  // must not change (it counts the time the machine was suspended, too).
  // Its epoch is arbitrary: compare it with itself only.
  virtual steady_point monotonic() const = 0;
  // The CPU time the calling thread has used, for rests measured by the
  // work done rather than by the time it took.
  virtual duration thread_cpu() const = 0;
  // Blocks the calling thread for d (returns at once for d <= 0).
  virtual void sleep_for(duration d) const = 0;
};

class RealClock final : public Clock {
 public:
  // The process-wide real clock; never destroyed.
  static const RealClock& Instance();

  time_point now() const override;
  steady_point monotonic() const override;
  duration thread_cpu() const override;
  void sleep_for(duration d) const override;
};

// A clock for tests: sleep_for returns at once after moving the time on by
// the requested amount and recording it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(time_point start = time_point(std::chrono::seconds(1'800'000'000)));

  time_point now() const override;
  // Moves on with now(): by every sleep and advance, not by set().
  steady_point monotonic() const override;
  // Moves only by spend_cpu: one counter for every thread.
  duration thread_cpu() const override;
  void sleep_for(duration d) const override;

  // Moves the time on without recording a sleep.
  void advance(duration d);
  // Steps the wall clock alone, as NTP or an operator would.
  void set(time_point t);
  void spend_cpu(duration d);
  // Every sleep requested so far, in order.
  std::vector<duration> sleeps() const;
  void clear_sleeps();

 private:
  mutable std::mutex mu_;
  mutable time_point now_;
  mutable steady_point steady_{};
  duration cpu_{};
  mutable std::vector<duration> sleeps_;
};

}  // namespace common
