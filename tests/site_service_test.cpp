// The real fwagent run as the site's service, against sitesim a hundred
// times faster than real time: what the service manager hears from it,
// and what the people on site see of a rollout.
#include "support/notify_socket.h"
#include "support/site_run.h"

#include "common/fdio.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>

namespace {

using namespace std::chrono_literals;
using testsupport::Cleanup;
using testsupport::Id;
using testsupport::Site;
using testsupport::SiteRun;
using Json = nlohmann::json;
namespace fs = std::filesystem;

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

// Reads the agent's status.json every 50 ms while the rollout runs: each
// new state of each device ("ST-C relaying 2/3 on <teskid>"), and the
// output and exit status of `fwagent -status` the first time ST-C is
// relaying.
class StatusWatch {
 public:
  explicit StatusWatch(const fs::path& dir) : dir_(dir) {
    thread_ = std::thread([this] {
      // Bound: until Stop.
      while (!stop_) {
        Look();
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~StatusWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> States(const std::string& serial) const {
    std::vector<std::string> out;
    for (const auto& [s, state] : states_)
      if (s == serial) out.push_back(state);
    return out;
  }
  testsupport::ProcessResult shown;  // -status while ST-C was relaying

 private:
  void Look() {
    std::ifstream in(dir_ / "logs" / "status.json");
    const Json status = Json::parse(in, nullptr, false);
    if (!status.is_object()) return;
    for (const Json& t : status.value("tasks", Json::array())) {
      for (const Json& d : t.value("devices", Json::array())) {
        std::string state = d.value("phase", "");
        if (state == "relaying") {
          state += " " + std::to_string(d.value("hop", 0)) + "/" + std::to_string(d.value("hops", 0)) + " on " +
                   std::to_string(d.value("holder", -1));
        }
        const std::string serial = d.value("serial", "");
        if (seen_[serial] != state) states_.emplace_back(serial, state);
        seen_[serial] = state;
        if (serial == "ST-C" && state.rfind("relaying", 0) == 0 && shown.status < 0) {
          shown = testsupport::RunProcess({FWAGENT_BINARY, "-conf", (dir_ / "fwagent.yaml").string(), "-status"});
        }
      }
    }
  }

  fs::path dir_;
  std::atomic<bool> stop_{false};
  std::map<std::string, std::string> seen_;
  std::vector<std::pair<std::string, std::string>> states_;
  std::thread thread_;
};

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
  StatusWatch watch(run.dir());
  ASSERT_TRUE(run.Finish(240s)) << run.Explain();
  watch.Stop();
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
  // A ping every 300 simulated seconds (3 real ones) through the whole
  // run: never stopped (the agent says so when it stops them), and never
  // a whole watchdog interval (6 real seconds) without one.
  const auto lines = manager.Lines();
  std::vector<std::chrono::steady_clock::time_point> pings;
  for (const auto& l : lines)
    if (l.text == "WATCHDOG=1") pings.push_back(l.at);
  ASSERT_GE(pings.size(), 3u);
  for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_LT(pings[i] - pings[i - 1], 6s) << "ping " << i;
  EXPECT_EQ(run.AgentLog().find("停止看门狗通知"), std::string::npos) << run.AgentLog();
}

// Debian's node_exporter on a free loopback port with only the textfile
// collector, reading `dir`.
class NodeExporter {
 public:
  explicit NodeExporter(const fs::path& dir, const fs::path& work) {
    const int fd = common::ListenLoopback(1, &port_);
    ::close(fd);
    process_ = std::make_unique<testsupport::BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/prometheus-node-exporter", "--collector.disable-defaults",
                                 "--collector.textfile", "--collector.textfile.directory=" + dir.string(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
        work.string(), (work / "node_exporter").string());
  }
  // The text of /metrics, once it answers (empty after 10 s).
  std::string Scrape() {
    httplib::Client client("127.0.0.1", port_);
    // Bound: 100 tries, 100 ms apart.
    for (int i = 0; i < 100; ++i) {
      if (auto res = client.Get("/metrics"); res && res->status == 200) return res->body;
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

 private:
  int port_ = 0;
  std::unique_ptr<testsupport::BackgroundProcess> process_;
};

// The value of one series ("name{labels}") in a scrape; -1 when absent.
double Value(const std::string& scrape, const std::string& series) {
  std::istringstream in(scrape);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  return -1;
}

// The status view and the metrics follow the same kind of rollout:
// status.json holds each device's phase and hop as the simulator's journal
// has it, -status prints it as a table while the agent runs (exit 0), and
// says that no agent runs once it has stopped (exit 1), showing the last
// state; node_exporter serves the agent's metrics without a scrape error,
// with the figures of the journal.
TEST_F(SiteService, StatusViewAndMetricsFollowTheRolloutAsTheJournalHasIt) {
  testsupport::SiteOptions options;
  options.prepare = [](const fs::path& dir) { fs::create_directories(dir / "textfile"); };
  options.agentConf = "metrics_file: textfile/fwagent.prom\n";
  SiteRun run("site_service_status", Site("[]"), options);
  StatusWatch watch(run.dir());
  ASSERT_TRUE(run.Finish(240s)) << run.Explain();
  watch.Stop();

  // The road of ST-C's package, as the journal has it: 0 -> A -> B -> C.
  const std::vector<std::string> road = run.Hops({Id(1), Id(2), Id(3)});
  ASSERT_GE(road.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(road.begin(), road.begin() + 3),
            (std::vector<std::string>{"0->" + Id(1), Id(1) + "->" + Id(2), Id(2) + "->" + Id(3)}));
  const std::vector<std::string> states = watch.States("ST-C");
  EXPECT_TRUE(InOrder(states, {"relaying 1/3 on 0", "relaying 2/3 on " + Id(1), "relaying 3/3 on " + Id(2),
                               "delivered", "watching", "done"}))
      << testing::PrintToString(states);
  EXPECT_TRUE(InOrder(watch.States("CAM-OLD"), {"failed"})) << testing::PrintToString(watch.States("CAM-OLD"));

  // -status while the agent ran.
  EXPECT_EQ(watch.shown.status, 0) << watch.shown.out << watch.shown.err;
  EXPECT_NE(watch.shown.out.find("now:              "), std::string::npos) << watch.shown.out;
  EXPECT_TRUE(std::regex_search(watch.shown.out, std::regex("\n1 +ST-C +0  relaying +[-0-9: ]+  hop [123] of 3, file on ")))
      << watch.shown.out;

  // Once it has stopped: the last state, and no agent.
  const auto after = testsupport::RunProcess({FWAGENT_BINARY, "-conf", (run.dir() / "fwagent.yaml").string(), "-status"});
  EXPECT_EQ(after.status, 1);
  EXPECT_NE(after.err.find("fwagent is not running; its last status"), std::string::npos) << after.err;
  EXPECT_TRUE(std::regex_search(after.out, std::regex("\n1 +ST-C +4  done ")))  << after.out;
  EXPECT_TRUE(std::regex_search(after.out, std::regex("\n2 +CAM +4  done ")))  << after.out;
  EXPECT_TRUE(std::regex_search(after.out, std::regex("\n2 +CAM-OLD +5  failed .*out of contact for more than 48 hours")))
      << after.out;
  EXPECT_EQ(after.out.find("last hub contact: -"), std::string::npos) << after.out;

  // The metrics, as node_exporter serves them.
  NodeExporter exporter(run.dir() / "textfile", run.dir());
  const std::string scrape = exporter.Scrape();
  ASSERT_FALSE(scrape.empty()) << "node_exporter did not answer";
  EXPECT_EQ(Value(scrape, "node_textfile_scrape_error"), 0) << scrape;
  // An outcome counts once per device and task, however often a device
  // already done (or failed) is reported again in later cycles.
  std::map<int, std::set<std::pair<std::int64_t, std::string>>> outcomes;  // status -> (task, serial)
  std::size_t hubOk = 0, kesaOk = 0;
  for (const Json& j : run.journal()) {
    if (j.value("event", "") == "status")
      outcomes[j["status"].get<int>()].insert({j["pub_id"].get<std::int64_t>(), j["serial"].get<std::string>()});
    const bool ok = j.value("http", 0) == 200 && j.value("reply", "").find("\"code\":200") != std::string::npos;
    if (j.value("peer", "") == "hub" && ok) ++hubOk;
    if (j.value("peer", "") == "kesa" && ok) ++kesaOk;
  }
  EXPECT_EQ(Value(scrape, "fwagent_upgrades_total{result=\"done\"}"), outcomes[4].size()) << scrape;
  EXPECT_EQ(Value(scrape, "fwagent_upgrades_total{result=\"failed\"}"), outcomes[5].size()) << scrape;
  EXPECT_EQ(Value(scrape, "fwagent_relay_hop_duration_seconds_count"), run.Hops({Id(1), Id(2), Id(3)}).size());
  EXPECT_GT(Value(scrape, "fwagent_relay_hop_duration_seconds_sum"), 0);
  // A request that a peer answered just as the agent was stopped is in the
  // journal, but the stop abandoned it before it was counted: one at most
  // for each of the agent's threads that ask (the loop, the sweep).
  const auto counted = [&](const char* peer, std::size_t journal) {
    const auto n = Value(scrape, std::string("fwagent_peer_requests_total{outcome=\"ok\",peer=\"") + peer + "\"}");
    EXPECT_LE(n, static_cast<double>(journal)) << peer << "\n" << scrape;
    EXPECT_GE(n + 2, static_cast<double>(journal)) << peer << "\n" << scrape;
  };
  counted("hub", hubOk);
  counted("station_server", kesaOk);
  EXPECT_EQ(Value(scrape, "fwagent_downloads_total"), 2) << scrape;
  std::uintmax_t staged = 0;
  for (const auto& e : fs::directory_iterator(run.dir() / "xfer" / "dn"))
    if (e.path().extension() == ".body") staged += e.file_size();
  EXPECT_EQ(Value(scrape, "fwagent_download_bytes_total"), static_cast<double>(staged)) << scrape;
  EXPECT_EQ(Value(scrape, "fwagent_devices{status=\"4\",task=\"1\"}"), 1) << scrape;
  EXPECT_EQ(Value(scrape, "fwagent_devices{status=\"4\",task=\"2\"}"), 1) << scrape;
  EXPECT_EQ(Value(scrape, "fwagent_devices{status=\"5\",task=\"2\"}"), 1) << scrape;
  EXPECT_GT(Value(scrape, "fwagent_last_hub_contact_timestamp_seconds"), 1.7e9) << scrape;
  EXPECT_GE(Value(scrape, "fwagent_sweep_versions_written_total"), 1) << scrape;
  EXPECT_NE(scrape.find("fwagent_build_info{revision=\""), std::string::npos) << scrape;
}

}  // namespace
