// The floor under a rollout's time: the simulated seconds from the first
// task list to the last final status that the protocol's mandated pauses
// and the site's own delays add up to, for the devices and tasks of a
// sitesim site file, when every request, statement and computation takes
// no time at all. The loop works devices one at a time, so its waits add
// up; the site's delays (a hop's file arriving, an upgrade completing, an
// operator approving) elapse during them. The pauses:
//   - 10 s before each request to the station server's device calls;
//   - a relay hop is checked 300 s after its order, then every 300 s;
//   - an ordered upgrade is watched every 120 s, for at most 72 hours;
//   - 60 s between cycles; each cycle takes every task's devices as the
//     hub lists them when the task's turn comes: a device on its target
//     version is reported done, one at status 0 gets the package relayed
//     and is reported delivered (1), one the operator approved (2) gets
//     the order and is watched, one ordered (3) is watched.
// The site's delays follow sitesim: a hop's file is there `hop` seconds
// after its order, an upgrade completes `upgrade` seconds after its order
// (never, for a station that never upgrades), the operator approves
// `approve` seconds after the report 1.
//
//   fwagent_rollout_floor SITE_FILE     prints the floor in seconds
//   fwagent_rollout_floor --critical-path SITE_FILE
//                                       prints the critical path: the
//                                       longest such time of any one
//                                       device of any task, alone on the
//                                       site (what no order of work can
//                                       beat)
//   fwagent_rollout_floor --lower-bound LANES SITE_FILE
//                                       prints what no agent side by side
//                                       can beat: the longest of the
//                                       critical path; for each station,
//                                       the hops it takes part in (one at
//                                       a time) and its own upgrade; and
//                                       the paced station-server calls no
//                                       road can do without, 10 s each,
//                                       over LANES call sequences at once
//   fwagent_rollout_floor --best-schedule SITE_FILE
//                                       prints the time of a good schedule
//                                       side by side that the program finds
//                                       itself (list scheduling, the agent's
//                                       costs at zero; see BestSchedule)
//
// Only what a healthy site does is modelled: devices that are installed,
// in contact and on a version the package upgrades.
#include "qlog/failure.h"
#include "sim/site.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double kPace = 10, kHopCheck = 300, kWatch = 120, kRest = 60, kWatchLimit = 72 * 3600.0;

struct Device {
  const sim::DeviceSpec* spec = nullptr;
  std::map<std::string, double> fileAt;  // send name -> when it arrived
  std::map<std::string, double> upgradedAt;  // module -> when the new version runs
};

struct Model {
  sim::Site site;
  std::map<std::uint32_t, Device> devices;
  std::map<std::pair<std::int64_t, std::string>, int> status;  // (pub_id, serial)
  std::map<std::pair<std::int64_t, std::string>, double> approveAt;
  double t = 0;
  double end = 0;

  Device& BySerial(const std::string& serial) {
    for (auto& [id, d] : devices)
      if (d.spec->serial == serial) return d;
    qlog::Raise("no device " + serial);
  }

  bool Holds(std::uint32_t teskid, const std::string& fn) const {
    const auto& d = devices.at(teskid);
    const auto it = d.fileAt.find(fn);
    return it != d.fileAt.end() && it->second <= t;
  }

  int Status(std::int64_t pub, const std::string& serial) {
    auto& s = status[{pub, serial}];
    if (s == 1 && approveAt.contains({pub, serial}) && approveAt[{pub, serial}] <= t) s = 2;
    return s;
  }

  void Report(std::int64_t pub, const std::string& serial, int s) {
    status[{pub, serial}] = s;
    if (s == 1) approveAt[{pub, serial}] = t + site.timing.approve;
    bool all = true;
    for (const auto& [key, v] : status) all = all && (v == 4 || v == 5);
    if (all && end == 0) end = t;
  }

  // The device's version of the module now: the target once upgraded.
  bool OnTarget(const Device& d, const std::string& module) const {
    const auto it = d.upgradedAt.find(module);
    return it != d.upgradedAt.end() && it->second <= t;
  }

  // A paced file check on a station.
  bool Stat(std::uint32_t teskid, const std::string& fn) {
    t += kPace;
    return Holds(teskid, fn);
  }

