#include "road/flights.h"

#include "qlog/failure.h"
#include "road/staging.h"
#include "road/versions.h"

#include <algorithm>
#include <utility>

namespace agent {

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
  RunUntil(ctx, ctx.clock->monotonic() + d, std::nullopt);
  running_ = wasRunning;
  pausing_ = false;
}

Flights::Flight Flights::NewFlight(std::int64_t pubId, const taskItem& item, Step step) {
  Flight f;
  f.pubId = pubId;
  f.item = item;
  f.step = step;
  return f;
}

void Flights::Relay(const Context& ctx, std::int64_t pubId, const taskItem& item) {
  Start(ctx, NewFlight(pubId, item, Step::Relay));
}

void Flights::Order(const Context& ctx, std::int64_t pubId, const taskItem& item) {
  Start(ctx, NewFlight(pubId, item, Step::Order));
}

void Flights::Watch(const Context& ctx, std::int64_t pubId, const taskItem& item) {
  Start(ctx, NewFlight(pubId, item, Step::Check));
}

void Flights::Start(const Context& ctx, Flight flight) {
  // A device listed twice in a task is in flight once.
  if (flights_.contains(flight.item.Serial)) return;
  const Room room = flight.step == Step::Relay ? Room::Relay : Room::Device;
  if (!HasRoom(room)) RunUntil(ctx, {}, room);
  const std::string serial = flight.item.Serial;
  const std::int64_t pubId = flight.pubId, id = flight.item.ID;
  flight.first = flight.step;
  const auto first = Begin(ctx, flight);
  flights_.insert_or_assign(serial, std::move(flight));
  queue_.emplace(ctx.clock->monotonic() + first, seq_++, serial);
  ctx.rollout->Flight(pubId, id, ctx.clock->now() + first);
}

bool Flights::HasRoom(Room room) const {
  if (flights_.size() >= limit_) return false;
  if (room == Room::Device) return true;
  std::size_t relaying = 0;
  for (const auto& [serial, f] : flights_) relaying += f.step == Step::Relay;
  return relaying < relays_;
}

common::Clock::duration Flights::Begin(const Context& ctx, Flight& f) {
  f.step = f.first;
  f.started = false;
  f.retrying = false;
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
  for (const auto& [serial, f] : flights_)
    if (f.step != Step::Relay && f.item.Type == "station" && f.item.TeskID == teskid) return true;
  return false;
}

bool Flights::InHop(std::uint32_t teskid) const {
  if (teskid == 0) return false;  // the station server sends any number
  for (const auto& [key, h] : hops_)
    if (key.first == teskid || h.from == teskid) return true;
  return false;
}

void Flights::WaitFor(const Context& ctx, common::Clock::duration d) {
  RunUntil(ctx, ctx.clock->monotonic() + d, std::nullopt);
}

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

void Flights::RunUntil(const Context& ctx, common::Clock::steady_point until, std::optional<Room> room) {
  // An entry never waits through the loop; should one ever do, it waits
  // on the clock and runs nothing.
  if (running_) {
    if (!room) ctx.clock->sleep_for(until - ctx.clock->monotonic());
    return;
  }
  // Bound: a wait until `until`, or (for room) until one of the flights,
  // each bounded by its 72 hours, has ended.
  for (;;) {
    if (room && HasRoom(*room)) return;
    const auto now = ctx.clock->monotonic();
    if (!room && now >= until) return;
    if (RunDue(ctx)) continue;
    if (queue_.empty() && !blocked_.empty()) {
      // Every flight set aside, none to end the wait: not meant to happen
      // (what a flight waits for is another's entry); they look again in
      // a minute rather than never.
      for (const auto& serial : blocked_) queue_.emplace(now + std::chrono::minutes(1), seq_++, serial);
      blocked_.clear();
      continue;
    }
    if (queue_.empty()) {
      if (!room) ctx.clock->sleep_for(until - now);
      return;
    }
    const auto next = std::get<0>(*queue_.begin());
    ctx.clock->sleep_for((room ? next : std::min(next, until)) - now);
  }
}

