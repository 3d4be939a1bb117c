#include "road/flights.h"

#include "qlog/failure.h"
#include "road/staging.h"
#include "road/versions.h"

#include <algorithm>
#include <utility>

namespace agent {

namespace {

// How long after this agent delivered a device's package the versions read
// at its evaluation stand in for the read after its approval.
constexpr std::chrono::hours kReadKept{1};
// The least a station-server call sequence takes: its pause between the
// login and the call.
constexpr std::chrono::seconds kCallSequence{10};
// The most a check gives way to other calls, from its order: one slow
// hop or upgrade seen first holds the others' checks back no longer.
constexpr std::chrono::minutes kGiveWayMost{10};

}  // namespace

Flights::Flights(std::size_t limit, std::size_t relays, int stationCalls)
    : limit_(std::max<std::size_t>(limit, 1)),
      relays_(std::max<std::size_t>(relays, 1)),
      stationCalls_(stationCalls),
      owner_(std::this_thread::get_id()) {}

void Flights::Pause(const Context& ctx, common::Clock::duration d) {
  // The thread first: the version sweep's thread must not touch the rest.
  if (std::this_thread::get_id() != owner_ || stationCalls_ < 2 || pausing_) {
    ctx.clock->sleep_for(d);
    return;
  }
  // The entry that made this call (if any) stays set apart: it is neither
  // queued nor set aside while it runs, so nothing that runs now touches it.
  pausing_ = true;
  const bool wasRunning = running_;
  running_ = false;
  RunUntil(ctx, ctx.clock->monotonic() + d);
  running_ = wasRunning;
  pausing_ = false;
}

Flights::Step Flights::FirstStep(const taskItem& item) {
  return item.Status == 0 ? Step::Relay : item.Status == 2 ? Step::Order : Step::Check;
}

bool Flights::LandedSince(const std::string& serial, std::uint64_t detail) const {
  const auto it = landed_.find(serial);
  return it != landed_.end() && it->second >= detail;
}

void Flights::Gone(const Context& ctx, const std::string& serial, Flight& f, const char* why) {
  if (!f.gone.empty()) return;
  f.gone = why;
  // One set aside ends now; a queued one at its next step.
  if (blocked_.erase(serial) > 0) queue_.emplace(ctx.clock->monotonic(), seq_++, serial);
}

void Flights::TaskList(const Context& ctx, const std::set<std::int64_t>& pubIds) {
  for (auto& [serial, f] : flights_)
    if (!pubIds.contains(f.pubId)) Gone(ctx, serial, f, "its task is no longer published");
  // A new cycle: nothing starts from the line until the cycle's plan
  // (what an older detail said may have changed); what still waits as the
  // new details list it is taken over (Waiting).
  lineStale_ = true;
  std::erase_if(line_, [&](const Planned& p) { return !pubIds.contains(p.pubId); });
}

void Flights::Statuses(const Context& ctx, std::int64_t pubId,
                       const std::vector<std::pair<std::string, std::int64_t>>& statuses) {
  for (const auto& [serial, status] : statuses) {
    if (status != 1) continue;
    const auto it = flights_.find(serial);
    if (it != flights_.end() && it->second.pubId == pubId && it->second.step == Step::Order)
      Gone(ctx, serial, it->second, "its approval was taken back");
  }
  // What waits in line of this task starts only as the hub still has it.
  if (std::none_of(line_.begin(), line_.end(), [&](const Planned& p) { return p.pubId == pubId; })) return;
  std::map<std::string, std::int64_t> now;
  for (const auto& [serial, status] : statuses) now[serial] = status;
  std::erase_if(line_, [&](const Planned& p) {
    if (p.pubId != pubId) return false;
    const auto it = now.find(p.item.Serial);
    return it == now.end() || it->second != p.item.Status;
  });
}

void Flights::Relay(const Context& ctx, std::int64_t pubId, const taskItem& item) {
  taskItem i = item;
  i.Status = 0;
  const std::uint32_t target = i.Type == "camera" ? i.Parent : i.TeskID;
  line_.push_back({pubId, std::move(i), detail_, {target}, {}});
  StartLine(ctx);
}

void Flights::Order(const Context& ctx, std::int64_t pubId, const taskItem& item) {
  taskItem i = item;
  i.Status = 2;
  line_.push_back({pubId, std::move(i), detail_, {}, {}});
  StartLine(ctx);
}

void Flights::Watch(const Context& ctx, std::int64_t pubId, const taskItem& item) {
  taskItem i = item;
  i.Status = 3;
  line_.push_back({pubId, std::move(i), detail_, {}, {}});
  StartLine(ctx);
}

void Flights::Plan(const Context& ctx, std::vector<Planned> devices) {
  // Once a cycle, the versions kept go that no relay may still deliver
  // (72 hours) or that were delivered more than an hour ago.
  const auto at = ctx.clock->monotonic();
  std::erase_if(reads_, [&](const auto& e) {
    return e.second.delivered ? at - *e.second.delivered >= kReadKept : at - e.second.at >= kRelayLimit + kReadKept;
  });
  // What the cycle found replaces the line; a device in flight goes on
  // from where its flight is, and one whose flight ended after its detail
  // was fetched waits for the next cycle (its report is newer).
  std::erase_if(devices, [&](const Planned& p) {
    const std::int64_t s = p.item.Status;
    return (s != 0 && s != 2 && s != 3) || Flying(p.item.Serial) || LandedSince(p.item.Serial, p.detail);
  });
  // The stations that listed relays and relays in flight still need hops
  // through.
  std::set<std::uint32_t> needed = RelaysInFlightNeed();
  for (Planned& p : devices) {
    if (p.item.Status != 0) continue;
    const std::uint32_t target = p.item.Type == "camera" ? p.item.Parent : p.item.TeskID;
    p.chain = {target};
    // A chain that cannot be read counts with its target alone here; the
    // relay's own walk reports the fault.
    qlog::Catch(nullptr, [&] {
      const ParentMap parents = BuildParentMap(ctx, target);
      // Bound: the chain is finite and free of loops (BuildParentMap).
      for (auto it = parents.find(target); it != parents.end() && it->second != 0; it = parents.find(it->second))
        p.chain.push_back(it->second);
    });
    ChainNeeds(p.chain, p.item.SendFn, needed);
  }
  // Watches first, then orders (each in the list's order), then relays by
  // the tree rather than by the list: the shallower first (a
  // deeper one needs hops through them), and at one depth the one with
  // more listed work below it; so the relays of several subtrees go on
  // at once instead of one subtree's after another's.
  std::map<std::uint32_t, std::size_t> below;
  for (const Planned& p : devices)
    for (const std::uint32_t node : p.chain) ++below[node];
  std::stable_sort(devices.begin(), devices.end(), [&](const Planned& a, const Planned& b) {
    auto rank = [](std::int64_t s) { return s == 3 ? 0 : s == 2 ? 1 : 2; };
    if (rank(a.item.Status) != rank(b.item.Status)) return rank(a.item.Status) < rank(b.item.Status);
    if (a.item.Status != 0) return false;
    const std::size_t da = Depth(a.item, a.chain), db = Depth(b.item, b.chain);
    if (da != db) return da < db;
    return below[a.chain.front()] > below[b.chain.front()];
  });
  // A station's own order waits while hops through it are needed, for at
  // most the relay's bound from when it was first left.
  const auto now = ctx.clock->monotonic();
  std::map<std::string, Planned> held;
  for (Planned& p : devices) {
    if (p.item.Status != 2 || p.item.Type != "station" || !needed.contains(p.item.TeskID)) continue;
    const auto was = held_.find(p.item.Serial);
    p.heldSince = was == held_.end() || !was->second.heldSince ? now : *was->second.heldSince;
    held[p.item.Serial] = p;
  }
  std::erase_if(devices, [&](const Planned& p) {
    if (!held.contains(p.item.Serial) || now - *p.heldSince >= kRelayLimit) return false;
    ctx.debug("the upgrade of station {{sn}} waits for the hops through it", "sn", p.item.Serial);
    return true;
  });
  held_ = std::move(held);
  // The details this plan came from are the newest: older landings no
  // longer matter.
  std::uint64_t oldest = detail_;
  for (const Planned& p : devices) oldest = std::min(oldest, p.detail);
  std::erase_if(landed_, [&](const auto& e) { return e.second < oldest; });
  line_ = std::move(devices);
  lineStale_ = false;
  // Sightings of a package count while a flight, the line or a held order
  // still has it: the rest go, so that the set stays as small as the
  // rollout and no sighting weeks old decides anything.
  std::set<std::string> used;
  for (const auto& [serial, f] : flights_) used.insert(f.item.SendFn);
  for (const Planned& p : line_) used.insert(p.item.SendFn);
  for (const auto& [serial, p] : held_) used.insert(p.item.SendFn);
  std::erase_if(arrived_, [&](const HopKey& k) { return !used.contains(k.second); });
  // Every flight set aside looks again once a cycle: what it waits for may
  // have left with the line, and its bounds count on.
  WakeAll(ctx);
  StartLine(ctx);
}

std::optional<Flights::Planned> Flights::Waiting(std::int64_t pubId, const std::string& serial, std::int64_t status,
                                                 std::uint64_t detail) const {
  auto same = [&](const Planned& p) { return p.pubId == pubId && p.item.Serial == serial && p.item.Status == status; };
  std::optional<Planned> out;
  if (const auto it = std::find_if(line_.begin(), line_.end(), same); it != line_.end()) out = *it;
  if (const auto h = held_.find(serial); !out && h != held_.end() && same(h->second)) out = h->second;
  if (out) out->detail = detail;
  return out;
}

void Flights::StartLine(const Context& ctx) {
  if (lineStale_) return;
  // Bound: the line's devices, each looked at once.
  for (auto it = line_.begin(); it != line_.end();) {
    if (Flying(it->item.Serial) || LandedSince(it->item.Serial, it->detail)) {
      it = line_.erase(it);
      continue;
    }
    if (!HasRoom(FirstStep(it->item) == Step::Relay ? Room::Relay : Room::Device)) {
      // A relay may find no relay place where an order or a watch still
      // finds one.
      if (!HasRoom(Room::Device)) return;
      ++it;
      continue;
    }
    const Planned p = std::move(*it);
    it = line_.erase(it);
    Start(ctx, p);
  }
}

void Flights::Start(const Context& ctx, const Planned& p) {
  Flight flight;
  flight.pubId = p.pubId;
  flight.item = p.item;
  flight.first = flight.step = FirstStep(p.item);
  flight.heldSince = p.heldSince;
  flight.chain = p.chain;
  if (flight.step == Step::Relay && flight.chain.empty())
    flight.chain.push_back(p.item.Type == "camera" ? p.item.Parent : p.item.TeskID);
  const std::string serial = p.item.Serial;
  common::Clock::duration first{};
  {
    Rollout::Aside aside(*ctx.rollout, p.pubId, p.item.ID);
    first = Begin(ctx, flight);
  }
  flights_.insert_or_assign(serial, std::move(flight));
  queue_.emplace(ctx.clock->monotonic() + first, seq_++, serial);
  ctx.rollout->Flight(p.pubId, p.item.ID, ctx.clock->now() + first);
}

std::size_t Flights::Relaying() const {
  std::size_t n = 0;
  for (const auto& [serial, f] : flights_) n += f.step == Step::Relay && f.holds;
  return n;
}

bool Flights::HasPlace(const Flight& f) const {
  // Against the flights that hold a place now.
  std::size_t holding = 0;
  for (const auto& [serial, other] : flights_) holding += other.holds;
  return holding < limit_ && (f.step != Step::Relay || Relaying() < relays_);
}

bool Flights::HasRoom(Room room) const {
  // A flight set aside holds no place; one woken to look again comes
  // before a new one.
  if (flights_.size() - blocked_.size() >= limit_) return false;
  if (room == Room::Device) return true;
  std::size_t relaying = 0;
  for (const auto& [serial, f] : flights_) relaying += f.step == Step::Relay && !blocked_.contains(serial);
  return relaying < relays_;
}

std::size_t Flights::LowestHolder(const std::vector<std::uint32_t>& chain, const std::string& fn) const {
  // (The target itself is asked by its relay's first step in any case.)
  for (std::size_t i = 1; i < chain.size(); ++i)
    if (arrived_.contains({chain[i], fn})) return i;
  return chain.size();
}

void Flights::ChainNeeds(const std::vector<std::uint32_t>& chain, const std::string& fn,
                         std::set<std::uint32_t>& out) const {
  // A station this agent saw the package arrive at sends it on: what lies
  // above it takes part in none of this relay's hops.
  const std::size_t holder = LowestHolder(chain, fn);
  out.insert(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(std::min(holder + 1, chain.size())));
}

void Flights::HopStations(const Flight& f, std::set<std::uint32_t>& out) const {
  const RelayState& r = f.relay;
  if (r.stage == Stage::Hop || r.stage == Stage::Check) {
    if (r.from != 0) out.insert(r.from);
    out.insert(r.down.begin(), r.down.end());
    out.insert(r.target);
    return;
  }
  if (r.stage == Stage::Walk) {
    // Found without the file so far, then the rest of the walk.
    std::vector<std::uint32_t> rest{r.target};
    rest.insert(rest.end(), r.down.begin(), r.down.end());
    // Bound: the chain is finite and free of loops (BuildParentMap).
    for (std::uint32_t node = r.node; node != 0;) {
      rest.push_back(node);
      const auto p = r.parents.find(node);
      node = p == r.parents.end() ? 0 : p->second;
    }
    ChainNeeds(rest, f.item.SendFn, out);
    return;
  }
  ChainNeeds(f.chain, f.item.SendFn, out);
}

std::set<std::uint32_t> Flights::RelaysInFlightNeed() const {
  std::set<std::uint32_t> needed;
  for (const auto& [serial, f] : flights_)
    if (f.step == Step::Relay && f.gone.empty()) HopStations(f, needed);
  return needed;
}

bool Flights::HopsNeed(std::uint32_t teskid) const {
  if (teskid == 0) return false;
  std::set<std::uint32_t> needed = RelaysInFlightNeed();
  // And relays in line for a place.
  for (const Planned& p : line_)
    if (!Flying(p.item.Serial)) ChainNeeds(p.chain, p.item.SendFn, needed);
  return needed.contains(teskid);
}

common::Clock::duration Flights::Begin(const Context& ctx, Flight& f) {
  f.step = f.first;
  f.started = false;
  f.retrying = false;
  f.readFailed = false;
  f.relay = RelayState{};
  if (f.step == Step::Relay) return common::Clock::duration::zero();
  if (f.step == Step::Order) {
    ctx.rollout->Move(f.item.ID, Phase::Ordered);
    return common::Clock::duration::zero();
  }
  // The watch starts now: its 72 hours count from here.
  f.since = ctx.clock->monotonic();
  f.started = true;
  ctx.rollout->Move(f.item.ID, Phase::Watching);
  return kWatchInterval;
}

bool Flights::Upgrading(std::uint32_t teskid) const {
  if (teskid == 0) return false;  // the station server
  // An order that is set aside for hops through its station before its
  // first call is no upgrade yet: those hops go first.
  for (const auto& [serial, f] : flights_)
    if (f.item.Type == "station" && f.item.TeskID == teskid &&
        (f.step == Step::Check || (f.step == Step::Order && f.attempted)))
      return true;
  return false;
}

bool Flights::InHop(std::uint32_t teskid) const {
  if (teskid == 0) return false;  // the station server sends any number
  for (const auto& [key, h] : hops_)
    if (key.first == teskid || h.from == teskid) return true;
  return false;
}

void Flights::WaitFor(const Context& ctx, common::Clock::duration d) { RunUntil(ctx, ctx.clock->monotonic() + d); }

void Flights::RunDueNow(const Context& ctx) {
  if (running_) return;
  // Only the entries queued before this call: one may come due again at
  // once (an order attempt refused after its call is made again without
  // a wait), and the loop must get back to its devices in between.
  const std::uint64_t before = seq_;
  // Bound: the entries queued before this call.
  while (!queue_.empty() && std::get<1>(*queue_.begin()) < before && RunDue(ctx)) {
  }
}

void Flights::RunUntil(const Context& ctx, common::Clock::steady_point until) {
  // An entry never waits through the loop; should one ever do, it waits
  // on the clock and runs nothing.
  if (running_) {
    ctx.clock->sleep_for(until - ctx.clock->monotonic());
    return;
  }
  // Bound: a wait until `until`.
  for (;;) {
    const auto now = ctx.clock->monotonic();
    if (now >= until) return;
    if (RunDue(ctx)) continue;
    // (Not in a pause: the paused entry, neither queued nor set aside, is
    // what they may wait for.)
    if (queue_.empty() && !blocked_.empty() && !pausing_) {
      // Every flight set aside, none to end the wait: not meant to happen
      // (what a flight waits for is another's entry); they look again in
      // a minute rather than never.
      ctx.log("every flight in flight ({{n}}) is set aside with none to end the wait: they look again in a minute",
              "n", blocked_.size());
      for (const auto& serial : blocked_) queue_.emplace(now + std::chrono::minutes(1), seq_++, serial);
      blocked_.clear();
      continue;
    }
    if (queue_.empty()) {
      ctx.clock->sleep_for(until - now);
      return;
    }
    ctx.clock->sleep_for(std::min(std::get<0>(*queue_.begin()), until) - now);
  }
}

int Flights::Urgency(const Flight& f) {
  // An order (a hop's or an upgrade's) starts a wait of minutes on the
  // site; a question leads to one; a check only learns whether a wait is
  // over, and a later one is more likely to find it so.
  if (!f.gone.empty()) return 0;
  if (f.step == Step::Order) return 0;
  if (f.step == Step::Check) return 2;
  switch (f.relay.stage) {
    case Stage::Hop: return 0;
    case Stage::Stage:
    case Stage::Walk: return 1;
    case Stage::Check: return 2;
  }
  return 2;
}

bool Flights::RunDue(const Context& ctx) {
  const auto now = ctx.clock->monotonic();
  if (queue_.empty() || std::get<0>(*queue_.begin()) > now) return false;
  // Of the entries due, the most urgent first, each kind in the order
  // they fell due: when the station server's calls are the limit, the
  // orders go out before the checks, which come later than their spacing
  // (never sooner).
  auto pick = queue_.begin();
  int best = 3;
  // Bound: the entries due now, at most one per flight.
  for (auto it = queue_.begin(); it != queue_.end() && std::get<0>(*it) <= now; ++it) {
    const auto f = flights_.find(std::get<2>(*it));
    const int u = f == flights_.end() ? 0 : Urgency(f->second);
    if (u < best) {
      best = u;
      pick = it;
      if (u == 0) break;
    }
  }
  const std::string serial = std::get<2>(*pick);
  // When the station server's calls are the limit (as many other call
  // sequences want it before this one's could end as may run at once), a
  // check that comes sooner than any of its package was ever seen done
  // gives way: it comes again then. With the calls free it goes out at
  // its spacing, so that a site whose waits grow shorter is still seen so.
  if (best == 2) {
    const auto f = flights_.find(serial);
    const std::optional<common::Clock::steady_point> ripe = Ripe(f->second);
    // The call sequences that want the station server meanwhile: the
    // entries due by then, and one in its pause (two at once only).
    int wanting = pausing_ ? 1 : 0;
    // Bound: the entries due within a call sequence, at most one per flight.
    for (auto it = queue_.begin(); it != queue_.end() && std::get<0>(*it) <= now + kCallSequence; ++it)
      wanting += it != pick;
    if (ripe && *ripe > now && wanting >= stationCalls_) {
      queue_.erase(pick);
      queue_.emplace(*ripe, seq_++, serial);
      ctx.rollout->Flight(f->second.pubId, f->second.item.ID, ctx.clock->now() + (*ripe - now));
      return true;
    }
  }
  queue_.erase(pick);
  Run(ctx, serial);
  return true;
}

void Flights::Run(const Context& ctx, const std::string& serial) {
  const auto it = flights_.find(serial);
  if (it == flights_.end()) return;
  Flight& f = it->second;
  // A hop this relay ordered is honoured until its receiver has been
  // asked: only then does a flight that is gone end.
  if (!f.gone.empty() && !(f.step == Step::Relay && f.relay.stage == Stage::Check)) {
    EndGone(ctx, serial);
    return;
  }
  // One set aside takes a place again before its step, or stays aside.
  if (!f.holds && !HasPlace(f)) {
    blocked_.insert(serial);
    return;
  }
  f.holds = true;
  Rollout::Aside aside(*ctx.rollout, f.pubId, f.item.ID);
  running_ = true;
  f.blocked = false;
  std::optional<common::Clock::duration> next;
  common::Error err;
  qlog::Catch(&err, [&] {
    switch (f.step) {
      case Step::Relay: next = RelayStep(ctx, f); break;
      case Step::Order: next = OrderStep(ctx, f); break;
      case Step::Check: next = CheckStep(ctx, f); break;
    }
  });
  running_ = false;
  // A hop set aside for a question on its way looks again once no
  // question is (not inside another entry's pause, whose own may be).
  if (waitingOnAsk_ && asking_.empty()) {
    waitingOnAsk_ = false;
    WakeAll(ctx);
  }
  if (err) {
    ctx.log("[ {{id}} ]设备[ {{sn}} ]升级出错", "id", f.item.ID, "sn", f.item.Serial, "error", err);
    ctx.rollout->Move(f.item.ID, Phase::Failed, err.message());
    ctx.rollout->Error(err.message());
    ReleaseHops(serial);
    WakeAll(ctx);  // relays that waited for its hop look again
    next.reset();
    f.blocked = false;
    // As the loop tries a failed device once more: the road again from
    // its first step (a relay or an order, or a watch from now).
    if (!f.again) {
      f.again = true;
      next = Begin(ctx, f);
    }
  }
  if (f.blocked) {
    f.holds = false;
    blocked_.insert(serial);
    StartLine(ctx);  // its place is free meanwhile
    return;
  }
  if (!next) {
    ctx.rollout->Landed(f.pubId, f.item.ID);
    landed_[serial] = detail_;
    flights_.erase(it);
    WakeAll(ctx);  // an upgrade that ended lets hops through its station
    StartLine(ctx);
    return;
  }
  queue_.emplace(ctx.clock->monotonic() + *next, seq_++, serial);
  ctx.rollout->Flight(f.pubId, f.item.ID, ctx.clock->now() + *next);
}

void Flights::EndGone(const Context& ctx, const std::string& serial) {
  const auto it = flights_.find(serial);
  const Flight& f = it->second;
  ctx.log("[ {{id}} ]device {{sn}} leaves its flight: {{why}}", "id", f.item.ID, "sn", f.item.Serial, "why", f.gone);
  {
    Rollout::Aside aside(*ctx.rollout, f.pubId, f.item.ID);
    ctx.rollout->Move(f.item.ID, Phase::Failed, f.gone);
  }
  ctx.rollout->Landed(f.pubId, f.item.ID);
  landed_[serial] = detail_;
  ReleaseHops(serial);
  blocked_.erase(serial);
  flights_.erase(it);
  WakeAll(ctx);
  StartLine(ctx);
}

void Flights::FoundAbsent(const Context& ctx, const HopKey& key) {
  const auto now = ctx.clock->monotonic();
  // Bound: the answers of the last minute.
  std::erase_if(absent_, [&](const auto& e) { return now - e.second >= kRelayRetry; });
  absent_[key] = now;
}

bool Flights::FoundAbsentLately(const Context& ctx, const HopKey& key) const {
  const auto it = absent_.find(key);
  return it != absent_.end() && ctx.clock->monotonic() - it->second < kRelayRetry;
}

void Flights::Delivered(const Context& ctx, const Flight& f) {
  reportStatus(ctx, f.item.Network, f.item.ID, 1);
  if (const auto it = reads_.find(f.item.Serial); it != reads_.end() && it->second.pubId == f.pubId)
    it->second.delivered = ctx.clock->monotonic();
}

void Flights::VersionsRead(std::int64_t pubId, const std::string& serial, const VersionResult& read,
                           common::Clock::steady_point at) {
  reads_[serial] = Read{pubId, at, read, std::nullopt};
}

std::optional<VersionResult> Flights::ReadAtDelivery(std::int64_t pubId, const std::string& serial,
                                                     common::Clock::steady_point now) {
  const auto it = reads_.find(serial);
  if (it == reads_.end()) return std::nullopt;
  std::optional<VersionResult> out;
  if (it->second.delivered && it->second.pubId == pubId && now - *it->second.delivered < kReadKept)
    out = it->second.read;
  reads_.erase(it);
  return out;
}

std::size_t Flights::Depth(const taskItem& item, const std::vector<std::uint32_t>& chain) {
  return chain.size() + (item.Type == "camera" ? 1 : 0);
}

std::size_t Flights::HopsAhead(const Flight& f) {
  const RelayState& r = f.relay;
  if (r.stage == Stage::Hop || r.stage == Stage::Check) return r.down.size() + 1;
  return f.chain.size();
}

std::uint32_t Flights::NextReceiver(const Flight& f) const {
  const RelayState& r = f.relay;
  if (r.stage != Stage::Stage) return r.down.empty() ? r.target : r.down.back();
  // Before its walk: the highest station of its chain below the lowest one
  // seen to hold the package.
  if (f.chain.empty()) return r.target;
  return f.chain[LowestHolder(f.chain, f.item.SendFn) - 1];
}

std::size_t Flights::Holds(std::uint32_t teskid) const {
  std::size_t n = 0;
  // Bound: the hops seen arriving at this one station.
  for (auto it = arrived_.lower_bound({teskid, std::string()}); it != arrived_.end() && it->first == teskid; ++it) ++n;
  return n;
}

void Flights::WakeAll(const Context& ctx) {
  // Orders and watches first, then relays, those with more hops still
  // ahead of them first: a station takes part in one hop at a time, and
  // the longest road through it should not wait behind a short one.
  // Of those with as many ahead, the one whose next receiver holds fewer
  // packages yet: a sender serves its children each in turn, so that each
  // can pass on what it holds while the sender passes it the rest.
  // (relay, hops ahead, packages its next receiver holds, serial).
  std::vector<std::tuple<bool, std::size_t, std::size_t, std::string>> woken;
  for (const auto& serial : blocked_) {
    const Flight& f = flights_.at(serial);
    const bool relay = f.step == Step::Relay;
    woken.emplace_back(relay, relay ? HopsAhead(f) : 0, relay ? Holds(NextReceiver(f)) : 0, serial);
  }
  std::stable_sort(woken.begin(), woken.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return !std::get<0>(a);
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
    return std::get<2>(a) < std::get<2>(b);
  });
  const auto now = ctx.clock->monotonic();
  for (const auto& w : woken) queue_.emplace(now, seq_++, std::get<3>(w));
  blocked_.clear();
}

