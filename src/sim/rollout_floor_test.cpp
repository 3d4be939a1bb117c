// The floor program's bounds for side by side, on sites small enough to
// schedule by hand (a hop seen after 600 s: 400 s, checked every 300 s; an
// upgrade after 600 s: 500 s, watched every 120 s; approval 300 s after
// the report 1).
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace {

double Floor(const std::vector<std::string>& args, const std::string& site) {
  testsupport::TempDir tmp("rollout_floor");
  const std::string file = (tmp.path() / "site.yaml").string();
  std::ofstream(file) << site;
  std::vector<std::string> argv{FLOOR_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(file);
  const auto r = testsupport::RunProcess(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return std::stod(r.out);
}

std::string Site(const std::string& devices, const std::string& serials) {
  return "ident: t\nnetwork: n\ntiming: {hop: 400, upgrade: 500, approve: 300, heartbeat: 600}\ndevices:\n" + devices +
         "tasks:\n  - {pub_id: 1, prod: tesk.rom.s1, package: rom_V2.0, devices: [" + serials + "]}\nfaults: []\n";
}

std::string Station(const std::string& serial, int teskid, int parent) {
  return "  - {serial: " + serial + ", teskid: " + std::to_string(teskid) + ", type: station, parent: " +
         std::to_string(parent) + ", versions: {rom: V1.0, app: '1.0', ptt: P1, rdt: R1}}\n";
}

TEST(RolloutFloor, BestScheduleAndLowerBoundOfSmallTrees) {
  struct Case {
    const char* name;
    std::string site;
    double best;     // by hand
    double busiest;  // the busiest station's hops and upgrade, one at a time
  };
  const Case cases[] = {
      // S1 gets the package (600), sends it to S2 (1200); S1's upgrade
      // waits for that hop (1200 to 1800); S2, approved at 1500, is done
      // at 2100. S1 takes part in two hops and its upgrade.
      {"chain", Site(Station("S1", 1, 0) + Station("S2", 2, 1), "S1, S2"), 2100, 1800},
      // R sends to A (600 to 1200), then to B (1200 to 1800), then
      // upgrades (to 2400); B, approved at 2100, is done at 2700.
      {"fork", Site(Station("R", 1, 0) + Station("A", 2, 1) + Station("B", 3, 1), "R, A, B"), 2700, 2400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Floor({"--best-schedule"}, c.site), c.best) << c.name;
    const double critical = Floor({"--critical-path"}, c.site);
    const double bound = Floor({"--lower-bound", "1"}, c.site);
    EXPECT_EQ(bound, std::max(critical, c.busiest)) << c.name;
  }
}

}  // namespace
