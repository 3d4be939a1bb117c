#include "sim/simulator.h"

#include "common/md5.h"
#include "support/tempdir.h"
#include "support/testdb.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The limits of a radio tree that sitesim models: broken by hand here, each
// must show as a failure line in the journal.
class SimulatorLimits : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testsupport::TestDbEnv().ok) << testsupport::TestDbEnv().why; }
  void TearDown() override {
    sim_.reset();
    auto db = testsupport::OpenTestDb();
    const std::uint32_t base = testsupport::TeskidBase();
    *db << "DELETE FROM device WHERE teskid BETWEEN :a AND :b", soci::use(base), soci::use(base + 1023);
  }

  std::string Id(std::uint32_t n) const { return std::to_string(testsupport::TeskidBase() + n); }

  // S1 under the station server, S2 and S3 under S1; the package of task 1
  // staged. `radio`: the site's radio line.
  void Start(const std::string& radio, double hop = 0.2) {
    const std::string site =
        "ident: limits\ntiming: {hop: " + std::to_string(hop) + ", upgrade: 1000, approve: 1000}\n" + radio +
        "\ndevices:\n"
        "  - {serial: S1, teskid: " + Id(1) + ", type: station, parent: 0, versions: {rom: V1.0}}\n"
        "  - {serial: S2, teskid: " + Id(2) + ", type: station, parent: " + Id(1) + ", versions: {rom: V1.0}}\n"
        "  - {serial: S3, teskid: " + Id(3) + ", type: station, parent: " + Id(1) + ", versions: {rom: V1.0}}\n"
        "tasks:\n  - {pub_id: 1, prod: tesk.rom.s, package: rom_V2.0, devices: [S1, S2, S3]}\n";
    fn_ = sim::SendName("rom_V2.0");
    const fs::path dn = tmp_.path() / "xfer" / "dn";
    fs::create_directories(dn);
    std::ofstream(dn / (common::Md5Hex(fn_) + ".body")) << sim::PackageBody("rom_V2.0");
    std::ofstream(dn / (common::Md5Hex(fn_) + ".meta")) << Json{{"uuid", fn_}}.dump();
    const auto env = testsupport::TestDbEnv();
    sim::SimOptions o;
    o.dataDir = (tmp_.path() / "xfer").string();
    o.journalPath = (tmp_.path() / "journal.jsonl").string();
    o.socketName = "sim-limits-" + std::to_string(getpid());
    o.dbHost = env.params.host;
    o.dbPort = env.params.port;
    o.dbUser = env.params.user;
    o.dbPass = env.params.pass;
    o.dbName = env.params.name;
    o.view = false;
    sim_ = std::make_unique<sim::Simulator>(sim::LoadSite(site), o);
    sim_->Start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", sim_->KesaPort());
  }

  std::string Login() {
    const auto res = client_->Get("/api/login");
    return res ? Json::parse(res->body)["data"]["token"].get<std::string>() : "";
  }
  // A call with a fresh login's token (or the one given); the reply's code.
  int Call(const std::string& method, const std::string& path, httplib::Params form, std::string token = "") {
    form.emplace("t", token.empty() ? Login() : token);
    const auto res = method == "GET" ? client_->Get(path, form, {}) : client_->Post(path, form);
    if (!res) return -1;
    if (res->status != 200) return res->status;
    return Json::parse(res->body)["code"].get<int>();
  }
  int Hop(std::uint32_t from, std::uint32_t to) {
    return Call("POST", "/api/telop/file", {{"from", from == 0 ? "0" : Id(from)}, {"teskid", Id(to)}, {"file", fn_}});
  }
  int Upgrade(std::uint32_t st) {
    return Call("GET", "/api/telop/upgrade/station", {{"teskid", Id(st)}, {"module", "rom"}, {"file", fn_}});
  }
  // The failure lines of the journal, by rule.
  std::vector<std::string> Failures() {
    std::vector<std::string> out;
    std::ifstream in(tmp_.path() / "journal.jsonl");
    for (std::string line; std::getline(in, line);) {
      const Json j = Json::parse(line);
      if (j.value("event", "") == "failure") out.push_back(j.value("rule", ""));
    }
    return out;
  }
  // Whether the journal holds a line of the fault played.
  bool Played(const std::string& fault) {
    std::ifstream in(tmp_.path() / "journal.jsonl");
    for (std::string line; std::getline(in, line);) {
      const Json j = Json::parse(line, nullptr, false);  // a line being written is not one yet
      if (j.is_object() && j.value("fault", "") == fault) return true;
    }
    return false;
  }
  // Whether the file arrives on the device within `tries` looks 50 ms apart
  // (the site's ticker delivers a 0.2 s hop within about a second).
  bool WaitArrived(std::uint32_t teskid, int tries = 100) {
    for (int i = 0; i < tries; ++i) {
      std::ifstream in(tmp_.path() / "journal.jsonl");
      for (std::string line; std::getline(in, line);) {
        const Json j = Json::parse(line);
        if (j.value("event", "") == "arrived" && std::to_string(j.value("teskid", 0u)) == Id(teskid)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testsupport::TempDir tmp_{"sim-limits"};
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<httplib::Client> client_;
  std::string fn_;
};

TEST_F(SimulatorLimits, SecondOrderOfAHopInFlight) {
  Start("", 1000);
  EXPECT_EQ(Hop(0, 1), 200);
  EXPECT_TRUE(Failures().empty());
  EXPECT_EQ(Hop(0, 1), 200);
  EXPECT_EQ(Failures(), std::vector<std::string>{"second order"});
}

TEST_F(SimulatorLimits, StationOffTheAirWhileItUpgrades) {
  Start("");
  ASSERT_EQ(Hop(0, 1), 200);
  ASSERT_TRUE(WaitArrived(1));
  // A hop from S1 under way when S1's upgrade is ordered is lost...
  ASSERT_EQ(Hop(1, 2), 200);
  ASSERT_EQ(Upgrade(1), 200);
  EXPECT_EQ(Failures(), std::vector<std::string>{"upgrade during a hop"});
  // ...and one ordered through it while it upgrades never comes.
  ASSERT_EQ(Hop(1, 3), 200);
  EXPECT_EQ(Failures(), (std::vector<std::string>{"upgrade during a hop", "hop through an upgrade"}));
  EXPECT_FALSE(WaitArrived(3, 30));
}

TEST_F(SimulatorLimits, OnlyTheLatestTokenIsHonoured) {
  Start("radio: {latest_token_only: true}");
  const std::string first = Login();
  const std::string second = Login();
  EXPECT_EQ(Call("GET", "/api/telop/file", {{"teskid", Id(1)}, {"file", "downward/ready/" + fn_}}, first), 401);
  EXPECT_EQ(Call("GET", "/api/telop/file", {{"teskid", Id(1)}, {"file", "downward/ready/" + fn_}}, second), 200);
  EXPECT_EQ(Failures(), std::vector<std::string>{"superseded token"});
}

TEST_F(SimulatorLimits, RequestsPastTheCapAreTurnedAway) {
  // A read that the site answers after three seconds holds one request
  // open.
  Start("radio: {max_requests: 1}\nfaults: [{path: /api/telop/get_prop, fault: slow, seconds: 3}]");
  std::thread slow([this] {
    httplib::Client c("127.0.0.1", sim_->KesaPort());
    c.Get("/api/telop/get_prop");
  });
  // The slow request is being served once its fault is in the journal
  // (written before the answer is held back). Bound: 10 s.
  for (int i = 0; i < 1000 && !Played("slow"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Played("slow"));  // not ASSERT: the thread of the slow request is still to be joined
  const auto res = client_->Get("/api/login");
  slow.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(Failures(), std::vector<std::string>{"request cap"});
}

}  // namespace
