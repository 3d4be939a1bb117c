// The built agent, started against the peer doubles and the test database,
// does its work: it fetches its settings, the task list and a task, and
// reports to the hub.
#include "support/abstract_server.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(AgentEndToEnd, OneCycleReportsADeviceOnItsTarget) {
  const auto env = testsupport::TestDbEnv();
  ASSERT_TRUE(env.ok) << env.why;
  ASSERT_EQ(env.params.port, 3306) << "the agent connects to port 3306 of DBHost";
  testsupport::TempDir tmp("e2e");
  testsupport::KesaDouble kesa;
  testsupport::OrlinDouble orlin("site-e2e");
  testsupport::PeerDouble packages;

  // A camera already on the target version.
  auto db = testsupport::OpenTestDb();
  const std::uint32_t cam = testsupport::TeskidBase() + 1;
  const long long now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string props = R"({"type":"camera","parent":"0","install_tx":"1","appVer":"3.1"})";
  *db << "REPLACE INTO device (teskid, props, updated) VALUES (:i, :p, :u)", soci::use(cam), soci::use(props), soci::use(now);
  orlin.Device("CAM-E2E", cam, "camera");
  orlin.Tasks(R"([{"hw_type":"ir","network":"net-e2e","pub_id":42}])");
  orlin.Detail(42, "[{\"device\":[{\"id\":5,\"serial\":\"CAM-E2E\",\"status\":3}],\"download\":\"" + packages.base() +
                       "/pkg/vuod_3.1\",\"prod\":\"cam.vuod\"}]");

  // The station server's settings on its abstract socket.
  const std::string syscfg = "{\"ORLIN\":{\"Host\":\"127.0.0.1\",\"Port\":" + std::to_string(orlin.port()) +
                             ",\"Ident\":\"site-e2e\",\"Proto\":\"http\"},\"DBHost\":\"" + env.params.host +
                             "\",\"DBPass\":\"" + env.params.pass + "\",\"DataXfer\":\"" + (tmp.path() / "xfer").string() +
                             "\"}";
  testsupport::AbstractServer station("kesa:admin", testsupport::HttpResponse(200, syscfg));
  const auto conf = tmp.path() / "fwagent.yaml";
  std::ofstream(conf) << "kesa_port: " << kesa.port() << "\nlogging:\n  path: logs\n";

  testsupport::BackgroundProcess agent({FWAGENT_BINARY, "-conf", conf.string()}, tmp.path().string(),
                                       (tmp.path() / "agent").string());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (orlin.Reports().empty() && agent.running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  const bool stillRunning = agent.running();
  const auto result = agent.Stop();
  *db << "DELETE FROM device WHERE teskid=:i", soci::use(cam);

  EXPECT_TRUE(stillRunning) << result.err;
  ASSERT_EQ(orlin.Reports().size(), 1u) << result.err;
  EXPECT_EQ(orlin.Reports()[0], (testsupport::OrlinDouble::Report{"net-e2e", 5, 4}));
  EXPECT_GE(orlin.AccessCodes().size(), 3u);  // task list, detail, lookups and the report each had their own
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "logs")) << "the log directory beside the configuration";
  int tokens = 0;
  *db << "SELECT COUNT(*) FROM tokens WHERE name='system'", soci::into(tokens);
  EXPECT_GE(tokens, 3);
}

}  // namespace
