// An in-memory map from text keys to values of any type, bounded in size
// and with optional per-entry lifetimes.
//
// Two background threads per cache enforce both: every 500 ms the expiry
// pass drops entries whose lifetime has run out, every 1500 ms the
// capacity pass drops the lowest-ranked entries above the capacity (least
// recently set first, or least often set first). A pass that would find
// nothing to do is left out: while no entry carries a lifetime, and until
// the earliest lifetime runs out, the expiry thread rests (an entry still
// goes at the first pass of the 500 ms rhythm after its lifetime), and
// while the cache holds no more than its capacity the capacity thread
// rests. Both threads live as long as the process; a cache is therefore
// made once and never destroyed.
//
// Thread-safe: one lock guards everything; Set and the two passes exclude
// one another. Nothing here throws (beyond memory exhaustion).
#pragma once

#include "common/clock.h"

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ttlcache {

struct Option {
  int Capacity = 0;     // below 1: 1024
  bool Policy = false;  // false: least recently set first; true: least often set first
};

class Cache {
 public:
  // A ready cache whose two threads run until the process ends; it is
  // never destroyed. option, when given, is the caller's record: a capacity
  // below 1 is written back into it as 1024.
  static Cache& New(Option* option = nullptr, const common::Clock& clock = common::RealClock::Instance());
  // The same cache without threads: the passes run only when called.
  static std::unique_ptr<Cache> Manual(Option* option = nullptr,
                                       const common::Clock& clock = common::RealClock::Instance());

  // Stores the value; a positive ttl gives the entry that lifetime, zero or
  // none clears an earlier one.
  void Set(const std::string& key, std::any value, std::optional<std::chrono::nanoseconds> ttl = std::nullopt);

  // The expiry pass and the capacity pass.
  void refresh();
  void evict();

  // What the cache holds, for tests and diagnostics.
  struct Entry {
    std::any data;
    std::int64_t hits = 0;
    std::int64_t used = 0;  // wall time of the last Set, ms since the epoch
    std::optional<common::Clock::steady_point> ttl;
  };
  std::map<std::string, Entry> Snapshot() const;
  const Option& options() const { return *opts_; }

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

 private:
  Cache(Option* opts, const common::Clock& clock);
  // More entries than the capacity; under mu_.
  bool Crowded() const;
  // How long the expiry thread rests before its next pass; under mu_.
  common::Clock::duration ExpiryRest() const;

  std::unique_ptr<Option> ownOpts_;  // when the caller gave none
  mutable std::mutex mu_;
  std::map<std::string, Entry> data_;
  Option* opts_;
  bool wttl_ = false;
  std::optional<std::chrono::nanoseconds> shortest_;  // the shortest lifetime given so far
  std::condition_variable lifetimes_;  // wttl_ became true
  std::condition_variable crowded_;    // more entries than the capacity
  const common::Clock& clock_;
};

}  // namespace ttlcache
