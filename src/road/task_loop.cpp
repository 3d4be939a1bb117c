#include "road/task_loop.h"

#include "common/memory.h"
#include "dbhelpers/record.h"
#include "peers/device_lookup.h"
#include "peers/hub_access.h"
#include "peers/service_client.h"
#include "qlog/failure.h"
#include "road/device_record.h"
#include "road/flights.h"
#include "road/staging.h"
#include "road/task_item.h"
#include "road/versions.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <set>

namespace agent {

namespace {

// How long a failing task is tried again before the next task goes first.
constexpr std::chrono::minutes kTaskYield{10};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

}  // namespace

std::vector<task> DecodeTaskList(const Json& d) {
  std::vector<task> tasks;
  ReadList(d, [&](const Json& e) {
    task t;
    ReadObject(e,
               {{"hw_type", [&](const Json& v) { ReadString(v, t.Type, "hw_type"); }},
                {"network", [&](const Json& v) { ReadString(v, t.Network, "network"); }},
                {"pub_id", [&](const Json& v) { ReadInt(v, t.PubID, "pub_id"); }}},
               "task");
    tasks.push_back(std::move(t));
  }, "tasks");
  return tasks;
}

std::vector<taskDetail> DecodeTaskDetails(const std::string& data) {
  auto text = [](std::string_view raw, std::string& out, std::string_view field) {
    ReadString(ParseFirst(std::string(raw)), out, field);
  };
  std::vector<taskDetail> details;
  ReadRawList(data, [&](std::string_view e) {
    taskDetail td;
    ReadRawObject(e,
                  {{"device", [&](std::string_view list) {
                      // The site's whole device list: read element by element,
                      // never held as one document.
                      td.UpdDevices.clear();
                      td.UpdDevices.reserve(RawListSize(list));
                      ReadRawList(list, [&](std::string_view dev) {
                        updDevice u;
                        ReadObject(ParseFirst(std::string(dev)),
                                   {{"id", [&](const Json& v) { ReadInt(v, u.ID, "id"); }},
                                    {"serial", [&](const Json& v) { ReadString(v, u.Serial, "serial"); }},
                                    {"status", [&](const Json& v) { ReadInt(v, u.Status, "status"); }}},
                                   "device");
                        td.UpdDevices.push_back(std::move(u));
                      }, "device");
                    }},
                   {"download", [&](std::string_view v) { text(v, td.Download, "download"); }},
                   {"network", [&](std::string_view v) { text(v, td.Network, "network"); }},
                   {"prod", [&](std::string_view v) { text(v, td.Prod, "prod"); }}},
                  "taskDetail");
    details.push_back(std::move(td));
  }, "taskDetail");
  return details;
}

std::vector<task> getTaskList(const Context& ctx) {
  const std::string code = orlinAccess(ctx);
  std::vector<task> tasks;
  qlog::Assert(orlinGet(ctx, "/api/pub/fw", {{"t", {code}}, {"ident", {ctx.cfg.kesa.ORLIN.Ident}}},
                        [&](const Json& d) { tasks = DecodeTaskList(d); }));
  return tasks;
}

std::pair<taskDetail, common::Error> getTaskDetail(const Context& ctx, const std::string& network, std::int64_t pubID) {
  std::vector<taskDetail> details;
  common::Error err;
  qlog::Catch(&err, [&] {
    const std::string code = orlinAccess(ctx);
    qlog::Assert(orlinGetRaw(ctx, "/api/pub/fw",
                          {{"t", {code}},
                           {"ident", {ctx.cfg.kesa.ORLIN.Ident}},
                           {"network", {network}},
                           {"pub_id", {std::to_string(pubID)}}},
                          [&](std::string d) { details = DecodeTaskDetails(d); }));
  });
  if (err) return {taskDetail{}, err};
  return {details.empty() ? taskDetail{} : std::move(details.front()), nullptr};
}

namespace {

// The package a task detail names, as the devices' roads need it.
struct TaskPackage {
  std::string module;    // the product's second dot-separated element
  std::string fileName;  // the URL's last element, "<module>_<version>"
  std::string sendFn;
  std::string newVer;
};

// The detail's package; none (logged) when its name does not fit the
// product.
std::optional<TaskPackage> ReadPackage(const Context& ctx, const taskDetail& detail, std::int64_t pubID) {
  const std::vector<std::string> prod = Split(detail.Prod, '.');
  const std::string fileName = LastElement(detail.Download);
  const std::vector<std::string> nameParts = Split(fileName, '_');
  if (prod.size() < 2 || nameParts.size() != 2 || nameParts[0] != prod[1]) {
    // The name of a pre-signed URL carries its query: credentials, kept
    // out of the log.
    ctx.log("[ {{tsk}} ]无效的升级包[ {{fn}} ]", "tsk", pubID, "fn", fileName.substr(0, fileName.find('?')));
    return std::nullopt;
  }
  return TaskPackage{prod[1], fileName, StagingKey(fileName).substr(0, 12), nameParts[1]};
}

// What the station server's records and the device's versions say of one
// listed device: its item, off target and of status 0, 2 or 3, to move
// from there; or none, when there is nothing to move (reported, failed
// alone, on target, or waiting for its approval). Raises a failure of the
// database itself.
std::optional<taskItem> EvaluateDevice(const Context& ctx, const taskDetail& detail, const std::string& network,
                                       std::int64_t pubID, const TaskPackage& pkg, const updDevice& d) {
  taskItem item;
  item.ID = d.ID;
  item.Serial = d.Serial;
  item.Status = d.Status;
  item.Network = network;
  item.Module = pkg.module;
  item.Download = detail.Download;
  item.PackageFn = pkg.fileName;
  item.SendFn = pkg.sendFn;
  item.NewVer = pkg.newVer;
  ctx.rollout->Work(d.ID);

  auto [found, lookupErr] = LookupDevice(ctx, d.Serial);
  if (lookupErr) {
    reportStatus(ctx, network, d.ID, 5);
    ctx.rollout->Move(d.ID, Phase::Failed, "lookup failed: " + lookupErr.message());
    ctx.log("[ {{id}} ]获取设备[ {{sn}} ]信息失败,升级失败", "id", d.ID, "sn", d.Serial, "error", lookupErr);
    return std::nullopt;
  }

  // A record that cannot be read holds back this device only; a failure
  // of the database itself is raised.
  const DeviceRead read = ReadDevice(*ctx.db, found.TeskID);
  if (read.unreadable) {
    ctx.log("[ {{id}} ]设备[ {{sn}} ]的记录无法读取,跳过此设备", "id", d.ID, "sn", d.Serial, "error", read.unreadable);
    ctx.rollout->Move(d.ID, Phase::Failed, "record unreadable: " + read.unreadable.message());
    return std::nullopt;
  }
  const std::optional<deviceRecord>& rec = read.rec;
  std::int64_t installed = 0;
  if (rec) {
    const auto [v, vErr] = rec->trait.value("install_tx");
    if (!vErr) installed = std::get<std::int64_t>(v);
  }
  if (installed == 0) {
    ctx.log("[ {{id}} ]设备[ {{sn}} ]未安装，升级失败", "id", d.ID, "sn", d.Serial);
    ctx.rollout->Move(d.ID, Phase::Failed, "not installed");
    return std::nullopt;
  }
  // Lost when updated more than 48 hours ago; compared against now less
  // 48 hours, so that no update time, however far off, overflows.
  const auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock->now().time_since_epoch()).count();
  if (rec->Updated < nowMs - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(48)).count()) {
    reportStatus(ctx, network, d.ID, 5);
    ctx.log("[ {{id}} ]设备[ {{sn}} ]已失联，升级失败", "id", d.ID, "sn", d.Serial);
    ctx.rollout->Move(d.ID, Phase::Failed, "out of contact for more than 48 hours");
    return std::nullopt;
  }
  item.TeskID = found.TeskID;
  item.Type = found.Type;

