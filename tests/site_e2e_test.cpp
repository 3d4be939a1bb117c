// The real fwagent against sitesim, both a hundred times faster than real
// time: whole rollouts checked from the simulator's journal and the
// database.
#include "support/site_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

namespace {

using namespace std::chrono_literals;
using testsupport::Cleanup;
using testsupport::Id;
using testsupport::Props;
using testsupport::Site;
using testsupport::SiteRun;
namespace fs = std::filesystem;

class SiteE2E : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testsupport::TestDbEnv().ok) << testsupport::TestDbEnv().why; }
  void TearDown() override { Cleanup(); }
};

// Objects that libfaketime names after a PID: those of dead processes go,
// those of live ones and anything else stay.
TEST(FaketimeObjects, OnlyThoseOfDeadProcessesAreRemoved) {
  testsupport::TempDir dir("faketime_objects");
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string live = std::to_string(getpid()), gone = std::to_string(dead);
  const std::vector<std::pair<std::string, bool>> cases{
      {"faketime_shm_" + gone, false},      {"sem.faketime_sem_" + gone, false},
      {"faketime_shm_" + live, true},       {"sem.faketime_sem_" + live, true},
      {"faketime_shm_" + gone + "x", true}, {"sem.faketime_sem_", true},
      {"faketime_shm_-" + gone, true},      {"other_" + gone, true},
  };
  for (const auto& [name, stays] : cases) std::ofstream(dir.path() / name) << "x";
  EXPECT_EQ(testsupport::RemoveStaleFaketimeObjects(dir.path()), 2u);
  for (const auto& [name, stays] : cases) EXPECT_EQ(fs::exists(dir.path() / name), stays) << name;
}

// The runs' ends read every error output for these reports: one missed is
// a sanitizer finding that no run ever shows.
TEST(SanitizerReport, FindsEachSanitizersFirstLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x6\n    #0 0x1 in f\n",
       "==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x6"},
      {"ok\n/src/a.cpp:9:3: runtime error: signed integer overflow\n", "/src/a.cpp:9:3: runtime error: signed integer overflow"},
      {"WARNING: ThreadSanitizer: data race (pid=4)\n", "WARNING: ThreadSanitizer: data race (pid=4)"},
      {"==3==ERROR: LeakSanitizer: detected memory leaks\n", "==3==ERROR: LeakSanitizer: detected memory leaks"},
      {"fwagent: stopped\nthe runtime error rate: 0\n", ""},
      {"", ""},
  };
  for (const auto& [text, first] : cases) EXPECT_EQ(testsupport::SanitizerReport(text), first) << text;
}

// A process under libfaketime that is killed leaves its objects behind;
// the sweep clears them, so that a later process with that PID can start.
TEST(FaketimeObjects, AKilledProcessLeavesObjectsThatTheSweepClears) {
  testsupport::TempDir dir("faketime_killed");
  testsupport::BackgroundProcess sleeper(
      {"/usr/bin/env", std::string("LD_PRELOAD=") + FAKETIME_LIBRARY, "FAKETIME=+0 x1", "/bin/sleep", "60"},
      dir.path().string(), (dir.path() / "sleep").string());
  const fs::path sem = fs::path("/dev/shm") / ("sem.faketime_sem_" + std::to_string(sleeper.pid()));
  for (int i = 0; i < 100 && !fs::exists(sem); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(sem)) << "libfaketime no longer makes its semaphore: the sweep has nothing to do";
  sleeper.Kill();
  EXPECT_TRUE(fs::exists(sem));
  testsupport::RemoveStaleFaketimeObjects();
  EXPECT_FALSE(fs::exists(sem));
  EXPECT_FALSE(fs::exists(fs::path("/dev/shm") / ("faketime_shm_" + std::to_string(sleeper.pid()))));
}