void Flights::EndHop(const HopKey& key, bool arrived) {
  const auto h = hops_.find(key);
  if (h == hops_.end()) return;
  for (const auto& serial : h->second.joiners) {
    const auto j = flights_.find(serial);
    if (j != flights_.end() && j->second.relay.joined == Joined::Waiting)
      j->second.relay.joined = arrived ? Joined::Arrived : Joined::Failed;
  }
  hops_.erase(h);
}

void Flights::ReleaseHops(const std::string& serial) {
  std::vector<HopKey> owned;
  for (auto& [key, h] : hops_) {
    if (h.owner == serial) owned.push_back(key);
    std::erase(h.joiners, serial);
  }
  for (const auto& key : owned) EndHop(key, false);
}

std::optional<common::Clock::duration> Flights::RelayStep(const Context& ctx, Flight& f) {
  switch (f.relay.stage) {
    case Stage::Stage: return StageStep(ctx, f);
    case Stage::Walk: return WalkStep(ctx, f);
    case Stage::Hop: return HopStep(ctx, f);
    case Stage::Check: return CheckHopStep(ctx, f);
  }
  return std::nullopt;
}

common::Clock::duration Flights::SetAside(const Context& ctx, Flight& f) {
  // Time set aside counts against the relay's bound from its first step.
  RelayBound(ctx, f.relay.start, f.item.SendFn, f.relay.target);
  f.blocked = true;
  return common::Clock::duration::zero();
}