  void Hop(std::uint32_t to, const std::string& fn) {
    t += kPace;  // the order
    auto& d = devices.at(to);
    if (!d.fileAt.contains(fn)) d.fileAt[fn] = t + site.timing.hop;
    // Bound: the file arrives `hop` seconds after the order.
    do t += kHopCheck;
    while (!Stat(to, fn));
  }

  // Whether node holds the file, or got it down the chain from its
  // nearest ancestor that holds it.
  void CheckFiles(std::uint32_t node, const std::string& fn) {
    if (node == 0 || Stat(node, fn)) return;
    CheckFiles(devices.at(node).spec->parent, fn);
    Hop(node, fn);
  }

  void SendFile(std::uint32_t target, const std::string& fn) {
    if (Stat(target, fn)) return;
    const std::uint32_t parent = devices.at(target).spec->parent;
    CheckFiles(parent, fn);
    Hop(target, fn);
  }

  void Watch(std::int64_t pub, Device& d, const std::string& module) {
    const double start = t;
    // Bound: at most 72 hours of checks.
    for (;;) {
      t += kWatch;
      if (d.spec->type == "station") t += kPace;  // a camera's version is in its record
      if (OnTarget(d, module)) return Report(pub, d.spec->serial, 4);
      if (t - start > kWatchLimit) break;
    }
    Report(pub, d.spec->serial, 5);
  }

  void Cycle() {
    for (const auto& task : site.tasks) {
      const std::string module = task.package.substr(0, task.package.find('_'));
      const std::string fn = "pkg-" + std::to_string(task.pubID);
      std::map<std::string, int> listed;  // the statuses as the detail lists them
      for (const auto& serial : task.devices) listed[serial] = Status(task.pubID, serial);
      std::vector<Device*> work3, work0, work2;
      for (const auto& serial : task.devices) {
        Device& d = BySerial(serial);
        if (d.spec->type == "station") t += kPace;  // the version read
        if (OnTarget(d, module)) {
          Report(task.pubID, serial, 4);
          continue;
        }
        const int s = listed[serial];
        if (s == 3) work3.push_back(&d);
        if (s == 0) work0.push_back(&d);
        if (s == 2) work2.push_back(&d);
      }
      for (Device* d : work3) Watch(task.pubID, *d, module);
      for (Device* d : work0) {
        SendFile(d->spec->type == "camera" ? d->spec->parent : d->spec->teskid, fn);
        Report(task.pubID, d->spec->serial, 1);
      }
      for (Device* d : work2) {
        t += kPace;  // the order
        if (!d->spec->faults.contains("never_upgrades")) d->upgradedAt[module] = t + site.timing.upgrade;
        Report(task.pubID, d->spec->serial, 3);
        Watch(task.pubID, *d, module);
      }
    }
  }
};

// The floor of the site's rollout; raises when it does not end.
double Floor(const sim::Site& site) {
  Model m;
  m.site = site;
  for (const auto& spec : m.site.devices) m.devices[spec.teskid].spec = &spec;
  for (const auto& task : m.site.tasks)
    for (const auto& serial : task.devices) m.status[{task.pubID, serial}] = 0;
  // Bound: every cycle moves each device on (relayed, ordered, watched
  // to its end); a thousand cycles is far beyond any site's rollout.
  for (int cycle = 0; cycle < 1000 && m.end == 0; ++cycle) {
    m.Cycle();
    if (m.end == 0) m.t += kRest;
  }
  qlog::Assert(m.end > 0, "the rollout does not end");
  return m.end;
}

// The critical path: each device alone on the site.
double CriticalPath(const sim::Site& site) {
  double longest = 0;
  for (const auto& task : site.tasks) {
    for (const auto& serial : task.devices) {
      sim::Site alone = site;
      alone.tasks = {task};
      alone.tasks.front().devices = {serial};
      longest = std::max(longest, Floor(alone));
    }
  }
  return longest;
}