TEST_F(SiteE2E, WholeRoadOfAStationThreeLevelsDeepAndACamera) {
  SiteRun run("site_e2e_road", Site("[]"));
  ASSERT_TRUE(run.Finish(240s)) << run.Explain();
  EXPECT_EQ(run.Status("ST-C"), 4);
  EXPECT_EQ(run.Status("CAM"), 4);
  EXPECT_EQ(run.Status("CAM-OLD"), 5) << "out of contact";
  // Each package went down the tree once: station server -> A -> B -> C.
  const std::vector<std::string> chain{"0->" + Id(1), Id(1) + "->" + Id(2), Id(2) + "->" + Id(3)};
  std::vector<std::string> hops = run.Hops({Id(1), Id(2), Id(3)});
  std::vector<std::string> twice = chain;
  twice.insert(twice.end(), chain.begin(), chain.end());
  EXPECT_EQ(hops, twice) << run.Explain();
  EXPECT_EQ(run.Count("/api/telop/upgrade/station"), 1u);
  EXPECT_EQ(run.Count("/api/telop/upgrade/camera"), 1u);
  // The success report recorded the leaf's new ROM; the sweep recorded the
  // versions the root station reports.
  EXPECT_NE(Props(3).find("\"romVer\":\"V2.0\""), std::string::npos) << Props(3);
  EXPECT_NE(Props(1).find("\"pttVer\":\"P1\""), std::string::npos) << Props(1);
  EXPECT_NE(Props(1).find("\"romVer\":\"V1.0\""), std::string::npos) << Props(1);
  testsupport::ExpectNothingLost(run, {{"ST-C", Id(3), "V2.0"}, {"CAM", Id(4), "3.1"}});
}

TEST_F(SiteE2E, AgentKilledDuringAWatchResumesFromWhatTheHubHolds) {
  SiteRun run("site_e2e_kill", Site("[]"));
  // The station's upgrade was ordered and the agent is watching it.
  ASSERT_TRUE(run.WaitForJournal({{"event", "status"}, {"serial", "ST-C"}, {"status", 3}}, 120s));
  run.KillAndRestartAgent();
  ASSERT_TRUE(run.Finish(240s)) << run.Explain();
  EXPECT_EQ(run.Status("ST-C"), 4);
  EXPECT_EQ(run.Status("CAM"), 4);
  EXPECT_EQ(run.Count("/api/telop/upgrade/station"), 1u) << "the restarted agent watches; it does not order again";
  EXPECT_NE(Props(3).find("\"romVer\":\"V2.0\""), std::string::npos) << Props(3);
  testsupport::ExpectNothingLost(run, {{"ST-C", Id(3), "V2.0"}, {"CAM", Id(4), "3.1"}});
}

// With devices in flight the camera's upgrade is ordered while the
// station's is still watched (one at a time, the camera's order waits for
// the station's report 4); each device's road is the same.
TEST_F(SiteE2E, DevicesInFlightAreOrderedWhileOthersAreWatched) {
  testsupport::SiteOptions options;
  options.agentConf = "parallel:\n  devices: 4\n";
  SiteRun run("site_e2e_parallel", Site("[]"), options);
  ASSERT_TRUE(run.Finish(240s)) << run.Explain();
  EXPECT_EQ(run.Status("ST-C"), 4);
  EXPECT_EQ(run.Status("CAM"), 4);
  EXPECT_EQ(run.Status("CAM-OLD"), 5) << "out of contact";
  const auto reported = [&](const std::string& serial, int status) {
    for (const auto& j : run.journal())
      if (j.value("event", "") == "status" && j.value("serial", "") == serial && j.value("status", 0) == status)
        return j.value("at", 0.0);
    ADD_FAILURE() << serial << " was not reported " << status;
    return 0.0;
  };
  EXPECT_LT(reported("CAM", 3), reported("ST-C", 4)) << run.Explain();
  EXPECT_EQ(run.Count("/api/telop/upgrade/station"), 1u);
  EXPECT_EQ(run.Count("/api/telop/upgrade/camera"), 1u);
  testsupport::ExpectNothingLost(run, {{"ST-C", Id(3), "V2.0"}, {"CAM", Id(4), "3.1"}});
}

// --- side by side on a radio tree --------------------------------------------