  // Side by side, a device whose package this agent delivered less than
  // an hour ago, after reading its versions, is not read again after its
  // approval: nothing of ours changed them, and the watch reads them all
  // the same.
  std::optional<VersionResult> kept;
  if (ctx.flights && d.Status == 2) kept = ctx.flights->ReadAtDelivery(pubID, d.Serial, ctx.clock->monotonic());
  // (Side by side, the device just looked up is not looked up again.)
  VersionResult vr = kept          ? std::move(*kept)
                     : ctx.flights ? GetVersion(ctx, found, pkg.module)
                                   : GetVersion(ctx, d.Serial, pkg.module);
  if (ctx.flights && d.Status == 0 && !vr.err) ctx.flights->VersionsRead(pubID, d.Serial, vr, ctx.clock->monotonic());
  if (vr.err) {
    ctx.log("获取设备[ {{sn}} ]的[ {{mod}} ]固件版本失败,跳过此设备", "sn", d.Serial, "mod", pkg.module, "error", vr.err);
    ctx.rollout->Move(d.ID, Phase::Failed, "version not read: " + vr.err.message());
    return std::nullopt;
  }
  ctx.debug("已获得设备[ {{sn}} ]上的[ {{mod}} ]固件的版本", "sn", d.Serial, "mod", pkg.module);
  Versions& versions = vr.versions;