// The site's devices by id and by serial, and how long a hop and an
// upgrade take until they are seen: a hop at the first check after it
// arrived (300 s after its order, then every 300 s), an upgrade at the
// first watch check after it completed.
struct Tree {
  explicit Tree(const sim::Site& site)
      : hopTime(kHopCheck * std::max(1.0, std::ceil(site.timing.hop / kHopCheck))),
        upgradeTime(kWatch * std::max(1.0, std::ceil(site.timing.upgrade / kWatch))) {
    for (const auto& d : site.devices) {
      byId[d.teskid] = &d;
      bySerial[d.serial] = &d;
    }
  }
  std::map<std::uint32_t, const sim::DeviceSpec*> byId;
  std::map<std::string, const sim::DeviceSpec*> bySerial;
  double hopTime;
  double upgradeTime;
};

double LowerBound(const sim::Site& site, int lanes) {
  const Tree tree(site);
  const auto& byId = tree.byId;
  const auto& bySerial = tree.bySerial;
  const double hopTime = tree.hopTime, upgradeTime = tree.upgradeTime;
  std::map<std::uint32_t, double> busy;  // per station: its hops and its upgrade, one at a time
  double calls = 0;
  for (const auto& task : site.tasks) {
    std::set<std::uint32_t> reached;  // every station the package must reach
    for (const auto& serial : task.devices) {
      const sim::DeviceSpec& d = *bySerial.at(serial);
      const bool station = d.type == "station";
      // The version read of the evaluation and of one watch check, the
      // order, and the question whether the target holds the package.
      calls += station ? 4 : 2;
      if (station && !d.faults.contains("never_upgrades")) busy[d.teskid] += upgradeTime;
      // Bound: the chain up to the station server, free of loops in a
      // site that loads.
      for (std::uint32_t node = station ? d.teskid : d.parent; node != 0 && reached.insert(node).second;
           node = byId.at(node)->parent) {
      }
    }
    for (const std::uint32_t node : reached) {
      calls += 2;  // the hop's order and one check
      busy[node] += hopTime;
      if (const std::uint32_t parent = byId.at(node)->parent; parent != 0) busy[parent] += hopTime;
    }
  }
  double bound = CriticalPath(site);
  for (const auto& [teskid, seconds] : busy) bound = std::max(bound, seconds);
  return std::max(bound, calls * kPace / std::max(lanes, 1));
}

