#include "sim/protocol_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

namespace sim {

namespace protocol {

using Json = nlohmann::json;

constexpr double kHour = 3600;
constexpr double kLimit = 72 * kHour;
// Times in the journal are taken as each line is written: a pause measured
// between two of them can only come out longer than the agent made it.
// This allows for rounding alone.
constexpr double kSlack = 0.01;

struct Hop {
  std::uint32_t from = 0, to = 0;
  std::string file;
  double at = 0;
};

struct Upgrade {
  std::string serial;
  double at = 0;
  std::optional<double> lastRead;
  bool lastOk = false;
};

class Checker {
 public:
  explicit Checker(const Site& site) {
    for (const auto& d : site.devices) devices_[d.teskid] = &d;
  }

  void NewLife() {
    logins_.clear();
    hops_.clear();
    firstCheck_.clear();
    upgrades_.clear();
    lookedUp_.clear();
    slow_.clear();
  }

  void Line(const Json& j) {
    at_ = j.value("at", 0.0);
    const std::string event = j.value("event", "");
    if (event == "arrived") return Arrived(Num(j, "teskid"), j.value("file", ""));
    if (event == "approved") {
      reports_[{j.value("pub_id", std::int64_t{0}), j.value("serial", "")}].approved = true;
      return;
    }
    // The site's own record of a limit broken; a second order of a hop is
    // judged here, within the agent's life (a new life cannot know what
    // the last one ordered).
    if (event == "failure") {
      const std::string rule = j.value("rule", ""), what = j.value("what", "");
      if (rule != "second order") Flag("the site: {}", what);
      // A call turned away at the cap used its login all the same.
      if (rule == "request cap" && what.find("/api/login") == std::string::npos && !logins_.empty()) logins_.pop_front();
      return;
    }
    if (event == "status") return Status(j.value("pub_id", std::int64_t{0}), j.value("serial", ""), j.value("status", 0));
    if (j.value("peer", "") == "kesa") Kesa(j);
    if (j.value("peer", "") == "hub" && j.value("path", "") == "/api/teskid") lookedUp_[Form(j, "serial")] = at_;
  }

  std::vector<Violation> Take() { return std::move(out_); }

 private:
  struct Reports {
    bool approved = false;
    std::set<int> seen;
  };

  static std::uint32_t Num(const Json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end()) return 0;
    if (it->is_number_integer()) return it->get<std::uint32_t>();
    if (it->is_string()) {
      try {
        return static_cast<std::uint32_t>(std::stoul(it->get<std::string>()));
      } catch (const std::exception&) {
        return 0;
      }
    }
    return 0;
  }
  static std::string Form(const Json& j, const char* key) {
    const auto f = j.find("form");
    if (f == j.end() || !f->is_object() || !f->contains(key) || !(*f)[key].is_string()) return "";
    return (*f)[key].get<std::string>();
  }
  // The station server answered with its code 200 (a played fault never).
  static bool Accepted(const Json& j) {
    return !j.contains("fault") && j.value("http", 0) == 200 &&
           j.value("reply", "").find("\"code\":200") != std::string::npos;
  }
  bool Station(std::uint32_t teskid) const {
    const auto d = devices_.find(teskid);
    return d != devices_.end() && d->second->type == "station";
  }
  std::string Name(std::uint32_t teskid) const {
    if (teskid == 0) return "the station server";
    const auto d = devices_.find(teskid);
    return d == devices_.end() ? std::to_string(teskid) : d->second->serial;
  }
  template <typename... A>
  void Flag(fmt::format_string<A...> f, A&&... a) {
    out_.push_back({at_, fmt::format(f, std::forward<A>(a)...)});
  }
  bool InFlight(const Hop& h) const { return at_ - h.at < kLimit; }

  // Pairs a call with the oldest login not yet used, and checks the pause
  // between them; the login's time (none: -1).
  double PairLogin(const std::string& call, double at) {
    if (logins_.empty()) return -1;
    const double login = logins_.front();
    logins_.pop_front();
    if (at - login < 10 - kSlack) Flag("{} came {:.1f} s after its login", call, at - login);
    return login;
  }

  void Kesa(const Json& j) {
    const std::string path = j.value("path", "");
    const std::string method = j.value("method", "");
    const std::string call = method + " " + path;
    if (path == "/api/login") {
      if (Accepted(j)) logins_.push_back(at_);
      return;
    }
    // A played fault is the answer, and the call used its login; a slow
    // answer is written twice: the fault as the call came in, and the
    // real line once answered, long after the agent gave up on it (so a
    // failure, at the time it came in).
    if (j.contains("fault")) {
      const double login = PairLogin(call, at_);
      if (j.value("fault", "") == "slow") slow_[call].push_back({at_, login});
      return;
    }
    double login = 0;
    bool late = false;
    if (auto s = slow_.find(call); s != slow_.end() && !s->second.empty()) {
      std::tie(at_, login) = s->second.front();
      s->second.pop_front();
      late = true;
    } else {
      login = PairLogin(call, at_);
    }
    if (j.value("reply", "").find("not logged in") != std::string::npos) {
      Flag("{} with a token that was used already or never given", call);
    }
    const bool ok = !late && Accepted(j);
    const std::uint32_t teskid = Num(j["form"], "teskid");
    if (path == "/api/telop/file" && method == "GET") return Asked(teskid, Form(j, "file"));
    if (path == "/api/telop/file" && method == "POST") {
      if (ok) HopOrdered(Num(j["form"], "from"), teskid, Form(j, "file"));
      return;
    }
    if (path == "/api/telop/upgrade/station" || path == "/api/telop/upgrade/camera") {
      if (ok) UpgradeOrdered(teskid);
      return;
    }
    if (path == "/api/telop/get_prop") Read(teskid, ok, login);
  }

