// The real fwagent run as the site's service, against sitesim a hundred
// times faster than real time: what the service manager hears from it,
// and what the people on site see of a rollout.
#include "support/notify_socket.h"
#include "support/site_run.h"

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using testsupport::Cleanup;
using testsupport::Id;
using testsupport::Site;
using testsupport::SiteRun;

class SiteService : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testsupport::TestDbEnv().ok) << testsupport::TestDbEnv().why; }
  void TearDown() override { Cleanup(); }
};

// The lines of `all` that `wanted` holds, in order, each found after the
// one before.
bool InOrder(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
  auto at = all.begin();
  for (const std::string& w : wanted) {
    at = std::find(at, all.end(), w);
    if (at == all.end()) return false;
    ++at;
  }
  return true;
}

// A whole rollout under a service manager with a watchdog of 600 simulated
// seconds: ready before any work, a status line that follows each relay
// hop by hop, and pings all along (nothing in a healthy rollout holds a
// thread for that long).
TEST_F(SiteService, ManagerHearsReadinessTheRelayHopByHopAndPingsAllAlong) {
  testsupport::TempDir sock("notify");
  testsupport::NotifySocket manager(sock.path() / "notify");
  testsupport::SiteOptions options;
  options.agentEnv = {"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=600000000"};
  SiteRun run("site_service_notify", Site("[]"), options);
  ASSERT_TRUE(run.Finish(240s)) << run.Explain();
  EXPECT_EQ(run.Status("ST-C"), 4);
  EXPECT_EQ(run.Status("CAM"), 4);

  const std::vector<std::string> heard = manager.Texts();
  ASSERT_FALSE(heard.empty());
  EXPECT_TRUE(InOrder(heard, {"READY=1", "STATUS=started", "STATUS=fetching the task list",
                              "STATUS=task 1: evaluating 1 device", "STATUS=task 1: ST-C evaluating",
                              "STATUS=task 1: ST-C downloading", "STATUS=task 1: ST-C staged",
                              "STATUS=task 1: ST-C relaying, hop 1 of 3",
                              "STATUS=task 1: ST-C relaying, hop 2 of 3", "STATUS=task 1: ST-C relaying, hop 3 of 3",
                              "STATUS=task 1: ST-C delivered", "STATUS=task 1: ST-C watching",
                              "STATUS=task 1: ST-C done", "STATUS=waiting for the next cycle"}))
      << testing::PrintToString(heard);
  EXPECT_TRUE(InOrder(heard, {"STATUS=task 2: CAM relaying, hop 1 of 3", "STATUS=task 2: CAM relaying, hop 3 of 3",
                              "STATUS=task 2: CAM done"}))
      << testing::PrintToString(heard);
  EXPECT_TRUE(InOrder(heard, {"STATUS=task 2: CAM-OLD evaluating",
                              "STATUS=task 2: CAM-OLD failed: out of contact for more than 48 hours"}))
      << testing::PrintToString(heard);
  // Only a changed line is sent.
  std::vector<std::string> statuses;
  std::copy_if(heard.begin(), heard.end(), std::back_inserter(statuses),
               [](const std::string& l) { return l.rfind("STATUS=", 0) == 0; });
  EXPECT_EQ(std::adjacent_find(statuses.begin(), statuses.end()), statuses.end()) << testing::PrintToString(statuses);
  // No status line before readiness.
  const auto ready = std::find(heard.begin(), heard.end(), "READY=1");
  EXPECT_EQ(std::count_if(heard.begin(), ready, [](const std::string& l) { return l.rfind("STATUS=", 0) == 0; }), 0);
  // A ping every 300 simulated seconds (3 real ones) through the whole run.
  const auto lines = manager.Lines();
  std::vector<std::chrono::steady_clock::time_point> pings;
  for (const auto& l : lines)
    if (l.text == "WATCHDOG=1") pings.push_back(l.at);
  ASSERT_GE(pings.size(), 3u);
  for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_LT(pings[i] - pings[i - 1], 5s) << "ping " << i;
  EXPECT_EQ(run.AgentLog().find("停止看门狗通知"), std::string::npos) << run.AgentLog();
}

}  // namespace