bool Flights::RunDue(const Context& ctx) {
  if (queue_.empty() || std::get<0>(*queue_.begin()) > ctx.clock->monotonic()) return false;
  const std::string serial = std::get<2>(*queue_.begin());
  queue_.erase(queue_.begin());
  Run(ctx, serial);
  return true;
}

void Flights::Run(const Context& ctx, const std::string& serial) {
  const auto it = flights_.find(serial);
  if (it == flights_.end()) return;
  Flight& f = it->second;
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
    blocked_.insert(serial);
    return;
  }
  if (!next) {
    ctx.rollout->Landed(f.pubId, f.item.ID);
    landed_.insert(serial);
    flights_.erase(it);
    WakeAll(ctx);  // an upgrade that ended lets hops through its station
    return;
  }
  queue_.emplace(ctx.clock->monotonic() + *next, seq_++, serial);
  ctx.rollout->Flight(f.pubId, f.item.ID, ctx.clock->now() + *next);
}

void Flights::WakeAll(const Context& ctx) {
  const auto now = ctx.clock->monotonic();
  for (const auto& serial : blocked_) queue_.emplace(now, seq_++, serial);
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
  RelayState& r = f.relay;
  const std::string& fn = f.item.SendFn;
  const auto now = common::Clock::duration::zero();  // the next step at once
  switch (r.stage) {
    case Stage::Stage: {
      r.target = f.item.Type == "camera" ? f.item.Parent : f.item.TeskID;
      // A target that another relay's hop is filling (a camera's station)
      // is asked once that hop has ended.
      if (hops_.contains({r.target, fn})) {
        f.blocked = true;
        return now;
      }
      ctx.rollout->Move(f.item.ID, Phase::Downloading);
      GetFile(ctx, f.item.Download, f.item.SendFn, f.item.PackageFn);
      ctx.rollout->Move(f.item.ID, Phase::Staged);
      const Asking asking(*this, {r.target, fn});
      if (TargetHolds(ctx, r.target, fn)) {
        reportStatus(ctx, f.item.Network, f.item.ID, 1);
        return std::nullopt;
      }
      r.parents = BuildParentMap(ctx, r.target);
      r.parent = r.parents.at(r.target);
      r.count = HopCount(r.parents, r.target);
      r.start = ctx.clock->monotonic();
      r.stage = Stage::Walk;
      r.node = r.parent;
      return now;
    }
    case Stage::Walk: {
      if (r.node == 0) {  // the station server holds every package
        r.from = 0;
        r.stage = Stage::Hop;
        return now;
      }
      // A device that a hop is filling is asked once that hop has ended.
      if (hops_.contains({r.node, fn})) {
        f.blocked = true;
        return now;
      }
      bool present = false;
      common::Error asked;
      {
        const Asking asking(*this, {r.node, fn});
        qlog::Catch(&asked, [&] { present = AskHolder(ctx, r.node, fn); });
      }
      if (asked) return WalkFailed(ctx, f, asked);
      if (present) {
        r.from = r.node;
        r.stage = Stage::Hop;
        return now;
      }
      r.down.push_back(r.node);
      const auto p = r.parents.find(r.node);
      r.node = p == r.parents.end() ? 0 : p->second;
      return now;
    }
    case Stage::Hop: {
      const std::uint32_t to = r.down.empty() ? r.target : r.down.back();
      if (r.joined == Joined::Arrived) {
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
        f.blocked = true;
        return now;
      }
      // (A question to the receiver already on its way, in the pause of
      // another call sequence, is answered first: its hop is ordered after.)
      if (asking_.contains({to, fn})) {
        waitingOnAsk_ = true;
        f.blocked = true;
        return now;
      }
      if (Upgrading(r.from) || Upgrading(to) || InHop(r.from) || InHop(to)) {
        f.blocked = true;
        return now;
      }
      r.count.Show(ctx, r.from, to);
      // In flight from here: no other flight takes this hop or its
      // stations while the order goes out.
      hops_[{to, fn}] = HopInFlight{r.from, f.item.Serial, {}};
      if (common::Error e; qlog::Catch(&e, [&] { OrderHop(ctx, r.from, to, fn); }), e) {
        EndHop({to, fn}, false);
        WakeAll(ctx);
        return HopFailed(ctx, f, e);
      }
      r.ordered = ctx.clock->monotonic();
      r.stage = Stage::Check;
      return kHopCheck;
    }
    case Stage::Check: {
      const std::uint32_t to = r.down.empty() ? r.target : r.down.back();
      if (HopArrived(ctx, to, fn)) {
        HopLanded(ctx, to, fn, r.ordered);
        EndHop({to, fn}, true);
        WakeAll(ctx);
        return HopDone(ctx, f);
      }
      if (common::Error e; qlog::Catch(&e, [&] { RelayBound(ctx, r.ordered, fn, to); }), e) {
        EndHop({to, fn}, false);
        WakeAll(ctx);
        return HopFailed(ctx, f, e);
      }
      return kHopCheck;
    }
  }
  return std::nullopt;
}

