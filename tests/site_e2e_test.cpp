// The real fwagent against sitesim, both a hundred times faster than real
// time: whole rollouts checked from the simulator's journal and the
// database.
#include "support/process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// One run: sitesim with a site file, fwagent against it, until every task
// device is at 4 or 5 (or the time is up).
class SiteRun {
 public:
  SiteRun(const std::string& name, const std::string& site) : tmp_(name) {
    const auto env = testsupport::TestDbEnv();
    const fs::path dir = tmp_.path();
    std::ofstream(dir / "site.yaml") << site;
    fs::create_directories(dir / "xfer");
    // Both start at the same fake moment, 03:00 UTC, so that the hours of
    // the version sweep's window are known.
    const std::vector<std::string> faketime{"/usr/bin/faketime", "-f", "@2026-06-16 03:00:00 x100"};
    std::vector<std::string> simArgs = faketime;
    for (const std::string& a :
         {std::string(SITESIM_BINARY), std::string("--site"), (dir / "site.yaml").string(), std::string("--data-dir"),
          (dir / "xfer").string(), std::string("--journal"), (dir / "journal.jsonl").string(), std::string("--ports-file"),
          (dir / "ports.yaml").string(), std::string("--exit-when-done"), std::string("--no-view"), std::string("--db-host"),
          env.params.host, std::string("--db-user"), env.params.user, std::string("--db-pass"), env.params.pass,
          std::string("--db-name"), env.params.name})
      simArgs.push_back(a);
    setenv("TZ", "UTC", 1);
    // faketime preloads itself; a sanitizer build must accept that.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
    sim_ = std::make_unique<testsupport::BackgroundProcess>(simArgs, dir.string(), (dir / "sim").string());
    for (int i = 0; i < 200 && !fs::exists(dir / "ports.yaml"); ++i) std::this_thread::sleep_for(50ms);
    std::ifstream ports(dir / "ports.yaml");
    std::string key;
    int kesaPort = 0;
    while (ports >> key) {
      int value = 0;
      ports >> value;
      if (key == "kesa_port:") kesaPort = value;
    }
    std::ofstream(dir / "fwagent.yaml") << "kesa_port: " << kesaPort << "\nlogging:\n  path: logs\nver_query_time: [0, 23]\n";
    agentArgs_ = faketime;
    agentArgs_.push_back(FWAGENT_BINARY);
    agentArgs_.push_back("-conf");
    agentArgs_.push_back((dir / "fwagent.yaml").string());
    StartAgent();
  }

  void StartAgent() {
    agent_ = std::make_unique<testsupport::BackgroundProcess>(agentArgs_, tmp_.path().string(),
                                                              (tmp_.path() / ("agent" + std::to_string(++starts_))).string());
  }
  // The agent dies at once, as in a crash, and is started again.
  void KillAndRestartAgent() {
    agent_->Kill();
    StartAgent();
  }

  // Waits until the journal holds a line with all the given members.
  bool WaitForJournal(const Json& wanted, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(tmp_.path() / "journal.jsonl");
      for (std::string line; std::getline(in, line);) {
        const Json j = Json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        bool all = true;
        for (const auto& [k, v] : wanted.items()) all = all && j.contains(k) && j[k] == v;
        if (all) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Waits for the simulator to see every device at 4 or 5; false on time-out.
  bool Finish(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (sim_->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    const bool done = !sim_->running();
    simResult_ = sim_->Stop();
    agentResult_ = agent_->Stop();
    std::ifstream in(tmp_.path() / "journal.jsonl");
    for (std::string line; std::getline(in, line);) journal_.push_back(Json::parse(line));
    return done && simResult_.status == 0;
  }

  const std::vector<Json>& journal() const { return journal_; }
  std::string Explain() const { return "sitesim:\n" + simResult_.out + simResult_.err + "\nfwagent:\n" + agentResult_.err; }

  // The final status of a device on the hub.
  int Status(const std::string& serial) const {
    int status = -1;
    for (const auto& j : journal_)
      if (j.value("event", "") == "status" && j.value("serial", "") == serial) status = j["status"].get<int>();
    return status;
  }

  // Hop orders "from->to" that the station server accepted, for a receiver set.
  std::vector<std::string> Hops(const std::set<std::string>& receivers) const {
    std::vector<std::string> out;
    for (const auto& j : journal_) {
      if (j.value("path", "") != "/api/telop/file" || j.value("method", "") != "POST") continue;
      if (j.value("reply", "").find("\"code\":200") == std::string::npos) continue;
      const std::string to = j["form"]["teskid"].get<std::string>();
      if (receivers.contains(to)) out.push_back(j["form"]["from"].get<std::string>() + "->" + to);
    }
    return out;
  }

  std::size_t Count(const std::string& path, const std::string& fault = "") const {
    std::size_t n = 0;
    for (const auto& j : journal_)
      if (j.value("path", "").rfind(path, 0) == 0 && j.value("fault", "") == fault) ++n;
    return n;
  }

 private:
  testsupport::TempDir tmp_;
  std::vector<std::string> agentArgs_;
  int starts_ = 0;
  std::unique_ptr<testsupport::BackgroundProcess> sim_, agent_;
  testsupport::ProcessResult simResult_, agentResult_;
  std::vector<Json> journal_;
};

std::string Id(std::uint32_t n) { return std::to_string(testsupport::TeskidBase() + n); }

// A tree three levels deep with a camera under the leaf, and a camera out
// of contact.
std::string Site(const std::string& faults) {
  return "ident: e2e\nnetwork: net-e2e\ntiming: {hop: 150, upgrade: 200, approve: 120, heartbeat: 600}\n"
         "devices:\n"
         "  - {serial: ST-A, teskid: " + Id(1) + ", type: station, parent: 0, versions: {rom: V1.0, app: '1.0', ptt: P1, rdt: R1}}\n"
         "  - {serial: ST-B, teskid: " + Id(2) + ", type: station, parent: " + Id(1) + ", versions: {rom: V1.0, app: '1.0', ptt: P1, rdt: R1}}\n"
         "  - {serial: ST-C, teskid: " + Id(3) + ", type: station, parent: " + Id(2) + ", versions: {rom: V1.0, app: '1.0', ptt: P1, rdt: R1}}\n"
         "  - {serial: CAM, teskid: " + Id(4) + ", type: camera, parent: " + Id(3) + ", versions: {ruod: '12', vuod: '3.0'}}\n"
         "  - {serial: CAM-OLD, teskid: " + Id(5) + ", type: camera, parent: " + Id(1) + ", versions: {vuod: '3.0'}, faults: [out_of_contact]}\n"
         "tasks:\n"
         "  - {pub_id: 1, prod: tesk.rom.s, package: rom_V2.0, devices: [ST-C]}\n"
         "  - {pub_id: 2, prod: cam.vuod.c, package: vuod_3.1, devices: [CAM, CAM-OLD]}\n"
         "faults: " + faults + "\n";
}

std::string Props(std::uint32_t n) {
  auto db = testsupport::OpenTestDb();
  std::string props;
  *db << "SELECT props FROM device WHERE teskid=:i", soci::use(testsupport::TeskidBase() + n), soci::into(props);
  return props;
}

void Cleanup() {
  auto db = testsupport::OpenTestDb();
  const std::uint32_t base = testsupport::TeskidBase();
  *db << "DELETE FROM device WHERE teskid BETWEEN :a AND :b", soci::use(base), soci::use(base + 1023);
}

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
}

}  // namespace
