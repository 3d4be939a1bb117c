/*
 * Carries one upgrade task for a device one stage further, chosen by the status number the task
 * arrives with. Status 0 fetches the package and hands it on, 2 orders the upgrade and then
 * watches for the new version, and 3 goes straight to watching. Each stage posts its outcome to
 * the hub and moves the task's phase in ctx.rollout, the state shared by these functions. Ordering
 * and watching block the calling thread, for up to about 72 hours each. Errors travel as raised
 * failures until a qlog::Catch turns them into a value or a retry.
 */
#include "road/task_item.h"

#include "peers/hub_access.h"
#include "peers/service_client.h"
#include "qlog/failure.h"
#include "road/device_record.h"
#include "road/relay.h"
#include "road/staging.h"

namespace agent {

namespace {

using std::chrono::seconds;

}  // namespace

// Raises if the hub does not take the post, so the lines after it, and those after a call to it,
// run only for a delivered report.
void reportStatus(const Context& ctx, const std::string& network, std::int64_t id, int status) {
  const std::string code = orlinAccess(ctx);
  qlog::Assert(orlinPost(ctx, "/api/pub/fw",
                         {{"t", {code}},
                          {"ident", {ctx.cfg.kesa.ORLIN.Ident}},
                          {"network", {network}},
                          {"device_id", {std::to_string(id)}},
                          {"status", {std::to_string(status)}}},
                         nullptr));
  // An outcome counts once per device and task: a device on target is
  // reported again every cycle, and the hub holds its 4 already.
  const std::int64_t before = ctx.rollout->Reported(id, status);
  // With 4 already recorded, another 4 adds nothing, while a 4 after a 5 is counted as a success.
  if ((status == 4 || status == 5) && before != status) ctx.metrics->Upgrade(status == 4);
  if (status == 1) ctx.rollout->Move(id, Phase::Delivered);
}

// The hub is told first: if that post raises, the phase is not set to Done and the caller's next
// check tries again.
void reportSuccess(const Context& ctx, const Versions& versions, const taskItem& item) {
  reportStatus(ctx, item.Network, item.ID, 4);
  ctx.rollout->Move(item.ID, Phase::Done);
  ctx.debug("[{{id}}][ {{sn}} ]完成升级", "id", item.ID, "sn", item.Serial);
  if (item.Type != "station") return;
  const auto key = ModeKeys().find(item.Module);
  const auto v = versions.find(item.Module);
  std::map<std::string, std::string> props{{key == ModeKeys().end() ? "" : key->second, v == versions.end() ? "" : v->second}};
  if (item.Module == "app") {
    // Completed passes only values equal to the target here, so whichever entry is written last
    // gives the same appVer.
    for (const auto& [name, value] : versions)
      if (!value.empty()) props["appVer"] = value;
  }
  // The handler returns an empty error, so a failed version write is logged and goes no further;
  // the task is already Done by then.
  qlog::Catch([&](common::Error e) {
    if (e) ctx.log("设置设备[ {{sn}} ]的[ {{mod}} ]固件版本失败:", "sn", item.Serial, "mod", item.Module, "error", e);
    return common::Error();
  }, [&] { qlog::Assert(setVersion(*ctx.db, item.TeskID, props)); });
}

DeviceIdentity Identity(const taskItem& item) {
  return DeviceIdentity{item.TeskID, item.Type, item.Serial, item.Parent, ""};
}

// Returns an empty error once an order is accepted, otherwise the last refusal. The limit is
// tested only after a refused attempt, so at least one order is tried. A kind other than camera or
// station raises at once instead of being retried.
common::Error UpgradeDevice(const Context& ctx, const DeviceIdentity& dev, const std::string& module,
                            const std::string& file) {
  qlog::Assert(dev.Type == "camera" || dev.Type == "station", "no upgrade order for a device of kind '%s'", dev.Type);
  const auto first = ctx.clock->monotonic();
  // Bound: an attempt at least every 10 seconds, until one is accepted or
  // 72 hours have passed since the first.
  for (;;) {
    bool ordered = false;
    const common::Error refusal = OrderOnce(ctx, dev, module, file, ordered);
    if (!refusal) return nullptr;
    if (ctx.clock->monotonic() - first > kWatchLimit) return refusal;
    if (const auto wait = OrderRetryWait(ordered); wait > wait.zero()) ctx.clock->sleep_for(wait);
  }
}

common::Error OrderOnce(const Context& ctx, const DeviceIdentity& dev, const std::string& module,
                        const std::string& file, bool& ordered) {
  const std::string path = dev.Type == "camera" ? "/api/telop/upgrade/camera" : "/api/telop/upgrade/station";
  common::Error refusal;
  ordered = false;
  qlog::Catch([&](common::Error e) {
    refusal = e;
    return e;  // a failed attempt is logged here
  }, [&] {
    const std::string token = kesaLogin(ctx);
    // Set between login and order, so the caller can tell a failed login (false, wait 10 seconds)
    // from a refused order (true, no added wait).
    ordered = true;
    qlog::Assert(kesaGet(ctx, path,
                         {{"t", {token}}, {"teskid", {std::to_string(dev.TeskID)}}, {"module", {module}}, {"file", {file}}},
                         nullptr));
  });
  return refusal;
}

common::Clock::duration OrderRetryWait(bool ordered) {
  // The order itself is paced; a login that fails at once waits as long,
  // so that a station server that is down is not asked in a tight loop.
  return ordered ? common::Clock::duration::zero() : common::Clock::duration(seconds(10));
}

void OrderAccepted(const Context& ctx, const taskItem& item) {
  ctx.debug("[ {{sn}} ]已下发升级指令", "sn", item.Serial);
  reportStatus(ctx, item.Network, item.ID, 3);
}

// The report precedes the move, so a failed post leaves the phase short of Failed and its error
// reaches handleTaskItem.
void OrderRefused(const Context& ctx, const taskItem& item, const common::Error& refusal) {
  reportStatus(ctx, item.Network, item.ID, 5);
  ctx.log("[ {{id}} ]超过72小时,设备[ {{sn}} ]未接受升级指令,升级失败", "id", item.ID, "sn", item.Serial, "error", refusal);
  ctx.rollout->Move(item.ID, Phase::Failed, "upgrade order refused for 72 hours: " + refusal.message());
}

std::pair<DeviceIdentity, Versions> MustGetVersion(const Context& ctx, const std::string& serial,
                                                   const std::string& module, common::Clock::steady_point deadline) {
  // Bound: a try a minute until the deadline.
  for (;;) {
    VersionResult r = GetVersion(ctx, serial, module);
    if (!r.err) return {r.dev, r.versions};
    // Returns while the deadline is ahead and raises once it has passed, which is the only way out
    // of this loop without a version.
    VersionReadFailed(ctx, serial, module, r.err, deadline);
    ctx.clock->sleep_for(kVersionRetry);
  }
}

void VersionReadFailed(const Context& ctx, const std::string& serial, const std::string& module,
                       const common::Error& err, common::Clock::steady_point deadline) {
  if (ctx.clock->monotonic() > deadline) qlog::Raise(err);
  ctx.log("获取设备[ {{sn}} ]的[ {{mod}} ]固件版本失败,error: {{err}}\n即将重试...", "sn", serial, "mod", module, "err",
          err.message());
}

// For "app", one module off target is enough to fail: with target 2.1 and versions a=2.1, b=2.0,
// the loop stops at b, "app" is never set, and the lookup below yields an empty string that
// differs from 2.1. For another module, a missing entry is likewise compared as empty.
bool Completed(const Context& ctx, const taskItem& item, const Versions& versions) {
  Versions compare;
  if (item.Module == "app") {
    bool all = true;
    for (const auto& [name, value] : versions) {  // ascending by name
      if (value != item.NewVer) {
        all = false;
        break;
      }
      compare[name] = value;
    }
    if (all) compare["app"] = item.NewVer;
  } else {
    const auto it = versions.find(item.Module);
    compare[item.Module] = it == versions.end() ? "" : it->second;
  }
  if (compare[item.Module] != item.NewVer) return false;
  reportSuccess(ctx, compare, item);
  return true;
}

void WatchExpired(const Context& ctx, const taskItem& item) {
  reportStatus(ctx, item.Network, item.ID, 5);
  ctx.log("[ {{id}} ]超过72小时,设备[ {{sn}} ]升级失败", "id", item.ID, "sn", item.Serial);
  ctx.rollout->Move(item.ID, Phase::Failed, "not on the target version within 72 hours");
}

// The 72 hours run from this call, so a task picked up again with status 3 gets a full new period.
void checkUpgradeComplate(const Context& ctx, const taskItem& item) {
  const auto start = ctx.clock->monotonic();
  ctx.rollout->Move(item.ID, Phase::Watching);
  // Bound: a check every 120 seconds until completion or 72 hours; the
  // version reads of a check stop at the same deadline.
  for (;;) {
    ctx.clock->sleep_for(kWatchInterval);
    bool complete = false;
    // A failed read or a failed success report ends only this check: complete stays false and the
    // loop decides whether to go on. A read that raises past the deadline therefore leads to the
    // break below.
    qlog::Catch(nullptr, [&] {
      ctx.debug("正在检查{{sn}}是否升级完成...", "sn", item.Serial);
      const auto [dev, versions] = MustGetVersion(ctx, item.Serial, item.Module, start + kWatchLimit);
      complete = Completed(ctx, item, versions);
    });
    if (complete) return;
    if (ctx.clock->monotonic() - start > kWatchLimit) break;
  }
  WatchExpired(ctx, item);
}

// Returns the error that stopped the stage, or an empty one. A refused order or an expired watch
// that was reported to the hub is a handled outcome and returns no error.
common::Error handleTaskItem(const Context& ctx, const taskItem& item) {
  common::Error err;
  ctx.rollout->Work(item.ID);
  qlog::Catch(&err, [&] {
    switch (item.Status) {
      case 0: {
        ctx.rollout->Move(item.ID, Phase::Downloading);
        GetFile(ctx, item.Download, item.SendFn, item.PackageFn);
        ctx.rollout->Move(item.ID, Phase::Staged);
        // A camera's package is sent to its parent, while other kinds receive it under their own
        // TeskID.
        sendFile(ctx, item.Type == "camera" ? item.Parent : item.TeskID, item.SendFn);
        reportStatus(ctx, item.Network, item.ID, 1);
        break;
      }
      case 2:
        ctx.rollout->Move(item.ID, Phase::Ordered);
        if (const common::Error refusal = UpgradeDevice(ctx, Identity(item), item.Module, item.SendFn)) {
          OrderRefused(ctx, item, refusal);
          break;
        }
        // If reporting status 3 raises, the watch is not started in this call, although the order
        // was accepted.
        OrderAccepted(ctx, item);
        checkUpgradeComplate(ctx, item);
        break;
      case 3:
        checkUpgradeComplate(ctx, item);
        break;
      default:
        break;
    }
  });
  return err;
}

}  // namespace agent