std::optional<common::Clock::duration> Flights::StageStep(const Context& ctx, Flight& f) {
  RelayState& r = f.relay;
  const std::string& fn = f.item.SendFn;
  if (!r.begun) {
    r.begun = true;
    r.target = f.item.Type == "camera" ? f.item.Parent : f.item.TeskID;
    r.start = ctx.clock->monotonic();
  }
  // A target that another relay's hop is filling (a camera's station) is
  // asked once that hop has ended.
  if (hops_.contains({r.target, fn})) return SetAside(ctx, f);
  ctx.rollout->Move(f.item.ID, Phase::Downloading);
  GetFile(ctx, f.item.Download, f.item.SendFn, f.item.PackageFn);
  ctx.rollout->Move(f.item.ID, Phase::Staged);
  const Asking asking(*this, {r.target, fn});
  if (TargetHolds(ctx, r.target, fn)) {
    Delivered(ctx, f);
    return std::nullopt;
  }
  arrived_.erase({r.target, fn});
  FoundAbsent(ctx, {r.target, fn});
  r.parents = BuildParentMap(ctx, r.target);
  r.parent = r.parents.at(r.target);
  r.count = HopCount(r.parents, r.target);
  r.stage = Stage::Walk;
  r.node = r.parent;
  return common::Clock::duration::zero();
}