// A site of 24 devices on three levels: stations R1 and R2 under the station
// server, three under each of those, two under each of the six, and a camera
// under each of four of the twelve; one task upgrades every station's ROM,
// one the cameras. The radio's limits are modelled: shared airtime (a hop
// of the 64 KiB package alone takes about 150 s), a station off the air
// while it upgrades, the station server honouring only its latest token and
// taking two requests at once. `bad`: a station of the third level whose
// upgrade never completes.
std::string RadioSite(const std::string& bad = "") {
  std::string devices, stations, cameras;
  const std::string v = "versions: {rom: V1.0, app: '1.0', ptt: P1, rdt: R1}";
  auto station = [&](const std::string& serial, std::uint32_t id, std::uint32_t parent) {
    devices += "  - {serial: " + serial + ", teskid: " + Id(id) + ", type: station, parent: " +
               (parent == 0 ? "0" : Id(parent)) + ", " + v + (serial == bad ? ", faults: [never_upgrades]" : "") + "}\n";
    stations += (stations.empty() ? "" : ", ") + serial;
  };
  int cams = 0;
  for (std::uint32_t a = 1; a <= 2; ++a) {
    station("R" + std::to_string(a), a, 0);
    for (std::uint32_t b = 1; b <= 3; ++b) {
      const std::uint32_t mid = 10 + a * 3 + b;
      station("R" + std::to_string(a) + "-" + std::to_string(b), mid, a);
      for (std::uint32_t c = 1; c <= 2; ++c) {
        const std::uint32_t leaf = 100 + mid * 2 + c;
        station("R" + std::to_string(a) + "-" + std::to_string(b) + "-" + std::to_string(c), leaf, mid);
        if (c == 1 && cams < 4) {
          const std::string cam = "CAM-" + std::to_string(++cams);
          devices += "  - {serial: " + cam + ", teskid: " + Id(500 + static_cast<std::uint32_t>(cams)) +
                     ", type: camera, parent: " + Id(leaf) + ", versions: {ruod: '12', vuod: '3.0'}}\n";
          cameras += (cameras.empty() ? "" : ", ") + cam;
        }
      }
    }
  }
  return "ident: e2e-radio\nnetwork: net-radio\ntiming: {hop: 150, upgrade: 200, approve: 120, heartbeat: 600}\n"
         "radio: {link_rate: 440, latest_token_only: true, max_requests: 2}\n"
         "devices:\n" + devices +
         "tasks:\n"
         "  - {pub_id: 1, prod: tesk.rom.s, package: rom_V2.0, devices: [" + stations + "]}\n"
         "  - {pub_id: 2, prod: cam.vuod.c, package: vuod_3.1, devices: [" + cameras + "]}\n"
         "faults: []\n";
}

// The agent side by side; the sweep's hours away from the rollout, since
// its call sequences would come between the loop's and the station server
// honours only its latest token. (At twice the others' speed a loaded
// sanitizer run saw its requests time out: a minute is 0.3 s there.)
testsupport::SiteOptions SideBySide() {
  testsupport::SiteOptions options;
  options.agentConf = "parallel:\n  devices: 12\n  relays: 6\n";
  options.sweepHours = "[20, 23]";
  return options;
}

std::vector<testsupport::Target> RadioTargets(const std::string& bad = "") {
  std::vector<testsupport::Target> out;
  for (std::uint32_t a = 1; a <= 2; ++a) {
    out.push_back({"R" + std::to_string(a), Id(a), "V2.0"});
    for (std::uint32_t b = 1; b <= 3; ++b) {
      const std::uint32_t mid = 10 + a * 3 + b;
      out.push_back({"R" + std::to_string(a) + "-" + std::to_string(b), Id(mid), "V2.0"});
      for (std::uint32_t c = 1; c <= 2; ++c) {
        const std::string serial = "R" + std::to_string(a) + "-" + std::to_string(b) + "-" + std::to_string(c);
        if (serial != bad) out.push_back({serial, Id(100 + mid * 2 + c), "V2.0"});
      }
    }
  }
  for (std::uint32_t c = 1; c <= 4; ++c) out.push_back({"CAM-" + std::to_string(c), Id(500 + c), "3.1"});
  return out;
}

