#include "ttlcache/cache.h"

#include <algorithm>
#include <thread>
#include <tuple>

namespace ttlcache {

std::unique_ptr<Cache> Cache::Manual(Option* option, const common::Clock& clock) {
  std::unique_ptr<Option> own;
  if (option == nullptr) {
    own = std::make_unique<Option>();
    option = own.get();
  }
  if (option->Capacity < 1) option->Capacity = 1024;
  std::unique_ptr<Cache> cache(new Cache(option, clock));
  cache->ownOpts_ = std::move(own);
  return cache;
}

Cache& Cache::New(Option* option, const common::Clock& clock) {
  // Never destroyed: its threads run as long as the process.
  Cache* cache = Manual(option, clock).release();
  {
    std::thread([cache] {
      for (;;) {
        common::Clock::duration rest;
        {
          // Without an entry that has a lifetime the pass would do nothing.
          std::unique_lock lock(cache->mu_);
          cache->lifetimes_.wait(lock, [cache] { return cache->wttl_; });  // no deadline: faketime-safe
          rest = cache->ExpiryRest();
        }
        cache->clock_.sleep_for(rest);
        cache->refresh();
      }
    }).detach();
    std::thread([cache] {
      for (;;) {
        {
          // With no more entries than the capacity the pass would do nothing.
          std::unique_lock lock(cache->mu_);
          cache->crowded_.wait(lock, [cache] { return cache->Crowded(); });  // no deadline: faketime-safe
        }
        cache->clock_.sleep_for(std::chrono::milliseconds(1500));
        cache->evict();
      }
    }).detach();
  }
  return *cache;
}

Cache::Cache(Option* opts, const common::Clock& clock) : opts_(opts), clock_(clock) {}

void Cache::Set(const std::string& key, std::any value, std::optional<std::chrono::nanoseconds> ttl) {
  std::lock_guard lock(mu_);
  Entry& e = data_[key];  // a new entry starts with hits 0
  e.data = std::move(value);
  e.used = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
  ++e.hits;
  if (ttl && *ttl > std::chrono::nanoseconds::zero()) {
    e.ttl = clock_.monotonic() + *ttl;
    if (!shortest_ || *ttl < *shortest_) shortest_ = *ttl;
    if (!wttl_) {
      wttl_ = true;
      lifetimes_.notify_all();
    }
  } else {
    e.ttl.reset();
  }
  if (Crowded()) crowded_.notify_all();
}

// The passes of the 500 ms rhythm before the earliest lifetime runs out
// would find nothing to do: the rest runs on to the first pass of that
// rhythm after it. Never longer than the shortest lifetime given so far
// plus one step, so that an entry set during the rest with a lifetime that
// short still goes at the first pass after its end.
common::Clock::duration Cache::ExpiryRest() const {
  using std::chrono::milliseconds;
  constexpr common::Clock::duration kStep = milliseconds(500);
  std::optional<common::Clock::steady_point> earliest;
  for (const auto& [key, e] : data_)
    if (e.ttl && (!earliest || *e.ttl < *earliest)) earliest = e.ttl;
  if (!earliest) return kStep;
  const auto until = *earliest - clock_.monotonic();
  const auto steps = until < common::Clock::duration::zero() ? 1 : until / kStep + 1;
  const auto cap = shortest_ ? *shortest_ / kStep + 1 : 1;
  return kStep * std::min<std::int64_t>(steps, cap);
}

bool Cache::Crowded() const { return static_cast<long>(data_.size()) > opts_->Capacity; }

void Cache::refresh() {
  std::lock_guard lock(mu_);
  if (!wttl_) return;
  const auto now = clock_.monotonic();
  bool remains = false;
  for (auto it = data_.begin(); it != data_.end();) {
    if (it->second.ttl && now > *it->second.ttl) {
      it = data_.erase(it);
      continue;
    }
    if (it->second.ttl) remains = true;
    ++it;
  }
  wttl_ = remains;
}

void Cache::evict() {
  std::lock_guard lock(mu_);
  const long n = static_cast<long>(data_.size()) - opts_->Capacity;  // > 0 when Crowded
  if (n < 1) return;
  struct KeyRank {
    const std::string* key;
    std::int64_t used;
    std::int64_t hits;
  };
  std::vector<KeyRank> ranks;
  ranks.reserve(data_.size());
  for (const auto& [k, e] : data_) ranks.push_back({&k, e.used, e.hits});
  const bool byHits = opts_->Policy;
  auto less = [byHits](const KeyRank& a, const KeyRank& b) {
    if (byHits) return std::tie(a.hits, a.used, *a.key) < std::tie(b.hits, b.used, *b.key);
    return std::tie(a.used, a.hits, *a.key) < std::tie(b.used, b.hits, *b.key);
  };
  std::partial_sort(ranks.begin(), ranks.begin() + n, ranks.end(), less);
  std::vector<std::string> doomed;
  for (long i = 0; i < n; ++i) doomed.push_back(*ranks[static_cast<std::size_t>(i)].key);
  for (const auto& k : doomed) data_.erase(k);
}

std::map<std::string, Cache::Entry> Cache::Snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

}  // namespace ttlcache