  // A difference package "<from>~<to>[~<ext>]" upgrades a device that
  // runs <from>; one that runs <to> already is done (reported 4 below),
  // one on any other version fails alone.
  if (item.NewVer.find('~') != std::string::npos) {
    const std::vector<std::string> diff = Split(item.NewVer, '~');
    std::string from, to, ext;
    if (diff.size() == 2 || diff.size() == 3) {
      from = diff[0];
      to = diff[1];
      if (diff.size() == 3) ext = diff[2];
    }
    if (pkg.module == "vuod") item.PackageFn = fmt::format("upgrade.diff.vuod_v{}.tar.{}", from, ext);
    const auto cur = versions.find(pkg.module);
    const std::string running = cur == versions.end() ? "" : cur->second;
    if (running != from && (to.empty() || running != to)) {
      reportStatus(ctx, network, d.ID, 5);
      ctx.log("[ {{id}} ]在设备[ {{sn}} ]上,[ {{ver}} ]不是可升级的版本,升级失败", "id", d.ID, "sn", d.Serial, "ver",
              diff.size() >= 2 ? diff[1] : "");
      ctx.rollout->Move(d.ID, Phase::Failed, "version " + running + " is not one this package upgrades");
      return std::nullopt;
    }
    item.NewVer = to;
  }

  // A station runs one version per application: "app" is on target only
  // when every application is, and otherwise stands for the first
  // application (by name) that is not.
  std::string current;
  if (const auto cur = versions.find(pkg.module); cur != versions.end()) current = cur->second;
  if (pkg.module == "app" && !versions.empty()) {
    current = item.NewVer;
    for (const auto& [name, value] : versions) {
      if (value != item.NewVer) {
        current = value;
        break;
      }
    }
    versions["app"] = current;
  }
  ctx.debug("设备[ {{sn}} ]上[ {{mod}} ]固件当前版本: {{ver1}},预期版本: {{ver2}}", "sn", d.Serial, "mod", pkg.module,
            "ver1", current, "ver2", item.NewVer);
  item.Parent = vr.dev.Parent;
  item.Bom = vr.dev.Bom;

  if (current == item.NewVer) {
    reportSuccess(ctx, versions, item);
    return std::nullopt;
  }
  if (item.Status == 1) ctx.rollout->Move(d.ID, Phase::Delivered);
  if (item.Status != 0 && item.Status != 2 && item.Status != 3) return std::nullopt;
  return item;
}

