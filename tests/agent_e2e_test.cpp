// The built agent, started against the peer doubles and the test database,
// does its work: it fetches its settings, the task list and a task, and
// reports to the hub; and it stops cleanly on a signal.
#include "support/abstract_server.h"
#include "support/notify_socket.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A camera already on the target version and a serial the hub does not
// know (reported 5 and logged in every cycle), in task 42.
class AgentEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    const auto env = testsupport::TestDbEnv();
    ASSERT_TRUE(env.ok) << env.why;
    ASSERT_EQ(env.params.port, 3306) << "the agent connects to port 3306 of DBHost";
    db = testsupport::OpenTestDb();
    const long long now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string props = R"({"type":"camera","parent":"0","install_tx":"1","appVer":"3.1"})";
    *db << "REPLACE INTO device (teskid, props, updated) VALUES (:i, :p, :u)", soci::use(cam), soci::use(props),
        soci::use(now);
    orlin.Device("CAM-E2E", cam, "camera");
    orlin.Tasks(R"([{"hw_type":"ir","network":"net-e2e","pub_id":42}])");
    orlin.Detail(42, "[{\"device\":[{\"id\":5,\"serial\":\"CAM-E2E\",\"status\":3},{\"id\":6,\"serial\":\"GHOST\",\"status\":0}],"
                     "\"download\":\"" + packages.base() + "/pkg/vuod_3.1\",\"prod\":\"cam.vuod\"}]");

    Station(orlin.port());
    std::ofstream(conf) << "kesa_port: " << kesa.port() << "\nlogging:\n  path: logs\n";
  }
  // The station server's settings on its abstract socket, naming the hub
  // at that port.
  void Station(int hubPort) {
    const auto env = testsupport::TestDbEnv();
    const std::string syscfg = "{\"ORLIN\":{\"Host\":\"127.0.0.1\",\"Port\":" + std::to_string(hubPort) +
                               ",\"Ident\":\"site-e2e\",\"Proto\":\"http\"},\"DBHost\":\"" + env.params.host +
                               "\",\"DBPass\":\"" + env.params.pass + "\",\"DataXfer\":\"" +
                               (tmp.path() / "xfer").string() + "\"}";
    station.reset();
    station = std::make_unique<testsupport::AbstractServer>("kesa:admin", testsupport::HttpResponse(200, syscfg));
  }
  void TearDown() override {
    if (db) *db << "DELETE FROM device WHERE teskid=:i", soci::use(cam);
  }

  std::unique_ptr<testsupport::BackgroundProcess> Start(
      const std::vector<std::string>& flags = {},
      testsupport::BackgroundProcess::Stdout out = testsupport::BackgroundProcess::Stdout::File,
      const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    for (const std::string& a : {std::string(FWAGENT_BINARY), std::string("-conf"), conf.string()}) argv.push_back(a);
    argv.insert(argv.end(), flags.begin(), flags.end());
    return std::make_unique<testsupport::BackgroundProcess>(argv, tmp.path().string(), (tmp.path() / "agent").string(),
                                                            out);
  }
  // Waits until the hub holds both reports of a cycle more than before.
  bool CycleDone(testsupport::BackgroundProcess& agent, std::size_t before = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (orlin.Reports().size() < before + 2 && agent.running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    return orlin.Reports().size() >= before + 2;
  }
  std::string Log() const {
    std::ifstream in(tmp.path() / "logs" / "log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  const std::uint32_t cam = testsupport::TeskidBase() + 1;
  testsupport::TempDir tmp{"e2e"};
  const std::filesystem::path conf = tmp.path() / "fwagent.yaml";
  testsupport::KesaDouble kesa;
  testsupport::OrlinDouble orlin{"site-e2e"};
  testsupport::PeerDouble packages;
  std::unique_ptr<testsupport::AbstractServer> station;
  std::unique_ptr<soci::session> db;
};

TEST_F(AgentEndToEnd, OneCycleReportsADeviceOnItsTarget) {
  auto agent = Start();
  const bool done = CycleDone(*agent);
  const bool stillRunning = agent->running();
  const auto result = agent->Stop();

  EXPECT_TRUE(stillRunning) << result.err;
  ASSERT_TRUE(done) << result.err;
  EXPECT_EQ(orlin.Reports()[0], (testsupport::OrlinDouble::Report{"net-e2e", 5, 4}));
  EXPECT_EQ(orlin.Reports()[1], (testsupport::OrlinDouble::Report{"net-e2e", 6, 5}));
  EXPECT_GE(orlin.AccessCodes().size(), 3u);  // task list, detail, lookups and the report each had their own
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "logs")) << "the log directory beside the configuration";
  int tokens = 0;
  *db << "SELECT COUNT(*) FROM tokens WHERE name='system'", soci::into(tokens);
  EXPECT_GE(tokens, 3);
}

