// Faults of the site survived by the real fwagent against sitesim, both a
// hundred times faster than real time. After each run: every device ends
// where it must, and nothing was lost or corrupted (ExpectNothingLost).
#include "common/md5.h"
#include "support/site_run.h"
#include "support/tcp_proxy.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <regex>

namespace {

using namespace std::chrono_literals;
using testsupport::Cleanup;
using testsupport::Id;
using testsupport::Site;
using testsupport::SiteRun;
using testsupport::Target;
namespace fs = std::filesystem;

const std::vector<Target> kTargets() { return {{"ST-C", Id(3), "V2.0"}, {"CAM", Id(4), "3.1"}}; }

class SiteFaults : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testsupport::TestDbEnv().ok) << testsupport::TestDbEnv().why; }
  void TearDown() override { Cleanup(); }
};

TEST_F(SiteFaults, PeersMisbehavingOneAfterTheOther) {
  // Simulated seconds, one fault after the other. While the hub's task
  // calls fail, the agent does nothing but try them each minute: they
  // answer broken JSON, then outlast the agent's time-out. Then, while it
  // relays and watches, the station server's logins outlast the time-out,
  // then are refused; its station commands answer broken JSON; both peers
  // answer 500. (A device lookup on the hub that fails marks that device
  // failed, 5, by design: the hub's faults stay on its task calls, which
  // the agent tries again.)
  SiteRun run("site_faults_peers", Site("[{path: /api/pub/fw, fault: malformed, from: 0, until: 400},"
                                        " {path: /api/pub/fw, fault: slow, from: 400, until: 700},"
                                        " {path: /api/login, fault: slow, from: 700, until: 1000},"
                                        " {path: /api/login, fault: refuse, from: 1000, until: 1300},"
                                        " {path: /api/telop/, fault: malformed, from: 1300, until: 1600},"
                                        " {path: /api/pub/fw, fault: http500, from: 1600, until: 1900},"
                                        " {path: /api/telop/, fault: http500, from: 1600, until: 1900}]"));
  ASSERT_TRUE(run.Finish(300s)) << run.Explain();
  EXPECT_GT(run.Count("/api/pub/fw", "malformed"), 0u);
  EXPECT_GT(run.Count("/api/login", "slow"), 0u);
  EXPECT_GT(run.Count("/api/pub/fw", "slow"), 0u);
  EXPECT_GT(run.Count("/api/login", "refuse"), 0u);
  EXPECT_GT(run.Count("/api/telop/", "malformed"), 0u);
  EXPECT_GT(run.Count("/api/", "http500"), 0u);
  EXPECT_EQ(run.Status("ST-C"), 4);
  EXPECT_EQ(run.Status("CAM"), 4);
  testsupport::ExpectNothingLost(run, kTargets());
  // Each failed call is logged once: no item storm. A task that fails is
  // tried again after waits that double up to a minute, every other call
  // comes at most a few times a minute.
  EXPECT_LT(run.LogItems(), 400u) << run.AgentLog().substr(0, 4000);
}

TEST_F(SiteFaults, HubThenStationServerUnreachableForAWhile) {
  testsupport::SiteOptions options;
  options.proxyPeers = true;
  SiteRun run("site_faults_unreachable", Site("[]"), options);
  // The hub goes away during the first evaluation (connections cut, no
  // one listening), the station server during the relay.
  ASSERT_TRUE(run.WaitForJournal({{"path", "/api/teskid"}}, 120s)) << run.Explain();
  run.hubProxy().Down();
  std::this_thread::sleep_for(6s);  // 600 simulated seconds
  run.hubProxy().Up();
  ASSERT_TRUE(run.WaitForJournal({{"event", "arrived"}}, 120s)) << run.Explain();
  run.kesaProxy().Down();
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(run.AgentRunning());
  run.kesaProxy().Up();
  ASSERT_TRUE(run.Finish(300s)) << run.Explain();
  EXPECT_EQ(run.Status("ST-C"), 4);
  EXPECT_EQ(run.Status("CAM"), 4);
  testsupport::ExpectNothingLost(run, kTargets());
  const std::string log = run.AgentLog();
  EXPECT_NE(log.find("Couldn't connect to server"), std::string::npos) << log.substr(0, 4000);
  EXPECT_LT(run.LogItems(), 400u) << log.substr(0, 4000);
}

