#include "common/clock.h"

#include <time.h>

#include <thread>

namespace common {

const RealClock& RealClock::Instance() {
  // Never destroyed: background threads may still read the time at exit.
  static const RealClock* const clock = new RealClock();
  return *clock;
}

Clock::time_point RealClock::now() const { return std::chrono::system_clock::now(); }

Clock::steady_point RealClock::monotonic() const {
  // CLOCK_BOOTTIME goes on while the machine is suspended, where
  // CLOCK_MONOTONIC stops, and setting the wall clock moves neither: a
  // bound measured on it ends when its time has really passed. libfaketime
  // compresses it like the other clocks.
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return steady_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

Clock::duration RealClock::thread_cpu() const {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void RealClock::sleep_for(duration d) const {
  // A plain sleep on purpose: it is the one kind of timed wait that
  // faketime speeds up correctly in every thread. A signal may cut it
  // short where the time left is not handed back right (faketime gives
  // the real time left, which the retry then compresses once more): it
  // sleeps again until the deadline, so that a pause is never shorter
  // than asked. Bound: each round sleeps what is left of d.
  const steady_point deadline = monotonic() + d;
  for (auto left = d; left > duration::zero(); left = deadline - monotonic()) std::this_thread::sleep_for(left);
}

FakeClock::FakeClock(time_point start) : now_(start) {}

Clock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::steady_point FakeClock::monotonic() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::sleep_for(duration d) const {
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  if (d > duration::zero()) {
    now_ += std::chrono::duration_cast<time_point::duration>(d);
    steady_ += d;
  }
}

void FakeClock::advance(duration d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<time_point::duration>(d);
  steady_ += d;
}

Clock::duration FakeClock::thread_cpu() const {
  std::lock_guard lock(mu_);
  return cpu_;
}

void FakeClock::spend_cpu(duration d) {
  std::lock_guard lock(mu_);
  cpu_ += d;
}

void FakeClock::set(time_point t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

std::vector<Clock::duration> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeClock::clear_sleeps() {
  std::lock_guard lock(mu_);
  sleeps_.clear();
}

}  // namespace common
