#include "common/progress.h"

#include <algorithm>
#include <utility>

namespace common {

namespace {

struct Enrolled {
  Progress* owner = nullptr;
  void* slot = nullptr;
};
thread_local Enrolled t_enrolled;

}  // namespace

Progress::Progress(const Clock& clock) : clock_(&clock) {}

Progress& Progress::Process() {
  static Progress* const progress = new Progress(RealClock::Instance());
  return *progress;
}

void Progress::SetClock(const Clock& clock) { clock_.store(&clock); }

std::int64_t Progress::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.load()->monotonic().time_since_epoch()).count();
}

void Progress::Enroll(std::string name) {
  Slot* slot = nullptr;
  {
    // Moved now before a look can see it: a slot seen with no time yet
    // would read as still since the clock's epoch (the watchdog's "still
    // for 10326 s" at a start, and a missed ping).
    std::lock_guard lock(mu_);
    slot = &slots_.emplace_back();
    slot->name = std::move(name);
    slot->last.store(Now());
  }
  t_enrolled = {this, slot};
}

std::optional<Progress::Stuck> Progress::FirstStuck(Clock::duration bound) const {
  // A mark stored after this reading may lie ahead of it; the signed difference is then negative
  // and passes as moving.
  const std::int64_t now = Now();
  std::lock_guard lock(mu_);
  for (const Slot& s : slots_) {
    // The later one counts: with a mark at 0 and a wait until minute 60, a bound of 10 minutes is
    // exceeded only after minute 70.
    const std::int64_t moved = std::max(s.last.load(), s.waitEnd.load());
    if (now - moved > bound.count()) return Stuck{s.name, Clock::duration(now - moved)};
  }
  return std::nullopt;
}

void Beat() noexcept {
  if (t_enrolled.slot == nullptr) return;
  auto* slot = static_cast<Progress::Slot*>(t_enrolled.slot);
  slot->last.store(t_enrolled.owner->Now(), std::memory_order_relaxed);
}

void WillWait(Clock::duration d) noexcept {
  if (t_enrolled.slot == nullptr) return;
  auto* slot = static_cast<Progress::Slot*>(t_enrolled.slot);
  const std::int64_t now = t_enrolled.owner->Now();
  slot->last.store(now, std::memory_order_relaxed);
  // A negative wait counts as zero, so waitEnd never lies before the mark just stored.
  slot->waitEnd.store(now + std::max<std::int64_t>(d.count(), 0), std::memory_order_relaxed);
}

void ProgressClock::sleep_for(duration d) const {
  WillWait(d);
  inner_.sleep_for(d);
  Beat();
}

}  // namespace common