TEST_F(SiteFaults, AgentKilledDuringADownloadLeavesNoPartialPackage) {
  // The package server stalls: the agent is killed while it waits for the
  // body, and started again once the server answers again.
  SiteRun run("site_faults_download", Site("[{path: /packages/, fault: slow, from: 0, until: 400}]"));
  ASSERT_TRUE(run.WaitForJournal({{"path", "/packages/rom_V2.0"}, {"fault", "slow"}}, 120s)) << run.Explain();
  run.KillAndRestartAgent();
  ASSERT_TRUE(run.Finish(300s)) << run.Explain();
  EXPECT_EQ(run.Status("ST-C"), 4);
  EXPECT_EQ(run.Status("CAM"), 4);
  testsupport::ExpectNothingLost(run, kTargets());
}

// A second agent started by hand beside the running one (a -debug run, say)
// refuses to start, whether it shares the log directory or only the
// staging directory, and touches nothing of the first one's download.
TEST_F(SiteFaults, SecondAgentOnTheSiteRefusesToStartAndTheDownloadStaysWhole) {
  SiteRun run("site_faults_second", Site("[{path: /packages/, fault: slow, from: 0, until: 400}]"));
  ASSERT_TRUE(run.WaitForJournal({{"path", "/packages/rom_V2.0"}, {"fault", "slow"}}, 120s)) << run.Explain();
  std::ifstream first(run.dir() / "fwagent.yaml");
  const std::string conf((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>());
  std::ofstream(run.dir() / "other.yaml") << std::regex_replace(conf, std::regex("path: logs"), "path: other-logs");
  struct Case {
    const char* conf;
    const char* dir;
  };
  for (const Case c : {Case{"fwagent.yaml", "logs"}, Case{"other.yaml", "xfer/dn"}}) {
    SCOPED_TRACE(c.conf);
    const auto r = testsupport::RunProcess(run.AgentCommand(run.dir() / c.conf), run.dir().string(), {}, 60s);
    EXPECT_EQ(r.status, 1) << r.err;
    // Before its log is open it says so on standard error, after in its log.
    std::ifstream log(run.dir() / "other-logs" / "log");
    const std::string said = r.err + std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find("another fwagent (pid "), std::string::npos) << said;
    EXPECT_NE(said.find("runs with the directory " + (run.dir() / c.dir).string()), std::string::npos) << said;
  }
  ASSERT_TRUE(run.Finish(300s)) << run.Explain();
  EXPECT_EQ(run.Status("ST-C"), 4);
  testsupport::ExpectNothingLost(run, kTargets());
}

TEST_F(SiteFaults, AgentKilledDuringARelayResumesFromWhatTheHubHolds) {
  SiteRun run("site_faults_relay", Site("[]"));
  // The first hop of the station's package has been ordered.
  ASSERT_TRUE(run.WaitForJournal({{"event", "arrived"}, {"teskid", std::stoul(Id(1))}}, 120s)) << run.Explain();
  run.KillAndRestartAgent();
  ASSERT_TRUE(run.Finish(300s)) << run.Explain();
  EXPECT_EQ(run.Status("ST-C"), 4);
  EXPECT_EQ(run.Status("CAM"), 4);
  EXPECT_EQ(run.Count("/api/telop/upgrade/station"), 1u);
  testsupport::ExpectNothingLost(run, kTargets());
}

TEST_F(SiteFaults, AgentStoppedBySigtermDuringARelayExitsCleanlyAndResumes) {
  SiteRun run("site_faults_sigterm", Site("[]"));
  ASSERT_TRUE(run.WaitForJournal({{"event", "arrived"}, {"teskid", std::stoul(Id(1))}}, 120s)) << run.Explain();
  const std::size_t before = run.LogItems();
  const auto stopped = run.TerminateAndRestartAgent();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  const std::string log = run.AgentLog();
  EXPECT_NE(log.find("收到信号[ SIGTERM ],服务停止"), std::string::npos) << log.substr(0, 4000);
  EXPECT_GE(run.LogItems(), before + 1) << "every item before the stop is there, and the stop's";
  ASSERT_TRUE(run.Finish(300s)) << run.Explain();
  EXPECT_EQ(run.Status("ST-C"), 4);
  EXPECT_EQ(run.Status("CAM"), 4);
  testsupport::ExpectNothingLost(run, kTargets());
}