std::optional<common::Clock::duration> Flights::WalkStep(const Context& ctx, Flight& f) {
  RelayState& r = f.relay;
  const std::string& fn = f.item.SendFn;
  if (r.node == 0) {  // the station server holds every package
    r.from = 0;
    r.stage = Stage::Hop;
    return common::Clock::duration::zero();
  }
  // A device that a hop is filling is asked once that hop has ended.
  if (hops_.contains({r.node, fn})) return SetAside(ctx, f);
  // One this agent saw the file arrive at holds it: not asked again (a
  // hop from it that is refused lets the next walk ask).
  if (arrived_.contains({r.node, fn})) {
    r.from = r.node;
    r.stage = Stage::Hop;
    return common::Clock::duration::zero();
  }
  // One another walk has just found without the file is not asked.
  const bool known = FoundAbsentLately(ctx, {r.node, fn});
  bool present = false;
  common::Error asked;
  if (!known) {
    const Asking asking(*this, {r.node, fn});
    qlog::Catch(&asked, [&] { present = AskHolder(ctx, r.node, fn); });
  }
  if (asked) return WalkFailed(ctx, f, asked);
  if (present) {
    r.from = r.node;
    r.stage = Stage::Hop;
    return common::Clock::duration::zero();
  }
  // Not there (any more): only a hop that arrives from now on counts.
  arrived_.erase({r.node, fn});
  if (!known) FoundAbsent(ctx, {r.node, fn});
  r.down.push_back(r.node);
  const auto p = r.parents.find(r.node);
  r.node = p == r.parents.end() ? 0 : p->second;
  return common::Clock::duration::zero();
}

