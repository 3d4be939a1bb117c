/*
 * Checks the fake clock's arithmetic and its record of sleeps exactly, since its time moves only
 * when told to, and the real clock only by a lower bound, since a sleep may run long.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleepAdvancesTimeAndIsRecorded) {
  common::FakeClock clock;
  const auto start = clock.now();
  clock.sleep_for(72h);
  clock.sleep_for(120s);
  clock.sleep_for(-5s);  // a negative wait does not turn the clock back
  EXPECT_EQ(clock.now() - start, 72h + 120s);
  EXPECT_EQ(clock.sleeps(), (std::vector<common::Clock::duration>{72h, 120s, -5s}));
}

TEST(FakeClock, MonotonicFollowsSleepsAndAdvancesButNotSet) {
  common::FakeClock clock;
  const auto start = clock.monotonic();
  clock.sleep_for(5s);
  clock.advance(1s);
  // Taking the wall clock back a day must leave the steady reading at 5 s + 1 s = 6 s.
  clock.set(clock.now() - 24h);
  EXPECT_EQ(clock.monotonic() - start, 6s);
}

TEST(FakeClock, AdvanceIsNotASleep) {
  common::FakeClock clock;
  const auto start = clock.now();
  clock.advance(1min);
  EXPECT_EQ(clock.now() - start, 1min);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(FakeClock, ConcurrentSleepsAreAllCounted) {
  common::FakeClock clock;
  const auto start = clock.now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // Four threads of 1000 one-second sleeps make 4000 s; an update lost between threads would
      // leave a smaller sum or a shorter list.
      for (int j = 0; j < 1000; ++j) clock.sleep_for(1s);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.now() - start, 4000s);
  EXPECT_EQ(clock.sleeps().size(), 4000u);
}

TEST(RealClock, SleepWaitsAtLeastTheRequestedTime) {
  const auto& clock = common::RealClock::Instance();
  const auto before = std::chrono::steady_clock::now();
  clock.sleep_for(5ms);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 5ms);
}

}  // namespace