// Every device of the radio site upgrades side by side, within the tree's
// rules (the protocol checker reads the journal at the end of every run).
TEST_F(SiteE2E, RadioSiteUpgradesSideBySideWithinTheTreesRules) {
  SiteRun run("site_e2e_radio", RadioSite(), SideBySide());
  ASSERT_TRUE(run.Finish(300s)) << run.Explain();
  const auto targets = RadioTargets();
  for (const auto& t : targets) EXPECT_EQ(run.Status(t.serial), 4) << t.serial;
  testsupport::ExpectNothingLost(run, targets);
  // Side by side for real: at some moment more than one hop was on its way.
  std::size_t most = 0;
  std::set<std::string> flying;
  for (const auto& j : run.journal()) {
    if (j.value("path", "") == "/api/telop/file" && j.value("method", "") == "POST") {
      flying.insert(j["form"]["teskid"].get<std::string>() + j["form"]["file"].get<std::string>());
    }
    if (j.value("event", "") == "arrived") flying.erase(std::to_string(j["teskid"].get<std::uint32_t>()) + j["file"].get<std::string>());
    most = std::max(most, flying.size());
  }
  EXPECT_GE(most, 3u);
  // And the hops through a station went before its own upgrade: no hop
  // from a station after its upgrade was ordered (a station that never
  // completes would hold what lies below it).
  std::map<std::string, double> firstAsked, upgradeOrdered;
  std::size_t waited = 0;
  for (const auto& j : run.journal()) {
    const std::string path = j.value("path", "");
    if (!j.contains("form") || j.value("reply", "").find("\"code\":200") == std::string::npos) continue;
    const std::string teskid = j["form"].value("teskid", "");
    if (path == "/api/telop/file" && j.value("method", "") == "GET") firstAsked.emplace(teskid, j.value("at", 0.0));
    if (path == "/api/telop/upgrade/station") upgradeOrdered.emplace(teskid, j.value("at", 0.0));
    if (path == "/api/telop/file" && j.value("method", "") == "POST") {
      const auto asked = firstAsked.find(teskid);
      const auto upgraded = upgradeOrdered.find(j["form"].value("from", ""));
      waited += asked != firstAsked.end() && upgraded != upgradeOrdered.end() && asked->second < upgraded->second;
    }
  }
  EXPECT_EQ(waited, 0u);
}

// The agent dies with many devices in flight and is started again: nothing
// persisted, every device resumes from what the hub holds and finishes.
TEST_F(SiteE2E, RadioSiteAgentKilledWithDevicesInFlightFinishesAfterTheRestart) {
  SiteRun run("site_e2e_radio_kill", RadioSite(), SideBySide());
  // The top station approved: its order waits while hops below it are on
  // their way, and the restarted agent must not order it while a hop the
  // killed one ordered may still be on the air.
  ASSERT_TRUE(run.WaitForJournal({{"event", "approved"}, {"serial", "R1"}}, 120s));
  run.KillAndRestartAgent();
  ASSERT_TRUE(run.Finish(300s)) << run.Explain();
  const auto targets = RadioTargets();
  for (const auto& t : targets) EXPECT_EQ(run.Status(t.serial), 4) << t.serial;
  testsupport::ExpectNothingLost(run, targets);
}

// One station never completes its upgrade: the others finish about as on
// a healthy site, long before its 72-hour watch ends.
TEST_F(SiteE2E, RadioSiteStationThatNeverUpgradesHoldsNoOne) {
  SiteRun run("site_e2e_radio_bad", RadioSite("R1-1-2"), SideBySide());
  const auto targets = RadioTargets("R1-1-2");
  std::vector<testsupport::Json> done;
  for (const auto& t : targets) done.push_back({{"event", "status"}, {"serial", t.serial}, {"status", 4}});
  const auto missing = run.WaitForJournalAll(done, 300s);
  ASSERT_TRUE(missing.empty()) << missing.front().dump();
  run.Finish(0s);  // R1-1-2's watch has days to go
  double last = 0;
  for (const auto& j : run.journal())
    if (j.value("event", "") == "status" && j.value("status", 0) == 4) last = std::max(last, j.value("at", 0.0));
  EXPECT_LT(last, 6 * 3600.0) << "the healthy devices waited for R1-1-2";
  EXPECT_EQ(run.Status("R1-1-2"), 3) << "still watched";
  testsupport::ExpectNothingLost(run, targets);
}

}  // namespace