std::optional<common::Clock::duration> Flights::HopStep(const Context& ctx, Flight& f) {
  RelayState& r = f.relay;
  const std::string& fn = f.item.SendFn;
  const std::uint32_t to = r.down.empty() ? r.target : r.down.back();
  // A hop set aside counts its bound from then on (not from its order).
  const auto aside = [&] {
    if (!r.wanted) r.wanted = ctx.clock->monotonic();
    return SetAside(ctx, f);
  };
  // Arrived meanwhile through another relay's hop (this one set aside, or
  // gone to another receiver first): it goes on from there.
  if (r.joined == Joined::Arrived || (r.joined == Joined::No && arrived_.contains({to, fn}))) {
    r.joined = Joined::No;
    return HopDone(ctx, f);
  }
  if (r.joined == Joined::Failed) {
    r.joined = Joined::No;
    return HopFailed(ctx, f, common::Errorf("the hop of file %s to device %d failed", fn, static_cast<int>(to)));
  }
  // The same hop ordered by another relay: this one goes on from there.
  if (const auto h = hops_.find({to, fn}); h != hops_.end()) {
    r.count.Show(ctx, r.from, to);
    h->second.joiners.push_back(f.item.Serial);
    r.joined = Joined::Waiting;
    return aside();
  }
  // (A question to the receiver already on its way, in the pause of
  // another call sequence, is answered first: its hop is ordered after.)
  if (asking_.contains({to, fn})) {
    waitingOnAsk_ = true;
    return aside();
  }
  if (Upgrading(r.from) || Upgrading(to) || InHop(r.from) || InHop(to)) return aside();
  if (common::Error e; r.wanted && (qlog::Catch(&e, [&] { RelayBound(ctx, *r.wanted, fn, to); }), e))
    return HopFailed(ctx, f, e);
  r.count.Show(ctx, r.from, to);
  // In flight from here: no other flight takes this hop or its stations
  // while the order goes out.
  hops_[{to, fn}] = HopInFlight{r.from, f.item.Serial, {}};
  const HopOrder order = OrderHopOnce(ctx, r.from, to, fn);
  if (order.err && !order.unknown) {
    EndHop({to, fn}, false);
    WakeAll(ctx);
    return HopFailed(ctx, f, order.err);
  }
  // An order of unknown outcome may be carried out all the same: the hop
  // stays in flight until its receiver has been asked.
  if (order.unknown)
    ctx.log("the hop order of file {{fn}} to device {{t}} may have gone out; its receiver is asked in 300 s", "fn",
            fn, "t", to, "error", order.err);
  r.unknown = order.err;
  r.checkFailed = false;
  r.ordered = ctx.clock->monotonic();
  r.stage = Stage::Check;
  return kHopCheck;
}