// SIGHUP too: a hand-run agent whose SSH session drops stops as cleanly
// as the service does.
TEST_F(AgentEndToEnd, SigtermSigintAndSighupStopItCleanly) {
  for (const auto& [sig, name] :
       {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(tmp.path() / "logs");
    const std::size_t before = orlin.Reports().size();
    auto agent = Start();
    ASSERT_TRUE(CycleDone(*agent, before));
    const auto started = std::chrono::steady_clock::now();
    const auto result = agent->Signal(sig, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(result.status, 0) << result.err;
    // The cycle's item, then the stop: nothing pending was lost.
    const std::string log = Log();
    const auto ghost = log.find("[ 6 ]获取设备[ GHOST ]信息失败,升级失败");
    const auto stop = log.find(std::string("收到信号[ ") + name + " ],服务停止");
    EXPECT_NE(ghost, std::string::npos) << log;
    EXPECT_NE(stop, std::string::npos) << log;
    EXPECT_LT(ghost, stop) << log;
  }
}

// With -debug the agent traces every request on standard output; when
// nobody reads it any more, the trace fails and the agent goes on.
TEST_F(AgentEndToEnd, TraceIntoAClosedPipeDoesNotEndIt) {
  auto agent = Start({"-debug"}, testsupport::BackgroundProcess::Stdout::ClosedPipe);
  const bool done = CycleDone(*agent);
  const bool stillRunning = agent->running();
  const auto result = agent->Signal(SIGTERM, 5s);
  EXPECT_TRUE(done) << result.err;
  EXPECT_TRUE(stillRunning) << "status " << result.status << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
}

// Under systemd with a watchdog: ready once started, pings while the loop
// moves; a loop held in one request (a hub that never answers, with a
// request time-out of 60 s) stops the pings within the watchdog interval
// of 2 s, and the log says which thread is still.
TEST_F(AgentEndToEnd, WatchdogPingsStopWhileTheLoopIsHeldInOneRequest) {
  testsupport::SilentServer hub;
  Station(hub.port());
  testsupport::NotifySocket manager(tmp.path() / "notify");
  auto agent = Start({}, testsupport::BackgroundProcess::Stdout::File,
                     {"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=2000000"});
  ASSERT_TRUE(manager.WaitFor("READY=1", 10s)) << agent->Stop().err;
  // The loop's first request to the hub holds it from when it connects.
  const auto held = hub.WaitForConnection(30s);
  ASSERT_TRUE(held) << agent->Stop().err;
  // Bound: the log says so within 20 s (2 s of the watchdog, and a slow
  // sanitizer build's start).
  for (int i = 0; i < 200 && Log().find("停止看门狗通知") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  const auto stopSaid = std::chrono::steady_clock::now();  // the line was there by now
  std::this_thread::sleep_for(2s);  // two pings' time: none after the line
  const bool stillRunning = agent->running();
  const auto result = agent->Signal(SIGTERM, 5s);
  EXPECT_TRUE(stillRunning) << result.err;

  std::size_t pings = 0;
  std::optional<std::chrono::steady_clock::time_point> ready, lastPing;
  for (const auto& l : manager.Lines()) {
    if (l.text == "READY=1") ready = l.at;
    if (l.text == "WATCHDOG=1") {
      ++pings;
      lastPing = l.at;
    }
  }
  ASSERT_TRUE(ready && lastPing) << "no ping at all";
  // Pings every second while the loop moves, then none from about 2 s
  // after it entered the request until the test stopped it.
  EXPECT_LE(*lastPing - *held, 4s) << pings << " pings";
  // The turn that says so sends none, and the turns after it neither (the
  // last ping came a turn, a second, before the line).
  EXPECT_LT(*lastPing - stopSaid, 0s) << "a ping after the agent said it stops them";
  EXPECT_NE(Log().find("线程[ loop ]已"), std::string::npos) << Log();
  EXPECT_NE(Log().find("停止看门狗通知"), std::string::npos) << Log();
  const std::vector<std::string> texts = manager.Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "STOPPING=1"), texts.end());
}

}  // namespace
