// The real fwagent against sitesim, both a hundred times faster than real
// time: whole rollouts checked from the simulator's journal and the
// database.
#include "support/site_run.h"

#include <sys/wait.h>
#include <unistd.h>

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

TEST_F(SiteE2E, HubRefusingTheAccessStepForAWhile) {
  SiteRun run("site_e2e_hub", Site("[{path: /api/access/, fault: refuse, from: 0, until: 900}]"));
  ASSERT_TRUE(run.Finish(240s)) << run.Explain();
  EXPECT_GT(run.Count("/api/access/", "refuse"), 0u);
  EXPECT_EQ(run.Status("ST-C"), 4);
  EXPECT_EQ(run.Status("CAM"), 4);
}

TEST_F(SiteE2E, StationServerDownForAWhile) {
  SiteRun run("site_e2e_kesa", Site("[{path: /api/, fault: http500, from: 200, until: 1500}]"));
  ASSERT_TRUE(run.Finish(240s)) << run.Explain();
  EXPECT_GT(run.Count("/api/login", "http500"), 0u);
  EXPECT_EQ(run.Status("ST-C"), 4);
  EXPECT_EQ(run.Status("CAM"), 4);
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

}  // namespace
