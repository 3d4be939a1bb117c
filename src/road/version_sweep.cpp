/*
 * Finds stations whose record lacks a firmware version, asks each station for it and writes the
 * answer into the record. Loop calls Pass every minute; Pass joins the queries that failed last
 * time with a new list from getTasks, hands them one by one to Run and keeps those that return
 * false. Failures end in the log and the metrics, not in the caller. The carried list has no lock,
 * so Pass must stay on one thread.
 */
#include "road/version_sweep.h"

#include "common/progress.h"
#include "dbhelpers/record.h"
#include "qlog/failure.h"
#include "road/device_record.h"
#include "road/versions.h"

#include <algorithm>
#include <ctime>
#include <thread>

namespace agent {

VersionSweep::VersionSweep(const Context& ctx)
    : ctx_(ctx),
      log_(qlog::NewLogger("basename", "query_version")),
      debug_(qlog::NewDebugger("basename", "query_version")) {}

std::vector<queryTask> VersionSweep::getTasks() const {
  std::vector<queryTask> tasks;
  qlog::Catch(nullptr, [&] {
    // Filled apart from the result and moved over only after the whole pass, so a database failure
    // halfway gives an empty list and not a partial one. A station without a parent is not
    // selected, because NULL >= 0 is not true in SQL.
    std::vector<queryTask> found;
    // Bound: one pass over the rows; a row that cannot be read is logged
    // and skipped, so one station never holds the listing.
    dbhelpers::FetchRow(
        ctx_.db->Query("SELECT teskid,props FROM device WHERE JSON_UNQUOTE(JSON_EXTRACT(props,'$.type'))='station'\n\t\t"
                       "AND JSON_UNQUOTE(JSON_EXTRACT(props,'$.parent'))>=0 ORDER BY created desc"),
        [&](const dbhelpers::Record& r) {
          const auto teskid = static_cast<std::uint32_t>(r.Int("teskid"));
          propkit::NetaDeviceTrait trait;
          if (const common::Error bad = LoadProps(trait, r.Str("props"))) {
            log_("基站[ {{lid}} ]的记录无法读取,跳过", "lid", teskid, "error", bad);
            ctx_.metrics->SweepFailed();
            return true;
          }
          const std::pair<const char*, std::string> modes[] = {
              {"rom", trait.RomVer()}, {"app", trait.AppVer()}, {"ptt", trait.PttVer()}, {"rdt", trait.RdtVer()}};
          for (const auto& [mode, version] : modes) {
            if (!version.empty()) {
              debug_("已有基站[ {{lid}} ]上固件[ {{mod}} ]的版本: {{ver}},跳过...", "lid", teskid, "mod", mode, "ver", version);
              continue;
            }
            found.push_back({teskid, mode});
          }
          return true;
        });
    tasks = std::move(found);
  }, "basename", "query_version");
  return tasks;
}

bool VersionSweep::Run(const queryTask& q) const {
  bool ok = true;
  // Returning an empty error ends the failure here; only this path makes Run return false and so
  // has the query carried.
  qlog::Catch([&](common::Error e) {
    if (e) {
      log_("查找基站[ {{lid}} ]上的固件[ {{mod}} ]失败", "lid", q.TeskID, "mod", q.Mode, "error", e);
      ctx_.metrics->SweepFailed();
      ok = false;
    }
    return common::Error();
  }, [&] {
    debug_("正在查找基站[ {{lid}} ]上固件[ {{mod}} ]的版本", "lid", q.TeskID, "mod", q.Mode);
    const Versions v = getStationVersion(ctx_, DeviceIdentity{q.TeskID, "station", "", 0, ""}, q.Mode);
    const auto key = ModeKeys().find(q.Mode);
    std::string version;
    if (q.Mode == "app") {
      // If no application reports a version, `version` stays empty, and storing it removes the old
      // entry from the record.
      for (const auto& [name, value] : v) {  // the first application by name that reports one
        if (name.rfind("app.", 0) == 0 && !value.empty()) {
          version = value;
          break;
        }
      }
    } else if (const auto it = v.find(q.Mode); it != v.end()) {
      version = it->second;
    }
    // A refused version counts as a failed sweep but leaves `ok` true: the query is not carried,
    // yet returns with the next list because the version is still missing.
    if (const common::Error refused =
            setVersion(*ctx_.db, q.TeskID, {{key == ModeKeys().end() ? "" : key->second, version}})) {
      log_("基站[ {{lid}} ]上固件[ {{mod}} ]的版本[ {{ver}} ]无效,未设置", "lid", q.TeskID, "mod", q.Mode, "ver", version,
           "error", refused);
      ctx_.metrics->SweepFailed();
      return;
    }
    log_("已设置设备[ {{lid}} ]的 [ {{mod}} ]的版本为 [ {{ver}} ]", "lid", q.TeskID, "mod", q.Mode, "ver", version);
    ctx_.metrics->SweepWritten();
  });
  return ok;
}

bool VersionSweep::InWindow() const {
  const std::time_t now = std::chrono::system_clock::to_time_t(ctx_.clock->now());
  std::tm tm{};
  localtime_r(&now, &tm);
  const auto& w = ctx_.cfg.VersQueryTime;
  // The end hour is excluded: {2, 5} runs from 2:00:00 to 4:59:59. The start must be below the
  // end, as {22, 3} holds no hour.
  return w[0] <= tm.tm_hour && tm.tm_hour < w[1];
}

void VersionSweep::Pass() {
  if (!InWindow()) return;  // the carried queries wait for the window
  // The carried failures first, then the fresh list without them: a
  // station that keeps failing never keeps the others from being asked.
  std::vector<queryTask> pass = carried_;
  for (const queryTask& q : getTasks())
    if (std::find(carried_.begin(), carried_.end(), q) == carried_.end()) pass.push_back(q);
  std::vector<queryTask> failed;
  for (const queryTask& q : pass)
    if (!Run(q)) failed.push_back(q);
  // Replaced only now, since the search above compares against the old list.
  carried_ = std::move(failed);
}

void VersionSweep::Loop() {
  for (;;) {
    // Sleeping first puts the first pass a minute after the start.
    ctx_.clock->sleep_for(std::chrono::seconds(60));
    Pass();
  }
}

void startStationVersionQuery(const Context& ctx) {
  // The sweep lives as long as the process, like the context it reads.
  auto* sweep = new VersionSweep(ctx);
  std::thread([sweep] {
    common::Progress::Process().Enroll("sweep");
    sweep->Loop();
  }).detach();
}

}  // namespace agent