// Fetches the task's detail and evaluates its devices: the ones to move,
// in the list's order, each with the number of the detail that listed it.
// With devices in flight, a device in flight is not evaluated (its road
// asks nothing twice), nor one whose flight ended after the detail was
// fetched (the next cycle takes it up from what the hub then holds: a
// stale 0 would relay again, or pull an approved device back to 1).
std::vector<Flights::Planned> EvaluateTask(const Context& ctx, const std::string& network, std::int64_t pubID) {
  ctx.debug("正在处理[ {{net}} ]的任务[ {{tsk}} ]", "net", network, "tsk", pubID);
  auto [detail, detailErr] = getTaskDetail(ctx, network, pubID);
  qlog::Assert(detailErr);
  const std::uint64_t detailNo = ctx.flights ? ctx.flights->DetailFetched() : 0;
  ctx.rollout->HubContact();
  const std::vector<updDevice>& devices = detail.UpdDevices;
  ctx.rollout->Task(pubID, network, devices.size(), [&devices](std::size_t i) {
    return Rollout::Listed{devices[i].ID, devices[i].Serial, devices[i].Status};
  });
  if (ctx.flights) {
    std::vector<std::pair<std::string, std::int64_t>> statuses;
    statuses.reserve(detail.UpdDevices.size());
    for (const updDevice& d : detail.UpdDevices) statuses.emplace_back(d.Serial, d.Status);
    ctx.flights->Statuses(ctx, pubID, statuses);
  }
  if (detail.UpdDevices.empty()) {
    ctx.log("网络[ {{net}} ]中，找不到任务[ {{tsk}} ]可升级的设备", "net", network, "tsk", pubID);
    return {};
  }
  const std::optional<TaskPackage> pkg = ReadPackage(ctx, detail, pubID);
  if (!pkg) return {};

  std::vector<Flights::Planned> out;
  for (const updDevice& d : detail.UpdDevices) {
    if (ctx.flights) {
      // The flights' entries that fell due while the loop evaluated.
      ctx.flights->RunDueNow(ctx);
      if (ctx.flights->Flying(d.Serial) || ctx.flights->LandedSince(d.Serial, detailNo)) continue;
      // A device waiting for its approval, or one the hub holds as done
      // or failed, has nothing to move: it is not looked up and read each
      // cycle (the station server's paced calls go to the devices that
      // need them; side by side, cycles come every minute or so).
      if (d.Status == 1 || d.Status == 4 || d.Status == 5) continue;
      // Nor does one that still waits for a place or for hops through it.
      if (std::optional<Flights::Planned> p = ctx.flights->Waiting(pubID, d.Serial, d.Status, detailNo)) {
        out.push_back(std::move(*p));
        continue;
      }
    }
    if (std::optional<taskItem> item = EvaluateDevice(ctx, detail, network, pubID, *pkg, d))
      out.push_back({pubID, std::move(*item), detailNo, {}, {}});
  }
  return out;
}

// The one-at-a-time road: the devices of status 3, then 0, then 2, each
// worked to its end; a failed one once more after the others.
void WorkSerially(const Context& ctx, const std::vector<Flights::Planned>& work) {
  std::vector<taskItem> again;
  for (const std::int64_t status : {3, 0, 2}) {
    for (const Flights::Planned& p : work) {
      if (p.item.Status != status) continue;
      if (const common::Error e = handleTaskItem(ctx, p.item)) {
        ctx.log("[ {{id}} ]设备[ {{sn}} ]升级出错", "id", p.item.ID, "sn", p.item.Serial, "error", e);
        ctx.rollout->Move(p.item.ID, Phase::Failed, e.message());
        ctx.rollout->Error(e.message());
        again.push_back(p.item);
      }
    }
  }
  for (const taskItem& item : again) {
    if (const common::Error e = handleTaskItem(ctx, item)) {
      ctx.log("[ {{id}} ]设备[ {{sn}} ]升级出错", "id", item.ID, "sn", item.Serial, "error", e);
      ctx.rollout->Move(item.ID, Phase::Failed, e.message());
      ctx.rollout->Error(e.message());
    }
  }
}

