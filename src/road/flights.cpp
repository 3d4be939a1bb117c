#include "road/flights.h"

#include "qlog/failure.h"
#include "road/versions.h"

#include <algorithm>
#include <utility>

namespace agent {

Flights::Flights(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

void Flights::Order(const Context& ctx, std::int64_t pubId, const taskItem& item) {
  Start(ctx, Flight{pubId, item, Step::Order});
}

void Flights::Watch(const Context& ctx, std::int64_t pubId, const taskItem& item) {
  Start(ctx, Flight{pubId, item, Step::Check});
}

void Flights::Start(const Context& ctx, Flight flight) {
  // A device listed twice in a task is in flight once.
  if (flights_.contains(flight.item.Serial)) return;
  if (flights_.size() >= limit_) RunUntil(ctx, {}, true);
  const std::string serial = flight.item.Serial;
  const std::int64_t pubId = flight.pubId, id = flight.item.ID;
  flight.first = flight.step;
  const auto first = Begin(ctx, flight);
  flights_.insert_or_assign(serial, std::move(flight));
  queue_.emplace(ctx.clock->monotonic() + first, seq_++, serial);
  ctx.rollout->Flight(pubId, id, ctx.clock->now() + first);
}

common::Clock::duration Flights::Begin(const Context& ctx, Flight& f) {
  f.step = f.first;
  f.started = false;
  f.retrying = false;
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
    if (f.item.Type == "station" && f.item.TeskID == teskid) return true;
  return false;
}

void Flights::ClearForHop(const Context& ctx, std::uint32_t from, std::uint32_t to) {
  if (running_) return;
  // Bound: each flight ends within its 72 hours (and its order's).
  while (Upgrading(from) || Upgrading(to)) {
    if (queue_.empty()) return;
    const auto now = ctx.clock->monotonic();
    const auto next = std::get<0>(*queue_.begin());
    if (next > now) ctx.clock->sleep_for(next - now);
    RunDue(ctx);
  }
}

void Flights::WaitFor(const Context& ctx, common::Clock::duration d) {
  RunUntil(ctx, ctx.clock->monotonic() + d, false);
}

void Flights::RunUntil(const Context& ctx, common::Clock::steady_point until, bool untilRoom) {
  // An entry never waits through the loop; should one ever do, it waits
  // on the clock and runs nothing.
  if (running_) {
    if (!untilRoom) ctx.clock->sleep_for(until - ctx.clock->monotonic());
    return;
  }
  // Bound: a wait until `until`, or (for room) until one of the flights,
  // each bounded by its 72 hours, has ended.
  for (;;) {
    if (untilRoom && flights_.size() < limit_) return;
    const auto now = ctx.clock->monotonic();
    if (!untilRoom && now >= until) return;
    if (RunDue(ctx)) continue;
    if (queue_.empty()) {
      if (!untilRoom) ctx.clock->sleep_for(until - now);
      return;
    }
    const auto next = std::get<0>(*queue_.begin());
    ctx.clock->sleep_for((untilRoom ? next : std::min(next, until)) - now);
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
  std::optional<common::Clock::duration> next;
  common::Error err;
  qlog::Catch(&err, [&] { next = f.step == Step::Order ? OrderStep(ctx, f) : CheckStep(ctx, f); });
  running_ = false;
  if (err) {
    ctx.log("[ {{id}} ]设备[ {{sn}} ]升级出错", "id", f.item.ID, "sn", f.item.Serial, "error", err);
    ctx.rollout->Move(f.item.ID, Phase::Failed, err.message());
    ctx.rollout->Error(err.message());
    next.reset();
    // As the loop tries a failed device once more: the road again from
    // its first step (an order, or a watch from now).
    if (!f.again) {
      f.again = true;
      next = Begin(ctx, f);
    }
  }
  if (!next) {
    ctx.rollout->Landed(f.pubId, f.item.ID);
    flights_.erase(it);
    return;
  }
  queue_.emplace(ctx.clock->monotonic() + *next, seq_++, serial);
  ctx.rollout->Flight(f.pubId, f.item.ID, ctx.clock->now() + *next);
}

std::optional<common::Clock::duration> Flights::OrderStep(const Context& ctx, Flight& f) {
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