std::optional<common::Clock::duration> Flights::CheckHopStep(const Context& ctx, Flight& f) {
  RelayState& r = f.relay;
  const std::string& fn = f.item.SendFn;
  const std::uint32_t to = r.down.empty() ? r.target : r.down.back();
  if (r.unknown) {
    // An order of unknown outcome ends on an answer only.
    const auto [present, err] = CheckHop(ctx, to, fn);
    if (err && ctx.clock->monotonic() - r.ordered < kRelayLimit) return kHopCheck;
    if (!present) {
      const common::Error e = r.unknown;
      r.unknown = nullptr;
      EndHop({to, fn}, false);
      WakeAll(ctx);
      return HopFailed(ctx, f, e);
    }
    r.unknown = nullptr;
    HopLanded(ctx, to, fn, r.ordered);
    arrived_.insert({to, fn});
    absent_.erase({to, fn});
    EndHop({to, fn}, true);
    WakeAll(ctx);
    return HopDone(ctx, f);
  }
  const auto age = ctx.clock->monotonic() - r.ordered;
  // (A failed check was logged by StatFile and counts as not found.)
  const auto [present, checkErr] = CheckHop(ctx, to, fn);
  if (checkErr) r.checkFailed = true;
  if (present) {
    if (!r.checkFailed) Seen(hopSeen_, fn, age);
    HopLanded(ctx, to, fn, r.ordered);
    arrived_.insert({to, fn});
    absent_.erase({to, fn});
    EndHop({to, fn}, true);
    WakeAll(ctx);
    return HopDone(ctx, f);
  }
  if (common::Error e; qlog::Catch(&e, [&] { RelayBound(ctx, r.wanted.value_or(r.ordered), fn, to); }), e) {
    EndHop({to, fn}, false);
    WakeAll(ctx);
    return HopFailed(ctx, f, e);
  }
  return kHopCheck;
}