std::optional<common::Clock::duration> Flights::HopDone(const Context& ctx, Flight& f) {
  RelayState& r = f.relay;
  if (r.down.empty()) {  // the target holds the file
    reportStatus(ctx, f.item.Network, f.item.ID, 1);
    return std::nullopt;
  }
  r.from = r.down.back();
  r.down.pop_back();
  r.stage = Stage::Hop;
  return common::Clock::duration::zero();
}

std::optional<common::Clock::duration> Flights::HopFailed(const Context& ctx, Flight& f, const common::Error& e) {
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
  return kRelayRetry;
}

std::optional<common::Clock::duration> Flights::OrderStep(const Context& ctx, Flight& f) {
  // No upgrade ordered for a station that a hop goes through.
  if (f.item.Type == "station" && InHop(f.item.TeskID)) {
    f.blocked = true;
    return common::Clock::duration::zero();
  }
  const DeviceIdentity dev = Identity(f.item);
  qlog::Assert(dev.Type == "camera" || dev.Type == "station", "no upgrade order for a device of kind '%s'", dev.Type);
  // The order's 72 hours count from its first attempt.
  if (!f.started) {
    f.since = ctx.clock->monotonic();
    f.started = true;
  }
  bool ordered = false;
  const common::Error refusal = OrderOnce(ctx, dev, f.item.Module, f.item.SendFn, ordered);
  if (!refusal) {
    OrderAccepted(ctx, f.item);
    f.step = Step::Check;
    f.since = ctx.clock->monotonic();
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
  qlog::Catch(nullptr, [&] {
    if (!f.retrying) ctx.debug("正在检查{{sn}}是否升级完成...", "sn", f.item.Serial);
    f.retrying = false;
    VersionResult r = GetVersion(ctx, f.item.Serial, f.item.Module);
    if (r.err) {
      VersionReadFailed(ctx, f.item.Serial, f.item.Module, r.err, f.since + kWatchLimit);
      f.retrying = true;
      retry = kVersionRetry;
      return;
    }
    complete = Completed(ctx, f.item, r.versions);
  });
  if (retry) return retry;
  if (complete) return std::nullopt;
  if (ctx.clock->monotonic() - f.since > kWatchLimit) {
    WatchExpired(ctx, f.item);
    return std::nullopt;
  }
  return kWatchInterval;
}

void LoopWait(const Context& ctx, common::Clock::duration d) {
  if (ctx.flights) {
    ctx.flights->WaitFor(ctx, d);
  } else {
    ctx.clock->sleep_for(d);
  }
}

}  // namespace agent
