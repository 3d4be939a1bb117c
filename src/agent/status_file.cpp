// status.json and -status: the file's text, put together from a view of
// the rollout; the table that -status makes of such a file; and -status
// itself, which finds the file in the log directory that the configuration
// names and asks that directory's lock whether the agent that wrote it
// still runs.
#include "agent/status_file.h"

#include "agent/config.h"
#include "agent/instance_lock.h"
#include "common/utf8.h"
#include "qlog/failure.h"
#include "view/paced_file.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>

namespace agent {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// "2026-06-16 03:01:00", as the table shows a time.
std::string Shown(common::Clock::time_point t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(t));
}

std::optional<common::Clock::time_point> ParseIso(const json& v) {
  if (!v.is_string()) return std::nullopt;
  std::tm tm{};
  std::istringstream in(v.get<std::string>());
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  if (in.fail()) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// "2026-06-16 03:01:00 (5 min ago)"
std::string When(const json& v, common::Clock::time_point now) {
  const auto t = ParseIso(v);
  if (!t) return "-";
  const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
  std::string text = Shown(*t);
  if (ago < 0) return text;
  if (ago < 120) return text + fmt::format(" ({} s ago)", ago);
  if (ago < 7200) return text + fmt::format(" ({} min ago)", ago / 60);
  if (ago < 172800) return text + fmt::format(" ({} h ago)", ago / 3600);
  return text + fmt::format(" ({} d ago)", ago / 86400);
}

std::string Text(const json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// An outside text (a serial, a reason, what the loop does) as the table
// shows it: safe for a terminal, and cut where it would not fit a line.
std::string Safe(const json& o, const char* key, std::size_t limit = 200) {
  return common::ForTerminal(Text(o, key), limit);
}

// In UTC, as the "Z" says: the library formats a clock's time point in the
// local zone, which would put "updated" hours into the future or the past.
// Digits by hand: the file lists every device with one to three times, and
// a large task's file is written often.
void Iso(std::string& out, common::Clock::time_point t) {
  const std::int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch())
          .count();
  std::int64_t days = secs / 86400, rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // The civil date of a day count since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2);
  if (year < 0 || year > 9999) {  // far outside any clock's reach: the general way
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    fmt::format_to(std::back_inserter(out), "\"{:%Y-%m-%dT%H:%M:%S}Z\"", tm);
    return;
  }
  char b[] = "\"0000-00-00T00:00:00Z\"";
  auto two = [&](int at, std::int64_t v) {
    b[at] = static_cast<char>('0' + v / 10);
    b[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(1, year / 100);
  two(3, year % 100);
  two(6, month);
  two(9, day);
  two(12, rest / 3600);
  two(15, rest / 60 % 60);
  two(18, rest % 60);
  out.append(b, sizeof b - 1);
}

void Number(std::string& out, std::int64_t v) {
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

// One device's object, as its element of the task's "devices" list: on
// one line, compact (indented, a long list's file was twice the size).
void AppendDevice(std::string& out, std::int64_t id, const DeviceState& s) {
  out += "{";
  const char* sep = "";
  auto member = [&](const char* name) {
    out += sep;
    out += '"';
    out += name;
    out += "\":";
    sep = ",";
  };
  if (s.phase == Phase::Downloading || s.bytes > 0) {
    member("bytes");
    Number(out, s.bytes);
  }
  if (s.holder) {
    member("holder");
    Number(out, *s.holder);
    member("holder_since");
    Iso(out, s.holderSince);
  }
  if (s.phase == Phase::Relaying) {
    member("hop");
    Number(out, s.hop);
    member("hops");
    Number(out, s.hops);
  }
  member("hub_status");
  Number(out, s.hubStatus);
  member("id");
  Number(out, id);
  if (s.nextStep) {
    member("next_check");
    Iso(out, *s.nextStep);
  }
  member("phase");
  common::AppendJsonQuoted(out, PhaseName(s.phase));
  if (s.phase == Phase::Failed) {
    member("reason");
    common::AppendJsonQuoted(out, s.reason);
  }
  member("serial");
  common::AppendJsonQuoted(out, s.serial);
  member("since");
  Iso(out, s.since);
  out += "}";
}

// The file is written often and lists every device of every task: it is
// put together as text, in the layout of a two-space indented dump with
// the members in name order, each device compact on a line of its own,
// without building a document first, appended to `out`.
void Render(std::string& out, const RolloutView& view, long pid, common::Clock::time_point started,
            common::Clock::time_point now) {
  std::size_t devices = 0;
  for (const auto& [pubId, task] : view.tasks) devices += task.devices.size();
  out.reserve(out.size() + 512 + 120 * devices);
  auto text = [&](std::string_view v) { common::AppendJsonQuoted(out, v); };

  out += "{\n  \"activity\": ";
  text(view.activity);
  out += ",\n  \"last_error\": ";
  if (view.lastErrorAt) {
    out += "{\n    \"at\": ";
    Iso(out, *view.lastErrorAt);
    out += ",\n    \"message\": ";
    text(view.lastError);
    out += "\n  }";
  } else {
    out += "null";
  }
  out += ",\n  \"last_hub_contact\": ";
  if (view.lastHubContact) Iso(out, *view.lastHubContact);
  else out += "null";
  out += ",\n  \"pid\": ";
  Number(out, pid);
  out += ",\n  \"started\": ";
  Iso(out, started);
  out += ",\n  \"tasks\": ";
  if (view.tasks.empty()) out += "[]";
  // Bound: the tasks and devices of the view.
  for (auto t = view.tasks.begin(); t != view.tasks.end(); ++t) {
    out += t == view.tasks.begin() ? "[\n    {\n      \"devices\": " : ",\n    {\n      \"devices\": ";
    if (t->second.devices.empty()) out += "[]";
    for (auto d = t->second.devices.begin(); d != t->second.devices.end(); ++d) {
      out += d == t->second.devices.begin() ? "[\n        " : ",\n        ";
      AppendDevice(out, d->first, d->second);
    }
    if (!t->second.devices.empty()) out += "\n      ]";
    out += ",\n      \"network\": ";
    text(t->second.network);
    out += ",\n      \"pub_id\": ";
    Number(out, t->first);
    out += "\n    }";
  }
  if (!view.tasks.empty()) out += "\n  ]";
  out += ",\n  \"updated\": ";
  Iso(out, now);
  out += "\n}\n";
}

}  // namespace

std::string StatusJson(const RolloutView& view, long pid, common::Clock::time_point started,
                       common::Clock::time_point now) {
  std::string out;
  Render(out, view, pid, started, now);
  return out;
}

void AppendStatusJson(std::string& out, const RolloutView& view, long pid, common::Clock::time_point started,
                      common::Clock::time_point now) {
  Render(out, view, pid, started, now);
}

std::string StatusTable(const json& status, common::Clock::time_point now) {
  std::string out = fmt::format("fwagent (pid {}) started {}, status of {}\n", Safe(status, "pid", 20),
                                When(status.value("started", json()), now), When(status.value("updated", json()), now));
  out += "now:              " + Safe(status, "activity") + "\n";
  out += "last hub contact: " + When(status.value("last_hub_contact", json()), now) + "\n";
  const json err = status.value("last_error", json());
  out += "last error:       " +
         (err.is_object() ? When(err.value("at", json()), now) + " " + Safe(err, "message") : std::string("none")) + "\n";
  const json tasks = status.value("tasks", json::array());
  if (!tasks.is_array() || tasks.empty()) return out + "\nno task\n";
  out += fmt::format("\n{:<8} {:<16} {:>3}  {:<11} {:<19}  {}\n", "TASK", "DEVICE", "HUB", "PHASE", "SINCE", "DETAIL");
  // Bound: the tasks and devices of the file.
  for (const json& t : tasks) {
    if (!t.is_object()) continue;
    const json devices = t.value("devices", json::array());
    // A task listed whose devices are not fetched yet (it waits behind
    // another), or for which the hub lists none.
    if (!devices.is_array() || devices.empty()) out += fmt::format("{:<8} {}\n", Safe(t, "pub_id", 20), "no device fetched or listed yet");
    if (!devices.is_array()) continue;
    for (const json& d : devices) {
      if (!d.is_object()) continue;
      const std::string phase = Safe(d, "phase", 11);
      std::string detail;
      if (phase == "downloading") detail = Safe(d, "bytes", 20) + " bytes";
      if (phase == "relaying") detail = "hop " + Safe(d, "hop", 5) + " of " + Safe(d, "hops", 5);
      if (d.contains("holder")) {
        if (!detail.empty()) detail += ", ";
        const std::string holder = Safe(d, "holder", 20);
        detail += "file on " + (holder == "0" ? std::string("the station server") : holder) + " since " +
                  When(d.value("holder_since", json()), now);
      }
      if (d.contains("next_check")) detail = "in flight, next check " + When(d.value("next_check", json()), now);
      if (phase == "failed") detail = Safe(d, "reason");
      const auto since = ParseIso(d.value("since", json()));
      std::string line = fmt::format(
          "{:<8} {:<16} {:>3}  {:<11} {:<19}  {}", Safe(t, "pub_id", 20), Safe(d, "serial", 64), Safe(d, "hub_status", 5), phase,
          since ? Shown(*since) : std::string("-"),
          detail);
      line.erase(line.find_last_not_of(' ') + 1);
      out += line + "\n";
    }
  }
  return out;
}

int ShowStatus(const std::string& confPath, std::ostream& out, std::ostream& err) {
  try {
    Config cfg;
    try {
      ReadConfigFile(confPath, cfg);
    } catch (const qlog::Failure& f) {
      err << "fwagent: " << f.error().message() << "\n";
      return 1;
    }
    const fs::path file = fs::path(cfg.Logging.Path) / kStatusFileName;
    // Running means holding the log directory's lock: not a pid that the
    // system may have given to another process since.
    const std::optional<long> holder = LockHolder(cfg.Logging.Path);
    const std::string holderName = holder && *holder > 0 ? "fwagent (pid " + std::to_string(*holder) + ")" : "fwagent";
    std::ifstream in(file);
    if (!in) {
      if (holder) {
        out << holderName << " is starting: it has not written " << file.string() << " yet\n";
        return 0;
      }
      err << "fwagent is not running: no " << file.string() << "\n";
      return 1;
    }
    const json status = json::parse(in, nullptr, false);
    if (!status.is_object()) {
      if (holder) {
        out << holderName << " runs; " << file.string() << " is not a status\n";
        return 0;
      }
      err << "fwagent: " << file.string() << " is not a status\n";
      return 1;
    }
    const auto now = std::chrono::system_clock::now();
    if (!holder) {
      err << "fwagent is not running; its last status (" << file.string() << "):\n";
      out << StatusTable(status, now);
      return 1;
    }
    // The file is the running agent's only once that agent wrote it; until
    // then it is an earlier agent's, which says nothing of this one.
    const json writer = status.value("pid", json());
    if (*holder == 0 || !writer.is_number_integer() || writer.get<long>() != *holder) {
      out << holderName << " is starting: " << file.string() << " is still an earlier agent's\n";
      return 0;
    }
    out << StatusTable(status, now);
    // A running agent rewrites the file at least every minute, waits
    // included, and a large file (a task of thousands of devices) at least
    // once per its rest by size: a file older than that and a minute
    // more, two minutes at least, means a thread is stuck.
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    const std::chrono::seconds bySize = ec ? std::chrono::seconds(0) : PacedFile::RestForSize(size);
    const std::chrono::seconds allowed = std::max<std::chrono::seconds>(std::chrono::minutes(2), bySize + std::chrono::minutes(1));
    const auto updated = ParseIso(status.value("updated", json()));
    if (!updated || now - *updated > allowed)
      out << "\nwarning: " << file.string() << " has not been written for more than "
          << (allowed == std::chrono::minutes(2) ? std::string("two minutes")
                                                  : fmt::format("{} minutes", (allowed.count() + 59) / 60))
          << "\n";
    return 0;
  } catch (const std::exception& e) {
    err << "fwagent: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace agent