std::optional<common::Clock::duration> Flights::HopDone(const Context& ctx, Flight& f) {
  RelayState& r = f.relay;
  if (r.down.empty()) {  // the target holds the file
    Delivered(ctx, f);
    return std::nullopt;
  }
  r.from = r.down.back();
  r.down.pop_back();
  r.wanted.reset();
  r.stage = Stage::Hop;
  return common::Clock::duration::zero();
}

std::optional<common::Clock::duration> Flights::HopFailed(const Context& ctx, Flight& f, const common::Error& e) {
  // Its sender is asked again by the next walk.
  arrived_.erase({f.relay.from, f.item.SendFn});
  // The target's own hop fails the relay; a hop above it fails the walk.
  if (f.relay.down.empty()) qlog::Raise(e);
  return WalkFailed(ctx, f, e);
}

std::optional<common::Clock::duration> Flights::WalkFailed(const Context& ctx, Flight& f, const common::Error& e) {
  RelayState& r = f.relay;
  ctx.log("checkFiles", "error", e);
  RelayBound(ctx, r.start, f.item.SendFn, r.parent);
  r.stage = Stage::Walk;
  r.node = r.parent;
  r.down.clear();
  r.wanted.reset();
  return kRelayRetry;
}

std::optional<common::Clock::duration> Flights::OrderStep(const Context& ctx, Flight& f) {
  // The order's 72 hours count from its first step, time set aside
  // included.
  const auto now = ctx.clock->monotonic();
  if (!f.started) {
    f.since = now;
    f.started = true;
  }
  // No upgrade ordered for a station that a hop goes through, nor, before
  // its first call, for one that relays still need a hop through, for at
  // most the relay bound from when the cycle first left it for them.
  const bool needed = !f.attempted && now - f.heldSince.value_or(f.since) < kRelayLimit && HopsNeed(f.item.TeskID);
  if (f.item.Type == "station" && (InHop(f.item.TeskID) || needed)) {
    if (ctx.clock->monotonic() - f.since > kWatchLimit) {
      OrderRefused(ctx, f.item,
                   common::Errorf("hops through station %d held its upgrade for 72 hours",
                                  static_cast<int>(f.item.TeskID)));
      return std::nullopt;
    }
    f.blocked = true;
    return common::Clock::duration::zero();
  }
  const DeviceIdentity dev = Identity(f.item);
  qlog::Assert(dev.Type == "camera" || dev.Type == "station", "no upgrade order for a device of kind '%s'", dev.Type);
  // From its first attempt on the station counts as upgrading (no hop
  // through it starts, even in this attempt's pause), and what it held is
  // no longer known: an order whose outcome is unknown may have started
  // the upgrade, and a relay below it must not count on it as a sender,
  // nor let the stations above it be ordered, before asking it again.
  f.attempted = true;
  std::erase_if(arrived_, [&](const HopKey& k) { return k.first == f.item.TeskID; });
  bool ordered = false;
  const common::Error refusal = OrderOnce(ctx, dev, f.item.Module, f.item.SendFn, ordered);
  if (!refusal) {
    OrderAccepted(ctx, f.item);
    f.step = Step::Check;
    f.since = ctx.clock->monotonic();
    f.readFailed = false;
    ctx.rollout->Move(f.item.ID, Phase::Watching);
    return kWatchInterval;
  }
  if (ctx.clock->monotonic() - f.since > kWatchLimit) {
    OrderRefused(ctx, f.item, refusal);
    return std::nullopt;
  }
  return OrderRetryWait(ordered);
}

