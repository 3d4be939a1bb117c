#include "ttlcache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(CacheNew, DefaultsAndTheCallersRecord) {
  common::FakeClock clock;
  auto plain = ttlcache::Cache::Manual(nullptr, clock);
  EXPECT_EQ(plain->options().Capacity, 1024);
  EXPECT_FALSE(plain->options().Policy);
  ttlcache::Option zero{0, true}, negative{-3, false}, kept{5, false};
  ttlcache::Cache::Manual(&zero, clock);
  ttlcache::Cache::Manual(&negative, clock);
  ttlcache::Cache::Manual(&kept, clock);
  EXPECT_EQ(zero.Capacity, 1024);
  EXPECT_TRUE(zero.Policy);
  EXPECT_EQ(negative.Capacity, 1024);
  EXPECT_EQ(kept.Capacity, 5);
}

TEST(CacheExpiry, GoneAtTheFirstPassAfterItsLifetime) {
  common::FakeClock clock;
  auto cache_ = ttlcache::Cache::Manual(nullptr, clock);
  auto& cache = *cache_;
  cache.Set("tok", 1, 5s);
  cache.Set("forever", 2);
  cache.Set("zero", 3, 0s);
  for (int pass = 1; pass <= 10; ++pass) {  // passes at 0.5 s, 1 s, ... 5 s
    clock.advance(500ms);
    cache.refresh();
    EXPECT_TRUE(cache.Snapshot().contains("tok")) << "pass " << pass;
  }
  clock.advance(500ms);  // 5.5 s: later than the lifetime
  cache.refresh();
  const auto snap = cache.Snapshot();
  EXPECT_FALSE(snap.contains("tok"));
  EXPECT_TRUE(snap.contains("forever"));
  EXPECT_TRUE(snap.contains("zero"));
}

TEST(CacheExpiry, WallClockChangesDoNotMatter) {
  common::FakeClock clock;
  auto cache_ = ttlcache::Cache::Manual(nullptr, clock);
  auto& cache = *cache_;
  cache.Set("tok", 1, 5s);
  clock.set(clock.now() + 24h);
  cache.refresh();
  EXPECT_TRUE(cache.Snapshot().contains("tok"));
}

