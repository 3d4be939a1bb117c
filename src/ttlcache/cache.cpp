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
        {
          // Without an entry that has a lifetime the pass would do nothing.
          std::unique_lock lock(cache->mu_);
          cache->lifetimes_.wait(lock, [cache] { return cache->wttl_; });  // no deadline: faketime-safe
        }
        cache->clock_.sleep_for(std::chrono::milliseconds(500));
        cache->refresh();
      }
    }).detach();
    std::thread([cache] {
      for (;;) {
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
    if (!wttl_) {
      wttl_ = true;
      lifetimes_.notify_all();
    }
  } else {
    e.ttl.reset();
  }
}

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
  const long n = static_cast<long>(data_.size()) - opts_->Capacity;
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