std::optional<common::Clock::duration> Flights::CheckStep(const Context& ctx, Flight& f) {
  std::optional<common::Clock::duration> retry;
  bool complete = false;
  const auto age = ctx.clock->monotonic() - f.since;
  qlog::Catch(nullptr, [&] {
    if (!f.retrying) ctx.debug("正在检查{{sn}}是否升级完成...", "sn", f.item.Serial);
    f.retrying = false;
    VersionResult r = GetVersion(ctx, f.item.Serial, f.item.Module);
    if (r.err) {
      VersionReadFailed(ctx, f.item.Serial, f.item.Module, r.err, f.since + kWatchLimit);
      f.readFailed = true;
      f.retrying = true;
      retry = kVersionRetry;
      return;
    }
    complete = Completed(ctx, f.item, r.versions);
  });
  if (retry) return retry;
  if (complete) {
    // (A watch taken up at status 3 does not know when its order went out.)
    if (f.attempted && !f.readFailed) Seen(upgradeSeen_, f.item.SendFn, age);
    return std::nullopt;
  }
  if (ctx.clock->monotonic() - f.since > kWatchLimit) {
    WatchExpired(ctx, f.item);
    return std::nullopt;
  }
  return kWatchInterval;
}

std::optional<common::Clock::steady_point> Flights::Ripe(const Flight& f) const {
  const auto ripe = [&](const std::map<std::string, common::Clock::duration>& seen,
                        common::Clock::steady_point from) -> std::optional<common::Clock::steady_point> {
    const auto s = seen.find(f.item.SendFn);
    if (s == seen.end()) return std::nullopt;
    return from + std::min<common::Clock::duration>(s->second, kGiveWayMost);
  };
  if (f.step == Step::Relay && f.relay.stage == Stage::Check && !f.relay.unknown)
    return ripe(hopSeen_, f.relay.ordered);
  if (f.step == Step::Check && f.attempted && !f.retrying) return ripe(upgradeSeen_, f.since);
  return std::nullopt;
}

void Flights::Seen(std::map<std::string, common::Clock::duration>& seen, const std::string& fn,
                   common::Clock::duration age) {
  const auto [s, fresh] = seen.emplace(fn, age);
  if (!fresh) s->second = std::min(s->second, age);
}

void LoopWait(const Context& ctx, common::Clock::duration d) {
  if (ctx.flights) {
    ctx.flights->WaitFor(ctx, d);
  } else {
    ctx.clock->sleep_for(d);
  }
}

}  // namespace agent