// A schedule side by side with the agent's costs at zero, found by list
// scheduling: whenever a hop can start (its sender holds the package, or
// is the station server, and neither station takes part in another hop or
// upgrades), it starts, those with more listed devices below their
// receiver first; a hop is seen at its first 300-s check. A device's relay
// ends when its target holds the package (reported 1), the operator
// approves `approve` later, and the upgrade is ordered once approved and,
// for a station, once no hop to or from it is still needed and it is
// free; it is seen at the first 120-s watch check. A station that never
// upgrades is reported 5 after its 72-hour watch. Returns when every
// device has its final status. The paced station-server calls take no
// time here (the lower bound counts them), so on a small site the
// schedule may beat the critical path, which includes them.
double BestSchedule(const sim::Site& site) {
  constexpr double kNever = 1e18;
  const Tree tree(site);
  const auto& byId = tree.byId;
  const auto& bySerial = tree.bySerial;
  const double hopTime = tree.hopTime, upgradeTime = tree.upgradeTime;
  using Key = std::pair<std::int64_t, std::uint32_t>;  // (task, station)
  std::map<Key, double> holds;                       // when the station holds the task's package
  std::map<Key, std::size_t> below;                  // listed devices whose target lies under it
  std::set<Key> pending;                             // hops not yet started
  struct Work {
    std::int64_t pub = 0;
    const sim::DeviceSpec* d = nullptr;
    std::uint32_t target = 0;
    double approved = kNever;
    double done = kNever;
    bool ordered = false;
  };
  std::vector<Work> work;
  for (const auto& task : site.tasks) {
    for (const auto& serial : task.devices) {
      const sim::DeviceSpec* d = bySerial.at(serial);
      Work w;
      w.pub = task.pubID;
      w.d = d;
      w.target = d->type == "camera" ? d->parent : d->teskid;
      work.push_back(w);
      // Bound: the chain up to the station server, free of loops in a
      // site that loads.
      for (std::uint32_t node = w.target; node != 0; node = byId.at(node)->parent) {
        ++below[{task.pubID, node}];
        pending.insert({task.pubID, node});
      }
    }
  }
  std::map<std::uint32_t, double> busy;  // a station takes part in a hop or upgrades until then
  auto freeAt = [&](std::uint32_t node, double t) { return node == 0 || busy[node] <= t; };
  auto held = [&](const Key& k, double t) {
    const auto it = holds.find(k);
    return k.second == 0 || (it != holds.end() && it->second <= t);
  };
  // Whether a hop to or from the station is still to come.
  auto hopsNeed = [&](std::uint32_t node, double t) {
    for (const auto& [key, at] : holds)
      if (at > t && (key.second == node || byId.at(key.second)->parent == node)) return true;
    for (const auto& key : pending)
      if (key.second == node || byId.at(key.second)->parent == node) return true;
    return false;
  };
  double t = 0, end = 0;
  // Bound: each round starts something or moves t to the next moment
  // when something ends; every hop and every device ends once.
  for (std::size_t round = 0; round < 100000; ++round) {
    std::vector<Key> ready;
    for (const Key& k : pending) {
      const std::uint32_t parent = byId.at(k.second)->parent;
      if (held({k.first, parent}, t) && freeAt(k.second, t) && freeAt(parent, t)) ready.push_back(k);
    }
    std::stable_sort(ready.begin(), ready.end(), [&](const Key& a, const Key& b) { return below[a] > below[b]; });
    for (const Key& k : ready) {
      const std::uint32_t parent = byId.at(k.second)->parent;
      if (!freeAt(k.second, t) || !freeAt(parent, t)) continue;
      holds[k] = t + hopTime;
      busy[k.second] = t + hopTime;
      if (parent != 0) busy[parent] = t + hopTime;
      pending.erase(k);
    }
    bool finished = true;
    for (Work& w : work) {
      const double relayed = w.target == 0 ? 0 : holds.contains({w.pub, w.target}) ? holds[{w.pub, w.target}] : kNever;
      if (w.approved == kNever && relayed <= t) w.approved = relayed + site.timing.approve;
      const bool station = w.d->type == "station";
      if (!w.ordered && w.approved <= t && (!station || (freeAt(w.d->teskid, t) && !hopsNeed(w.d->teskid, t)))) {
        w.ordered = true;
        const bool never = w.d->faults.contains("never_upgrades");
        w.done = t + (never ? kWatchLimit : upgradeTime);
        if (station) busy[w.d->teskid] = never ? kNever : w.done;
      }
      finished = finished && w.done <= t;
      if (w.done < kNever) end = std::max(end, w.done);
    }
    if (finished) return end;
    // The next moment something ends.
    double next = kNever;
    for (const auto& [key, at] : holds)
      if (at > t) next = std::min(next, at);
    for (const auto& [node, until] : busy)
      if (until > t) next = std::min(next, until);
    for (const Work& w : work) {
      if (w.approved > t) next = std::min(next, w.approved);
      if (w.done > t) next = std::min(next, w.done);
    }
    qlog::Assert(next < kNever, "the schedule does not end");
    t = next;
  }
  qlog::Raise("the schedule does not end");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  const bool critical = argc == 3 && mode == "--critical-path";
  const bool lower = argc == 4 && mode == "--lower-bound";
  const bool best = argc == 3 && mode == "--best-schedule";
  if (argc != 2 && !critical && !lower && !best) {
    std::fprintf(stderr,
                 "usage: fwagent_rollout_floor [--critical-path | --lower-bound LANES | --best-schedule] SITE_FILE\n");
    return 2;
  }
  const char* file = argv[argc - 1];
  common::Error err;
  double floor = 0;
  qlog::Catch(&err, [&] {
    std::ifstream in(file);
    qlog::Assert(static_cast<bool>(in), "cannot read %s", file);
    std::stringstream text;
    text << in.rdbuf();
    const sim::Site site = sim::LoadSite(text.str());
    if (critical) {
      floor = CriticalPath(site);
    } else if (lower) {
      floor = LowerBound(site, std::atoi(argv[2]));
    } else if (best) {
      floor = BestSchedule(site);
    } else {
      floor = Floor(site);
    }
  });
  if (err) {
    std::fprintf(stderr, "rollout floor: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("%.0f\n", floor);
  return 0;
}
