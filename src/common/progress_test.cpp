#include "common/progress.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

// Each case: what the watched thread does, how much time then passes, and
// whether it counts as stuck with a bound of 10 minutes.
struct StillCase {
  const char* name;
  std::function<void(common::FakeClock&, const common::ProgressClock&)> act;
  common::Clock::duration after;
  bool stuck;
};

void PrintTo(const StillCase& c, std::ostream* os) { *os << c.name; }

class ProgressStill : public testing::TestWithParam<StillCase> {};

TEST_P(ProgressStill, StuckOnlyPastTheBoundAfterItsLastMarkOrWait) {
  common::FakeClock clock;
  common::Progress progress(clock);
  const common::ProgressClock waits(clock);
  // The watched thread: enrolled, then does what the case says.
  std::thread([&] {
    progress.Enroll("loop");
    GetParam().act(clock, waits);
  }).join();
  clock.advance(GetParam().after);
  const auto stuck = progress.FirstStuck(10min);
  ASSERT_EQ(stuck.has_value(), GetParam().stuck);
  if (stuck) {
    EXPECT_EQ(stuck->name, "loop");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressStill,
    testing::Values(
        StillCase{"EnrolledJustNow", [](auto&, auto&) {}, 10min, false},
        StillCase{"EnrolledAndSilent", [](auto&, auto&) {}, 10min + 1s, true},
        StillCase{"MarkedAfterAWhile",
                  [](common::FakeClock& c, auto&) {
                    c.advance(9min);
                    common::Beat();
                  },
                  10min, false},
        StillCase{"MarkedThenSilent",
                  [](common::FakeClock& c, auto&) {
                    c.advance(9min);
                    common::Beat();
                  },
                  10min + 1s, true},
        // An announced wait of an hour: the thread is moving until the
        // wait's end and the bound past it, even if the wait never ended.
        StillCase{"InsideALongWait", [](auto&, auto&) { common::WillWait(1h); }, 1h + 10min, false},
        StillCase{"LongWaitOverrun", [](auto&, auto&) { common::WillWait(1h); }, 1h + 10min + 1s, true},
        // A wait through the progress clock ends with a mark.
        StillCase{"WaitedThroughTheClock", [](auto&, const common::ProgressClock& w) { w.sleep_for(2h); }, 10min,
                  false},
        StillCase{"WaitedThenSilent", [](auto&, const common::ProgressClock& w) { w.sleep_for(2h); }, 10min + 1s,
                  true}));

TEST(Progress, ThreadsNeverEnrolledAreNotWatchedAndTheirMarksAreIgnored) {
  common::FakeClock clock;
  common::Progress progress(clock);
  common::Beat();  // this thread never enrolled: nothing happens
  common::WillWait(1h);
  clock.advance(24h);
  EXPECT_FALSE(progress.FirstStuck(1s).has_value());
}

TEST(Progress, OneStillThreadAmongMovingOnesIsNamed) {
  common::FakeClock clock;
  common::Progress progress(clock);
  std::thread([&] { progress.Enroll("sweep"); }).join();  // enrolled, then never marks again
  std::atomic<int> step{0};
  std::thread loop([&] {
    progress.Enroll("loop");
    step = 1;
    // Bound: the test moves the clock on at once.
    while (step != 2) std::this_thread::yield();
    common::Beat();  // the loop thread moved after the clock did
    step = 3;
  });
  // Bound: each step follows at once.
  while (step != 1) std::this_thread::yield();
  clock.advance(11min);
  step = 2;
  while (step != 3) std::this_thread::yield();
  loop.join();
  const auto stuck = progress.FirstStuck(10min);
  ASSERT_TRUE(stuck.has_value());
  EXPECT_EQ(stuck->name, "sweep");
  EXPECT_EQ(stuck->still, 11min);
}

}  // namespace