// The database behind a proxy that the test takes away from the agent for
// a while (the station server's own access stays): during the first
// evaluation, and again while the version sweep runs.
TEST_F(SiteFaults, DatabaseAwayForAWhileTwice) {
  const auto env = testsupport::TestDbEnv();
  const std::string proxyHost = "127.0.3." + std::to_string(getpid() % 250 + 1);
  std::unique_ptr<testsupport::TcpProxy> proxy;
  try {
    proxy = std::make_unique<testsupport::TcpProxy>(proxyHost, 3306, env.params.host, env.params.port);
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  testsupport::SiteOptions options;
  options.agentDbHost = proxyHost;
  SiteRun run("site_faults_db", Site("[]"), options);
  // During the first evaluation: the task detail has been read.
  ASSERT_TRUE(run.WaitForJournal({{"path", "/api/teskid"}}, 120s)) << run.Explain();
  proxy->Down();
  std::this_thread::sleep_for(8s);  // 800 simulated seconds
  proxy->Up();
  // During a relay and the sweep that runs beside it every minute.
  ASSERT_TRUE(run.WaitForJournal({{"event", "arrived"}}, 120s)) << run.Explain();
  proxy->Down();
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(run.AgentRunning()) << "the agent must live through the outage";
  proxy->Up();
  ASSERT_TRUE(run.Finish(300s)) << run.Explain();
  EXPECT_EQ(run.Status("ST-C"), 4);
  EXPECT_EQ(run.Status("CAM"), 4);
  EXPECT_GT(proxy->accepted(), 1) << "the agent connected again after the outage";
  // The outage was felt, and said once per attempt, not in a storm.
  const std::string log = run.AgentLog();
  std::size_t said = 0;
  for (std::size_t at = log.find(proxyHost); at != std::string::npos; at = log.find(proxyHost, at + 1)) ++said;
  EXPECT_GT(said, 0u) << log.substr(0, 4000);
  EXPECT_LT(said, 200u) << log.substr(0, 4000);
  testsupport::ExpectNothingLost(run, kTargets());
}

// A small site of its own: a root station with cameras under it, and the
// tasks given.
std::string SmallSite(const std::string& cameras, const std::string& tasks, const std::string& faults = "[]") {
  return "ident: e2e\nnetwork: net-e2e\ntiming: {hop: 150, upgrade: 200, approve: 120, heartbeat: 600}\n"
         "devices:\n"
         "  - {serial: ST-A, teskid: " + Id(1) + ", type: station, parent: 0, versions: {rom: V1.0, app: '1.0', ptt: P1, rdt: R1}}\n"
         "  - {serial: ST-B, teskid: " + Id(2) + ", type: station, parent: " + Id(1) + ", versions: {rom: V1.0, app: '1.0', ptt: P1, rdt: R1}}\n" +
         cameras + "tasks:\n" + tasks + "faults: " + faults + "\n";
}

std::string Camera(int n, const std::string& serial, const std::string& vuod, const std::string& faults = "[]") {
  return "  - {serial: " + serial + ", teskid: " + Id(static_cast<std::uint32_t>(n)) + ", type: camera, parent: " + Id(1) +
         ", versions: {ruod: '12', vuod: '" + vuod + "'}, faults: " + faults + "}\n";
}

TEST_F(SiteFaults, UnreadableRecordInTheMiddleOfATaskHoldsOnlyThatDevice) {
  SiteRun run("site_faults_unreadable",
              SmallSite(Camera(3, "CAM-1", "3.0") + Camera(4, "CAM-BAD", "3.0", "[unreadable_record]") +
                            Camera(5, "CAM-2", "3.0"),
                        "  - {pub_id: 1, prod: cam.vuod.c, package: vuod_3.1, devices: [CAM-1, CAM-BAD, CAM-2]}\n"));
  ASSERT_TRUE(run.Finish(300s)) << run.Explain();
  EXPECT_EQ(run.Status("CAM-1"), 4);
  EXPECT_EQ(run.Status("CAM-2"), 4);
  EXPECT_EQ(run.Status("CAM-BAD"), -1) << "nothing is reported for a device whose record cannot be read";
  EXPECT_NE(run.AgentLog().find("设备[ CAM-BAD ]的记录无法读取,跳过此设备"), std::string::npos) << run.AgentLog().substr(0, 4000);
  testsupport::ExpectNothingLost(run, {{"CAM-1", Id(3), "3.1"}, {"CAM-2", Id(5), "3.1"}}, {Id(4)});
}

TEST_F(SiteFaults, DifferencePackageWithOneDeviceOnAnotherVersion) {
  SiteRun run("site_faults_diff",
              SmallSite(Camera(3, "CAM-1", "3.0") + Camera(4, "CAM-ODD", "2.9") + Camera(5, "CAM-2", "3.0"),
                        "  - {pub_id: 1, prod: cam.vuod.c, package: 'vuod_3.0~3.1~gz', devices: [CAM-1, CAM-ODD, CAM-2]}\n"));
  ASSERT_TRUE(run.Finish(300s)) << run.Explain();
  EXPECT_EQ(run.Status("CAM-1"), 4);
  EXPECT_EQ(run.Status("CAM-ODD"), 5);
  EXPECT_EQ(run.Status("CAM-2"), 4) << "the devices after the odd one are worked too";
  testsupport::ExpectNothingLost(run, {{"CAM-1", Id(3), "3.1"}, {"CAM-2", Id(5), "3.1"}});
}

TEST_F(SiteFaults, FirstTaskWhoseDetailTheHubKeepsRefusingLetsTheSecondFinish) {
  SiteRun run("site_faults_starve",
              SmallSite(Camera(3, "CAM-1", "3.0"),
                        "  - {pub_id: 1, prod: tesk.rom.s, package: rom_V2.0, devices: [ST-B]}\n"
                        "  - {pub_id: 2, prod: cam.vuod.c, package: vuod_3.1, devices: [CAM-1]}\n",
                        "[{path: /api/pub/fw, pub_id: 1, fault: refuse, from: 0, until: 4800}]"));
  ASSERT_TRUE(run.Finish(300s)) << run.Explain();
  EXPECT_EQ(run.Status("CAM-1"), 4);
  EXPECT_EQ(run.Status("ST-B"), 4);
  // The second task's detail is first asked for after the first task's
  // 10 minutes of failures, long before its refusal ends (a machine busy
  // with other tests, where a second of real time is 100 s here, cannot
  // push it past).
  double secondAsked = -1;
  for (const auto& j : run.journal())
    if (secondAsked < 0 && j.value("path", "") == "/api/pub/fw" && j.contains("form") &&
        j["form"].value("pub_id", "") == "2")
      secondAsked = j["at"].get<double>();
  EXPECT_GT(secondAsked, 600);
  EXPECT_LT(secondAsked, 4800) << "the second task waited too long behind the first one's refused detail";
  EXPECT_GT(run.Count("/api/pub/fw", "refuse"), 0u);
  EXPECT_NE(run.AgentLog().find("[ 1 ]任务连续出错超过10分钟,先处理下一个任务"), std::string::npos);
  testsupport::ExpectNothingLost(run, {{"ST-B", Id(2), "V2.0"}, {"CAM-1", Id(3), "3.1"}});
}

// A peer's fault that the agent gives up on and then gets past: the road
// finishes, the fault was played and its failure is in the log.
struct PassingFault {
  const char* name;
  const char* faults;
  const char* path;
  const char* fault;
  std::size_t atLeast;  // times the fault was played
  const char* logged;
};
void PrintTo(const PassingFault& c, std::ostream* os) { *os << c.name; }

class SiteFaultsPassed : public SiteFaults, public testing::WithParamInterface<PassingFault> {};

TEST_P(SiteFaultsPassed, RoadFinishesAndTheFailureIsLogged) {
  const PassingFault& c = GetParam();
  SiteRun run(std::string("site_faults_") + c.fault, Site(c.faults));
  ASSERT_TRUE(run.Finish(300s)) << run.Explain();
  EXPECT_GE(run.Count(c.path, c.fault), c.atLeast);
  EXPECT_EQ(run.Status("ST-C"), 4);
  EXPECT_EQ(run.Status("CAM"), 4);
  EXPECT_NE(run.AgentLog().find(c.logged), std::string::npos) << run.AgentLog().substr(0, 4000);
  testsupport::ExpectNothingLost(run, kTargets());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SiteFaultsPassed,
    testing::Values(
        // One reply of the hub nested 200,000 deep: refused, not a crash.
        PassingFault{"HubReplyNested200000Deep", "[{path: /api/pub/fw, fault: deep, times: 1}]", "/api/pub/fw", "deep",
                     1, "json: nesting deeper than 512 levels"},
        // Half the package, then nothing, for the first 1,000 simulated
        // seconds: each such download ends after 5 minutes without a byte
        // and is tried again.
        PassingFault{"PackageServerStallingInTheMiddleOfABody",
                     "[{path: /packages/, fault: stall, from: 0, until: 1000}]", "/packages/", "stall", 2,
                     "less than 1024 bytes/s (download_min_rate) over 300 s"},
        // The hub refuses the access step for the first 900 s.
        PassingFault{"HubRefusingTheAccessStepForAWhile", "[{path: /api/access/, fault: refuse, from: 0, until: 900}]",
                     "/api/access/", "refuse", 1, "refused by the site file"},
        // The station server answers 500 to everything from 200 s to 1,500 s.
        PassingFault{"StationServerDownForAWhile", "[{path: /api/, fault: http500, from: 200, until: 1500}]",
                     "/api/login", "http500", 1, "500 Internal Server Error"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The MD5 of what the agent staged for the package, and of the package.
std::pair<std::string, std::string> StagedAndServed(const SiteRun& run, const std::string& package) {
  const std::string sendFn = common::Md5Hex(package).substr(0, 12);
  std::ifstream in(run.dir() / "xfer" / "dn" / (common::Md5Hex(sendFn) + ".body"), std::ios::binary);
  const std::string staged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {common::Md5Hex(staged), common::Md5Hex(testsupport::PackageBytes(package))};
}

// The journal's requests for a path, in order.
std::vector<testsupport::Json> RequestsFor(const SiteRun& run, const std::string& path) {
  std::vector<testsupport::Json> out;
  for (const auto& j : run.journal())
    if (j.value("path", "") == path) out.push_back(j);
  return out;
}

// A package that trickles in (16 bytes every two minutes, more than
// nothing): the download ends within about 5 minutes, and the task goes
// on with the next attempt.
TEST_F(SiteFaults, TricklingDownloadEndsAndTheTaskGoesOn) {
  SiteRun run("site_faults_trickle", Site("[{path: /packages/rom_V2.0, fault: trickle, times: 1}]"));
  ASSERT_TRUE(run.Finish(300s)) << run.Explain();
  EXPECT_EQ(run.Status("ST-C"), 4);
  EXPECT_EQ(run.Status("CAM"), 4);
  const auto requests = RequestsFor(run, "/packages/rom_V2.0");
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].value("fault", ""), "trickle");
  const double gap = requests[1]["at"].get<double>() - requests[0]["at"].get<double>();
  EXPECT_GE(gap, 290);
  // The window, then the retry's evaluation; a loaded machine under a
  // compressed clock adds seconds of its own (a trickle not given up would
  // last for hours).
  EXPECT_LT(gap, 600) << "given up after the 5-minute window, tried again soon after";
  EXPECT_NE(run.AgentLog().find("less than 1024 bytes/s (download_min_rate) over 300 s"), std::string::npos)
      << run.AgentLog().substr(0, 4000);
  const auto [staged, served] = StagedAndServed(run, "rom_V2.0");
  EXPECT_EQ(staged, served);
  testsupport::ExpectNothingLost(run, kTargets());
}

// The agent is killed (a watchdog kill, a power cut) while a package
// trickles in: what it recorded now and then of the bytes on disk is
// asked for again after the restart, and the rest completes the package.
TEST_F(SiteFaults, AgentKilledDuringATricklingDownloadResumesFromItsRecord) {
  SiteRun run("site_faults_trickle_killed", Site("[{path: /packages/rom_V2.0, fault: trickle, times: 1}]"));
  ASSERT_TRUE(run.WaitForJournal({{"path", "/packages/rom_V2.0"}, {"fault", "trickle"}}, 120s)) << run.Explain();
  // Killed once it has recorded what it has (a minute into the download,
  // at the drip after that), short of the 5 minutes after which it gives
  // up itself: at most 250 s of its time.
  const auto recorded = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(run.dir() / "xfer" / "dn", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().ends_with(".body.resume")) return true;
    return false;
  };
  // Bound: 2.5 s.
  for (int i = 0; i < 50 && !recorded(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(recorded()) << "no record of the partial within 250 s of the agent's time";
  run.KillAndRestartAgent();
  ASSERT_TRUE(run.Finish(300s)) << run.Explain();
  EXPECT_EQ(run.Status("ST-C"), 4);
  const auto requests = RequestsFor(run, "/packages/rom_V2.0");
  ASSERT_EQ(requests.size(), 2u) << "the trickle and the resumed attempt";
  std::smatch kept;
  const std::string range = requests[1].value("range", "");
  ASSERT_TRUE(std::regex_match(range, kept, std::regex("bytes=([0-9]+)-"))) << range;
  // The trickle sends 16 bytes, then 16 every two minutes.
  EXPECT_GE(std::stoul(kept[1].str()), 16u) << range;
  EXPECT_EQ(std::stoul(kept[1].str()) % 16, 0u) << range;
  EXPECT_FALSE(requests[1].value("if-range", "").empty());
  const auto [staged, served] = StagedAndServed(run, "rom_V2.0");
  EXPECT_EQ(staged, served);
  testsupport::ExpectNothingLost(run, kTargets());
}

// The uplink drops half-way through the package; the next attempt asks
// for the rest, and gets it (a server that honours ranges) or the whole
// package again (one that ignores them). Either way the staged body is
// the package.
struct CutScenario {
  const char* name;
  const char* faults;
  const char* secondFault;  // played on the attempt after the cut ("" none)
  int secondStatus;         // its HTTP status, when no fault played
};
void PrintTo(const CutScenario& c, std::ostream* os) { *os << c.name; }

class SiteCutDownload : public SiteFaults, public testing::WithParamInterface<CutScenario> {};

TEST_P(SiteCutDownload, NextAttemptAsksForTheRest) {
  const CutScenario& c = GetParam();
  SiteRun run(std::string("site_faults_") + c.name, Site(c.faults));
  ASSERT_TRUE(run.Finish(300s)) << run.Explain();
  EXPECT_EQ(run.Status("ST-C"), 4);
  EXPECT_EQ(run.Status("CAM"), 4);
  const auto requests = RequestsFor(run, "/packages/rom_V2.0");
  ASSERT_EQ(requests.size(), 2u) << "the cut and one more attempt";
  EXPECT_EQ(requests[0].value("fault", ""), "cut");
  EXPECT_FALSE(requests[0].contains("range"));
  const std::size_t half = testsupport::PackageBytes("rom_V2.0").size() / 2;
  EXPECT_EQ(requests[1].value("range", ""), "bytes=" + std::to_string(half) + "-");
  EXPECT_FALSE(requests[1].value("if-range", "").empty());
  EXPECT_EQ(requests[1].value("fault", ""), c.secondFault);
  if (c.secondStatus != 0) {
    EXPECT_EQ(requests[1].value("http", 0), c.secondStatus);
  }
  const auto [staged, served] = StagedAndServed(run, "rom_V2.0");
  EXPECT_EQ(staged, served);
  testsupport::ExpectNothingLost(run, kTargets());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SiteCutDownload,
    testing::Values(CutScenario{"CutHonouringRangesResumes", "[{path: /packages/rom_V2.0, fault: cut, times: 1}]", "", 206},
                    CutScenario{"CutIgnoringRangesStartsOver",
                                "[{path: /packages/rom_V2.0, fault: cut, times: 1},"
                                " {path: /packages/rom_V2.0, fault: whole}]",
                                "whole", 0}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(SiteFaults, PackageLargerThanTheBoundLeavesNoFile) {
  testsupport::SiteOptions options;
  options.agentConf = "max_package_bytes: 32768\n";  // the packages are 64 KiB
  SiteRun run("site_faults_large", Site("[]"), options);
  ASSERT_TRUE(run.WaitForJournal({{"path", "/packages/rom_V2.0"}}, 120s)) << run.Explain();
  const std::string refused = "the package is larger than max_package_bytes (32768 bytes)";
  const fs::path staging = run.dir() / "xfer" / "dn";
  auto leftFiles = [&] {
    std::vector<std::string> left;
    std::error_code ec;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() != "fwagent.lock") left.push_back(it->path().filename().string());
    return left;
  };
  // The agent tries again every cycle, and an attempt under way has its
  // files (as a stop in the middle of one leaves them, for the next start
  // to take up); between attempts, once one has been refused, none is
  // left. A few attempts are watched.
  std::vector<std::string> left{"(not looked at)"};
  int emptyLooks = 0;
  bool seen = false;
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Bound: five seconds.
  while (std::chrono::steady_clock::now() < until) {
    seen = seen || run.AgentLog().find(refused) != std::string::npos;
    if (seen) {
      left = leftFiles();
      emptyLooks += left.empty();
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(emptyLooks, 0) << "neither a body, a temporary nor a description is left after a refused attempt; "
                              "left at the last look: "
                           << testing::PrintToString(left);
  EXPECT_FALSE(run.Finish(1s)) << "no package, no upgrade";
  EXPECT_NE(run.AgentLog().find(refused), std::string::npos) << run.AgentLog().substr(0, 4000);
  EXPECT_NE(run.Status("ST-C"), 4);
  testsupport::ExpectNothingLost(run, kTargets());
}

// Small file systems under the data directory and the log directory, full
// for a while and then grown.
class Mounts {
 public:
  ~Mounts() {
    for (const auto& p : paths_) ::umount2(p.c_str(), MNT_DETACH);
  }
  bool Tmpfs(const fs::path& at, const std::string& size) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      why_ = std::string("mount: ") + std::strerror(errno);
      return false;
    }
    paths_.push_back(at.string());
    return true;
  }
  bool Grow(const fs::path& at, const std::string& size) {
    return ::mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }
  const std::string& why() const { return why_; }

 private:
  std::vector<std::string> paths_;
  std::string why_;
};

TEST_F(SiteFaults, FullDataAndLogFileSystemsThenRoomAgain) {
  Mounts mounts;  // unmounted after the run's directory is done with
  bool mounted = true;
  testsupport::SiteOptions options;
  // Room for the first package (64 KiB) and not for the second; a log of
  // a few items.
  options.prepare = [&](const fs::path& dir) {
    mounted = mounts.Tmpfs(dir / "xfer", "100k") && mounts.Tmpfs(dir / "logs", "12k");
  };
  SiteRun run("site_faults_full", Site("[]"), options);
  if (!mounted) GTEST_SKIP() << "no small file system here: " << mounts.why();
  std::this_thread::sleep_for(20s);  // 2,000 simulated seconds of full disks
  ASSERT_TRUE(run.AgentRunning()) << "the agent must live through full disks";
  ASSERT_TRUE(mounts.Grow(run.dir() / "xfer", "8m"));
  ASSERT_TRUE(mounts.Grow(run.dir() / "logs", "8m"));

  ASSERT_TRUE(run.Finish(300s)) << run.Explain();
  EXPECT_EQ(run.Status("ST-C"), 4);
  EXPECT_EQ(run.Status("CAM"), 4);
  testsupport::ExpectNothingLost(run, kTargets());
}

}  // namespace