// Runs `attempt` until it succeeds: a task that fails is tried again after
// a second, then after twice the previous wait, up to a minute (a steady
// second would, through an outage of the hub or the database, ask every
// second and write three log items a second). Bound: once it has failed
// for 10 minutes in a row, the next task goes first; the next cycle takes
// this one up again.
void WithRetries(const Context& ctx, std::int64_t pubID, const std::function<common::Error()>& attempt) {
  std::chrono::seconds wait{1};
  std::optional<common::Clock::steady_point> failingSince;
  while (const common::Error e = attempt()) {
    ctx.log("[ {{id}} ]任务出错", "id", pubID, "error", e);
    ctx.rollout->Error(e.message());
    const auto now = ctx.clock->monotonic();
    if (!failingSince) failingSince = now;
    if (now - *failingSince >= kTaskYield) {
      ctx.log("[ {{id}} ]任务连续出错超过10分钟,先处理下一个任务", "id", pubID);
      break;
    }
    LoopWait(ctx, wait);
    wait = std::min(wait * 2, std::chrono::seconds(60));
  }
}

}  // namespace

common::Error RunTask(const Context& ctx, const std::string& /*type*/, const std::string& network, std::int64_t pubID) {
  common::Error err;
  qlog::Catch(&err, [&] {
    std::vector<Flights::Planned> work = EvaluateTask(ctx, network, pubID);
    // Devices in flight: the relay, the order and the watch go on beside
    // the loop.
    if (ctx.flights) {
      ctx.flights->Plan(ctx, std::move(work));
    } else {
      WorkSerially(ctx, work);
    }
  });
  return err;
}

void RunCycle(const Context& ctx) {
  qlog::Catch([&](common::Error e) {
    if (e) {
      ctx.log("process", "error", e);
      ctx.rollout->Error(e.message());
    }
    return common::Error();
  }, [&] {
    ctx.rollout->CycleBegins();
    const std::vector<task> tasks = getTaskList(ctx);
    ctx.rollout->HubContact();
    std::vector<Rollout::ListedTask> listed;
    listed.reserve(tasks.size());
    for (const task& t : tasks) listed.push_back({t.PubID, t.Network});
    ctx.rollout->TaskList(listed);
    if (!ctx.flights) {
      for (const task& t : tasks) WithRetries(ctx, t.PubID, [&] { return RunTask(ctx, t.Type, t.Network, t.PubID); });
      return;
    }
    // Devices in flight: every task's detail is read before any device
    // starts, so that what one task says of a station (ordered, watched,
    // still to be relayed through) is known before another's devices move.
    std::set<std::int64_t> published;
    for (const task& t : tasks) published.insert(t.PubID);
    ctx.flights->TaskList(ctx, published);
    std::vector<Flights::Planned> plan;
    for (const task& t : tasks) {
      std::vector<Flights::Planned> work;
      WithRetries(ctx, t.PubID, [&] {
        common::Error err;
        qlog::Catch(&err, [&] { work = EvaluateTask(ctx, t.Network, t.PubID); });
        return err;
      });
      std::move(work.begin(), work.end(), std::back_inserter(plan));
    }
    ctx.flights->Plan(ctx, std::move(plan));
  });
}

void StartProcess(const Context& ctx) {
  for (;;) {
    RunCycle(ctx);
    ctx.rollout->Idle();
    // What the cycle allocated and released (replies, records, the
    // status file's text) stays resident through the rest otherwise.
    common::ReturnFreeMemory();
    LoopWait(ctx, std::chrono::seconds(60));
  }
}

}  // namespace agent
