// The real fwagent against sitesim, both a hundred times faster than real
// time: whole rollouts checked from the simulator's journal and the
// database.
#include "support/site_run.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Cleanup;
using testsupport::Id;
using testsupport::Props;
using testsupport::Site;
using testsupport::SiteRun;

class SiteE2E : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testsupport::TestDbEnv().ok) << testsupport::TestDbEnv().why; }
  void TearDown() override { Cleanup(); }
};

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

}  // namespace