  void Asked(std::uint32_t teskid, const std::string& file) {
    const auto it = firstCheck_.find({teskid, file});
    if (it == firstCheck_.end()) return;
    if (at_ - it->second < 300 - kSlack) {
      Flag("{} asked for {} {:.0f} s after the hop's order", Name(teskid), file, at_ - it->second);
    }
    firstCheck_.erase(it);
  }

  void HopOrdered(std::uint32_t from, std::uint32_t to, const std::string& file) {
    for (const Hop& h : hops_) {
      if (!InFlight(h)) continue;
      if (h.to == to && h.file == file) {
        Flag("a second order of the hop of {} to {} while one is in flight", file, Name(to));
        continue;
      }
      for (const std::uint32_t s : {from, to})
        if (s != 0 && Station(s) && (h.from == s || h.to == s))
          Flag("{} in two hops at once ({} to {} and {} to {})", Name(s), Name(h.from), Name(h.to), Name(from), Name(to));
    }
    for (const std::uint32_t s : {from, to})
      if (s != 0 && upgrades_.contains(s) && Station(s)) Flag("a hop through {} while it upgrades", Name(s));
    hops_.push_back({from, to, file, at_});
    firstCheck_[{to, "downward/ready/" + file}] = at_;
  }

  void Arrived(std::uint32_t teskid, const std::string& file) {
    std::erase_if(hops_, [&](const Hop& h) { return h.to == teskid && h.file == file; });
  }

  void UpgradeOrdered(std::uint32_t teskid) {
    if (Station(teskid)) {
      for (const Hop& h : hops_)
        if (InFlight(h) && (h.from == teskid || h.to == teskid))
          Flag("upgrade of {} ordered while a hop goes through it ({} to {})", Name(teskid), Name(h.from), Name(h.to));
    }
    const auto d = devices_.find(teskid);
    upgrades_[teskid] = Upgrade{d == devices_.end() ? "" : d->second->serial, at_, std::nullopt, false};
  }

  void Read(std::uint32_t teskid, bool ok, double login) {
    const auto it = upgrades_.find(teskid);
    if (it == upgrades_.end()) return;
    Upgrade& u = it->second;
    // The task loop looks a device up on the hub before the login of its
    // version read; the version sweep reads without (its own pace, not a
    // watch), even when its read comes in a watch's pause.
    const auto looked = lookedUp_.find(u.serial);
    if (looked == lookedUp_.end() || login < looked->second) return;
    lookedUp_.erase(looked);
    if (!u.lastRead) {
      if (at_ - u.at < 120 - kSlack) Flag("{} checked {:.0f} s after its upgrade order", Name(teskid), at_ - u.at);
    } else {
      const double gap = u.lastOk ? 120 : 60;
      if (at_ - *u.lastRead < gap - kSlack)
        Flag("{} checked {:.0f} s after the last check", Name(teskid), at_ - *u.lastRead);
    }
    u.lastRead = at_;
    u.lastOk = ok;
  }

  void Status(std::int64_t pubId, const std::string& serial, int status) {
    Reports& r = reports_[{pubId, serial}];
    if (status == 1 && (r.approved || r.seen.contains(3) || r.seen.contains(4) || r.seen.contains(5)))
      Flag("{} reported 1 after it was approved or reported {}", serial, r.seen.empty() ? 2 : *r.seen.rbegin());
    if (status == 3 && (!r.approved || r.seen.contains(4))) Flag("{} reported 3 before its approval or after 4", serial);
    r.seen.insert(status);
    if (status != 4 && status != 5) return;
    for (auto it = upgrades_.begin(); it != upgrades_.end();) {
      if (it->second.serial != serial) {
        ++it;
        continue;
      }
      // The last check may come up to a check's interval, and its pause,
      // after the 72 hours, later still when many entries of devices in
      // flight fell due together: half an hour is far from endless.
      if (at_ - it->second.at > kLimit + 1800) {
        Flag("{} watched for {:.1f} hours", serial, (at_ - it->second.at) / kHour);
      }
      it = upgrades_.erase(it);
    }
  }

  std::map<std::uint32_t, const DeviceSpec*> devices_;
  double at_ = 0;
  std::vector<Violation> out_;
  // What one life of the agent had going.
  std::deque<double> logins_;  // logins whose call has not come yet
  std::vector<Hop> hops_;      // accepted hop orders whose file has not arrived
  std::map<std::pair<std::uint32_t, std::string>, double> firstCheck_;  // receiver and file: the order's time
  std::map<std::uint32_t, Upgrade> upgrades_;                          // by teskid, until the final report
  std::map<std::string, double> lookedUp_;  // serials looked up on the hub since their last version read: when
  // Calls answered slowly: when each came in, and its login's time.
  std::map<std::string, std::deque<std::pair<double, double>>> slow_;
  // What the hub holds, whatever the agent's lives.
  std::map<std::pair<std::int64_t, std::string>, Reports> reports_;
};

}  // namespace protocol

std::vector<Violation> CheckProtocol(const Site& site, const std::vector<nlohmann::json>& journal,
                                     const std::vector<std::size_t>& lives) {
  protocol::Checker c(site);
  std::set<std::size_t> starts(lives.begin(), lives.end());
  for (std::size_t i = 0; i < journal.size(); ++i) {
    if (starts.contains(i)) c.NewLife();
    c.Line(journal[i]);
  }
  return c.Take();
}

}  // namespace sim