TEST(CacheSet, SecondSetCountsAndReplacesTheLifetime) {
  common::FakeClock clock;
  auto cache_ = ttlcache::Cache::Manual(nullptr, clock);
  auto& cache = *cache_;
  cache.Set("k", 1, 5s);
  clock.advance(2s);
  cache.Set("k", 2);
  const auto e = cache.Snapshot().at("k");
  EXPECT_EQ(e.hits, 2);
  EXPECT_EQ(e.used, std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
  EXPECT_FALSE(e.ttl.has_value());
  EXPECT_EQ(std::any_cast<int>(e.data), 2);
  clock.advance(1h);
  cache.refresh();
  EXPECT_TRUE(cache.Snapshot().contains("k"));
}

TEST(CacheEvict, LeastRecentlySetFirst) {
  common::FakeClock clock;
  auto cache_ = ttlcache::Cache::Manual(nullptr, clock);
  auto& cache = *cache_;
  // 1030 entries: the six oldest go. Two share the oldest time: the one with
  // fewer hits goes first, then the smaller key.
  cache.Set("b-old", 0);
  cache.Set("a-old", 0);
  cache.Set("c-old", 0);
  cache.Set("c-old", 0);  // two hits
  clock.advance(1ms);
  for (int i = 0; i < 1027; ++i) {
    cache.Set("k" + std::to_string(i), i);
    clock.advance(1ms);
  }
  ASSERT_EQ(cache.Snapshot().size(), 1030u);
  cache.evict();
  const auto snap = cache.Snapshot();
  EXPECT_EQ(snap.size(), 1024u);
  for (const char* gone : {"a-old", "b-old", "c-old", "k0", "k1", "k2"}) EXPECT_FALSE(snap.contains(gone)) << gone;
  EXPECT_TRUE(snap.contains("k3"));
}

TEST(CacheEvict, LeastOftenSetFirst) {
  common::FakeClock clock;
  ttlcache::Option opt{3, true};
  auto cache_ = ttlcache::Cache::Manual(&opt, clock);
  auto& cache = *cache_;
  for (const char* k : {"often", "often", "often", "twice", "twice", "new1", "old1"}) {
    cache.Set(k, 0);
    clock.advance(1ms);
  }
  cache.Set("once-late", 0);
  cache.evict();
  const auto snap = cache.Snapshot();
  EXPECT_EQ(snap.size(), 3u);
  EXPECT_TRUE(snap.contains("often"));
  EXPECT_TRUE(snap.contains("twice"));
  EXPECT_TRUE(snap.contains("once-late"));
}

TEST(CacheBackground, PassesRunOnTheirOwn) {
  ttlcache::Option opt{2, false};
  auto& cache = ttlcache::Cache::New(&opt);
  cache.Set("a", 1, 100ms);
  cache.Set("b", 2);
  cache.Set("c", 3);
  cache.Set("d", 4);
  // Real time: the expiry pass every 0.5 s and the capacity pass every 1.5 s.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (cache.Snapshot().size() > 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  const auto snap = cache.Snapshot();
  EXPECT_EQ(snap.size(), 2u);
  EXPECT_FALSE(snap.contains("a"));
}

// Real time, counting the expiry thread's 500 ms rests and the capacity
// thread's 1.5 s rests (each one lasts a millisecond here).
class CountingClock final : public common::Clock {
 public:
  time_point now() const override { return std::chrono::system_clock::now(); }
  steady_point monotonic() const override { return std::chrono::steady_clock::now(); }
  duration thread_cpu() const override { return {}; }
  void sleep_for(duration d) const override {
    if (d == 500ms) ++expiryRests;
    if (d == 1500ms) ++capacityRests;
    std::this_thread::sleep_for(1ms);
  }
  mutable std::atomic<int> expiryRests{0};
  mutable std::atomic<int> capacityRests{0};
};

TEST(CacheBackground, ExpiryThreadWaitsForAnEntryWithALifetime) {
  // The cache and its threads outlive the test: so does their clock.
  auto& clock = *new CountingClock;
  auto& cache = ttlcache::Cache::New(nullptr, clock);
  cache.Set("forever", 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clock.expiryRests.load(), 0);

  cache.Set("brief", 2, 20ms);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (cache.Snapshot().contains("brief") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(cache.Snapshot().contains("brief"));
  EXPECT_TRUE(cache.Snapshot().contains("forever"));
  // The pass that dropped the last lifetime was the last one.
  std::this_thread::sleep_for(20ms);
  const int rests = clock.expiryRests.load();
  EXPECT_GT(rests, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clock.expiryRests.load(), rests);
}

TEST(CacheBackground, CapacityThreadWaitsForMoreEntriesThanItHolds) {
  auto& clock = *new CountingClock;
  ttlcache::Option opt{2, false};
  auto& cache = ttlcache::Cache::New(&opt, clock);
  cache.Set("a", 1);
  cache.Set("b", 2);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clock.capacityRests.load(), 0);

  cache.Set("c", 3);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (cache.Snapshot().size() > 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cache.Snapshot().size(), 2u);
  EXPECT_FALSE(cache.Snapshot().contains("a"));
  // The pass that brought it back to its capacity was the last one.
  std::this_thread::sleep_for(20ms);
  const int rests = clock.capacityRests.load();
  EXPECT_GT(rests, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clock.capacityRests.load(), rests);
}

// Until the earliest lifetime runs out the expiry passes would find
// nothing: the thread rests through them in one go, to the first pass of
// its 500 ms rhythm after the end of the lifetime.
TEST(CacheBackground, ExpiryThreadRestsUntilTheEarliestLifetimeEnds) {
  auto& clock = *new common::FakeClock;  // sleeps return at once, moving the time on
  auto& cache = ttlcache::Cache::New(nullptr, clock);
  cache.Set("tok", 1, 5s);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (cache.Snapshot().contains("tok") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(cache.Snapshot().contains("tok"));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<common::Clock::duration>{5500ms}));
}

}  // namespace
