#include "road/flights.h"

#include "road/task_loop.h"
#include "support/agent_site.h"
#include "support/capture_handler.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>

namespace {

using namespace std::chrono_literals;
using Report = testsupport::OrlinDouble::Report;
using testsupport::PeerReply;
using testsupport::PeerRequest;

// What the peers saw of a road, in order: "<seconds from the start> <peer>
// <method> <path> <teskid or status>".
std::vector<std::string> Trace(testsupport::AgentSite& site, common::Clock::time_point start) {
  std::vector<std::pair<common::Clock::time_point, std::string>> seen;
  for (const auto& r : site.kesa.Requests()) {
    const auto t = r.form.find("teskid");
    seen.emplace_back(r.at, "kesa " + r.method + " " + r.path + (t == r.form.end() ? "" : " " + t->second));
  }
  for (const auto& r : site.orlin.Requests()) {
    const auto s = r.form.find("status");
    seen.emplace_back(r.at, "hub " + r.method + " " + r.path + (s == r.form.end() ? "" : " " + s->second));
  }
  std::stable_sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (const auto& [at, what] : seen)
    out.push_back(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(at - start).count()) + " " + what);
  return out;
}

constexpr const char* kSendFn = "abcdef012345";
const std::string kReadyFile = std::string("downward/ready/") + kSendFn;

// A station of task 7 to be taken to ROM V2.0 from the package at `download`.
agent::taskItem RomItem(std::int64_t id, const std::string& serial, std::uint32_t teskid, int status,
                        const std::string& download) {
  agent::taskItem i;
  i.ID = id;
  i.Serial = serial;
  i.Status = status;
  i.Type = "station";
  i.Network = "net-a";
  i.Module = "rom";
  i.TeskID = teskid;
  i.SendFn = kSendFn;
  i.NewVer = "V2.0";
  i.Download = download;
  i.PackageFn = "rom_V2.0";
  return i;
}

PeerReply RomVersion(const std::string& v) { return testsupport::Ok(R"({"props":{"rom ver":")" + v + "\"}}"); }

// --- one device: in flight, its road is the road it takes alone -------------

struct RoadCase {
  const char* name;
  int status;  // 0: relayed down a chain of three stations; 2: ordered, then watched; 3: watched
  int reported;  // the final status: 1, or 4 or 5; 0: none (the road failed twice)
  // Sets the station server's answers on the site (the station's teskid).
  std::function<void(testsupport::AgentSite&, std::uint32_t)> arrange;
};
// (The doubles may copy a handler for each request: a count lives outside it.)
// A case shows as its name, in the test list and in failures.
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class FlightRoadTest : public testing::TestWithParam<RoadCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(testsupport::TestDbEnv().ok) << testsupport::TestDbEnv().why; }

  std::vector<std::string> Road(bool inFlight) {
    testsupport::AgentSite site;
    testsupport::TempDir tmp{"flight-road"};
    testsupport::PeerDouble packages;
    packages.On("GET", "/pkg/*", [](const PeerRequest&) { return PeerReply{200, "package bytes"}; });
    site.ctx.cfg.kesa.DataXfer = (tmp.path() / "xfer").string();
    // The station, under two more for a relay (st + 2 is the root).
    const std::uint32_t st = site.base + 50;
    const int levels = GetParam().status == 0 ? 3 : 1;
    for (int l = 0; l < levels; ++l) {
      const std::uint32_t parent = l + 1 < levels ? st + static_cast<std::uint32_t>(l) + 1 : 0;
      site.Device(st + static_cast<std::uint32_t>(l), R"({"type":"station","parent":")" + std::to_string(parent) + "\"}",
                  site.NowMs());
    }
    site.orlin.Device("SN-50", st, "station");
    GetParam().arrange(site, st);
    const agent::taskItem item = RomItem(11, "SN-50", st, GetParam().status, packages.base() + "/pkg/rom_V2.0");
    const auto start = site.clock.now();
    if (inFlight) {
      auto flights = std::make_shared<agent::Flights>(2);
      site.ctx.flights = flights;
      if (item.Status == 0) flights->Relay(site.ctx, 7, item);
      else if (item.Status == 2) flights->Order(site.ctx, 7, item);
      else flights->Watch(site.ctx, 7, item);
      // Bound: the flight ends within its 72 hours (and the order's).
      while (flights->InFlight() > 0) agent::LoopWait(site.ctx, 1h);
    } else if (agent::handleTaskItem(site.ctx, item)) {
      agent::handleTaskItem(site.ctx, item);  // as the loop tries a failed device once more
    }
    return Trace(site, start);
  }
};

TEST_P(FlightRoadTest, SameRequestsAtTheSameTimesAsAlone) {
  const auto alone = Road(false);
  ASSERT_GE(alone.size(), 3u);
  if (GetParam().reported == 0) {
    for (const auto& seen : alone) ASSERT_EQ(seen.find("hub POST"), std::string::npos) << seen;
  } else {
    const std::string last = "hub POST /api/pub/fw " + std::to_string(GetParam().reported);
    ASSERT_EQ(alone.back().substr(alone.back().size() - last.size()), last);
  }
  EXPECT_EQ(Road(true), alone);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlightRoadTest,
    testing::Values(
        RoadCase{"RelayedThreeHopsFromTheStationServer", 0, 1, [](testsupport::AgentSite&, std::uint32_t) {}},
        RoadCase{"RelayedFromTheLowestHolder", 0, 1,
                 [](testsupport::AgentSite& site, std::uint32_t st) { site.kesa.Holds(st + 1, kReadyFile); }},
        RoadCase{"TargetHoldsTheFileAlready", 0, 1,
                 [](testsupport::AgentSite& site, std::uint32_t st) { site.kesa.Holds(st, kReadyFile); }},
        RoadCase{"HopsSlowToArrive", 0, 1, [](testsupport::AgentSite& site, std::uint32_t) { site.kesa.ArriveAfter(3); }},
        // Each station-server call takes 4 hours: the 72-hour bounds come
        // within a few calls.
        RoadCase{"HopNeverArrives", 0, 0,
                 [](testsupport::AgentSite& site, std::uint32_t) {
                   site.kesa.ArriveAfter(0);
                   site.kesa.On("GET", "/api/login", [&site](const PeerRequest&) {
                     site.clock.advance(4h);
                     return testsupport::Ok(R"({"token":"tok","expire":60})");
                   });
                 }},
        RoadCase{"HopAboveRefusedOnceThenTheWalkAgain", 0, 1,
                 [](testsupport::AgentSite& site, std::uint32_t st) { site.kesa.FailHops(st + 1, 1); }},
        RoadCase{"TargetsHopRefusedOnceThenTheRoadAgain", 0, 1,
                 [](testsupport::AgentSite& site, std::uint32_t st) { site.kesa.FailHops(st, 1); }},
        RoadCase{"PresenceQueryFailingDuringTheWalk", 0, 1,
                 [](testsupport::AgentSite& site, std::uint32_t st) { site.kesa.FailQueries(st + 1, 1); }},
        RoadCase{"OrderedThenOnTargetAtTheSecondCheck", 2, 4,
                 [](testsupport::AgentSite& site, std::uint32_t) {
                   site.kesa.On("GET", "/api/telop/get_prop", [n = std::make_shared<int>(0)](const PeerRequest&) {
                     return RomVersion(++*n < 2 ? "V1.0.3" : "V2.0.7");
                   });
                 }},
        RoadCase{"OrderRefusedOnceThenAccepted", 2, 4,
                 [](testsupport::AgentSite& site, std::uint32_t st) {
                   site.kesa.On("GET", "/api/telop/upgrade/station", [n = std::make_shared<int>(0)](const PeerRequest&) {
                     return ++*n == 1 ? PeerReply{200, testsupport::Envelope(409, "", "busy")} : testsupport::Ok("null");
                   });
                   site.kesa.Prop(st, "rom ver", R"({"props":{"rom ver":"V2.0.7"}})");
                 }},
        RoadCase{"LoginRefusedBeforeTheOrder", 2, 4,
                 [](testsupport::AgentSite& site, std::uint32_t st) {
                   site.kesa.On("GET", "/api/login", [n = std::make_shared<int>(0)](const PeerRequest&) {
                     return ++*n == 1 ? PeerReply{500, ""} : testsupport::Ok(R"({"token":"tok","expire":60})");
                   });
                   site.kesa.Prop(st, "rom ver", R"({"props":{"rom ver":"V2.0.7"}})");
                 }},
        RoadCase{"OrderRefusedFor72Hours", 2, 5,
                 [](testsupport::AgentSite& site, std::uint32_t) {
                   site.kesa.On("GET", "/api/telop/upgrade/station", [&site](const PeerRequest&) {
                     site.clock.advance(20h);
                     return PeerReply{200, testsupport::Envelope(409, "", "busy")};
                   });
                 }},
        RoadCase{"VersionReadFailingTwiceThenOnTarget", 3, 4,
                 [](testsupport::AgentSite& site, std::uint32_t) {
                   site.kesa.On("GET", "/api/telop/get_prop", [n = std::make_shared<int>(0)](const PeerRequest&) {
                     if (++*n <= 2) return PeerReply{200, testsupport::Envelope(504, "", "no answer")};
                     return RomVersion("V2.0.1");
                   });
                 }},
        RoadCase{"NeverOnTargetWithin72Hours", 3, 5,
                 [](testsupport::AgentSite& site, std::uint32_t) {
                   site.kesa.On("GET", "/api/telop/get_prop", [&site](const PeerRequest&) {
                     site.clock.advance(10h);
                     return RomVersion("V1.0.3");
                   });
                 }},
        RoadCase{"VersionUnreadablePastTheWatchsEnd", 3, 5,
                 [](testsupport::AgentSite& site, std::uint32_t) {
                   site.kesa.On("GET", "/api/telop/get_prop", [&site](const PeerRequest&) {
                     site.clock.advance(10h);
                     return PeerReply{200, testsupport::Envelope(504, "", "no answer")};
                   });
                 }}),
    [](const auto& tc) { return std::string(tc.param.name); });

// --- the loop with devices in flight ----------------------------------------

class FlightsLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::TestDbEnv().ok) << testsupport::TestDbEnv().why;
    site.ctx.cfg.kesa.DataXfer = (tmp.path() / "xfer").string();
    site.ctx.flights = flights;
    packages.On("GET", "/pkg/*", [](const PeerRequest&) { return PeerReply{200, "package bytes"}; });
    site.kesa.On("GET", "/api/telop/get_prop", [this](const PeerRequest& r) {
      const int n = static_cast<int>(std::stoul(r.form.at("teskid")) - site.base);
      const auto answer = answers.find(n);
      return answer == answers.end() ? RomVersion("V1.0.3") : answer->second();
    });
  }

  // Station "S<n>" under the station server (or a parent), installed and in contact,
  // reporting ROM V1.0 unless answers[n] says otherwise.
  std::uint32_t Station(int n, std::uint32_t parent = 0) {
    const std::uint32_t id = site.base + static_cast<std::uint32_t>(n);
    site.Device(id, R"({"type":"station","parent":")" + std::to_string(parent) + R"(","install_tx":"1700000000000"})",
                site.NowMs());
    site.orlin.Device("S" + std::to_string(n), id, "station");
    return id;
  }

  // Task 7 upgrades the stations' ROM to V2.0; the hub holds these
  // statuses, and device ids 100 + n.
  void Task(const std::vector<std::pair<int, int>>& stations) {
    site.orlin.Tasks(R"([{"hw_type":"hw","network":"net-a","pub_id":7}])");
    std::string list;
    for (const auto& [n, status] : stations) {
      if (!list.empty()) list += ",";
      list += "{\"id\":" + std::to_string(100 + n) + ",\"serial\":\"S" + std::to_string(n) +
              "\",\"status\":" + std::to_string(status) + "}";
    }
    site.orlin.Detail(7, "[{\"device\":[" + list + "],\"download\":\"" + packages.base() +
                             "/pkg/rom_V2.0\",\"network\":\"net-a\",\"prod\":\"tesk.rom.s1\"}]");
  }

  // When the station was asked for its version, in order.
  std::vector<common::Clock::time_point> Reads(int n) {
    std::vector<common::Clock::time_point> at;
    for (const auto& r : site.kesa.Requests("/api/telop/get_prop"))
      if (std::stoul(r.form.at("teskid")) == site.base + static_cast<std::uint32_t>(n)) at.push_back(r.at);
    return at;
  }

  common::Clock::time_point ReportedAt(std::int64_t id, int status) {
    for (const auto& r : site.orlin.Requests("/api/pub/fw"))
      if (r.method == "POST" && r.form.at("device_id") == std::to_string(id) &&
          r.form.at("status") == std::to_string(status))
        return r.at;
    ADD_FAILURE() << id << " was not reported " << status;
    return {};
  }

  // A fresh Flights allowing `limit` devices in flight, `relays` of them relaying.
  void Use(std::size_t limit, std::size_t relays = 8, int stationCalls = 1) {
    flights = std::make_shared<agent::Flights>(limit, relays, stationCalls);
    site.ctx.flights = flights;
    if (stationCalls > 1) {
      site.ctx.stationPause = [f = flights](const agent::Context& c, common::Clock::duration d) { f->Pause(c, d); };
    }
  }

  // The hop orders, in order: (receiver, when).
  std::vector<std::pair<std::uint32_t, common::Clock::time_point>> HopOrders() {
    std::vector<std::pair<std::uint32_t, common::Clock::time_point>> out;
    for (const auto& r : site.kesa.Requests("/api/telop/file"))
      if (r.method == "POST") out.emplace_back(static_cast<std::uint32_t>(std::stoul(r.form.at("teskid"))), r.at);
    return out;
  }

  // How many log items have this text, and `detail` in their rendering.
  int Logged(const std::string& mesg, const std::string& detail = "") {
    int n = 0;
    for (const auto& i : log.items()) n += i.mesg == mesg && i.text.find(detail) != std::string::npos;
    return n;
  }

  void Drain() {
    // Bound: every flight ends within its 72 hours.
    while (flights->InFlight() > 0) agent::LoopWait(site.ctx, 1min);
  }

  testsupport::TempDir tmp{"flights"};
  testsupport::PeerDouble packages;
  testsupport::AgentSite site;
  std::shared_ptr<agent::Flights> flights = std::make_shared<agent::Flights>(2);
  std::map<int, std::function<PeerReply()>> answers;  // get_prop by station
  qlog_testing::CaptureHandler& log = qlog_testing::Capture();
};

TEST_F(FlightsLoopTest, StationThatNeverUpgradesHoldsNoOtherDevice) {
  Station(1);
  Station(2);
  int asked = 0;
  answers[1] = [&] {
    // Slow to answer from its second watch check on: the watch's hours go by.
    if (++asked > 2) site.clock.advance(10h);
    return RomVersion("V1.0.3");
  };
  int asked2 = 0;
  answers[2] = [&] { return RomVersion(++asked2 == 1 ? "V1.0.3" : "V2.0.4"); };
  Task({{1, 3}, {2, 3}});
  const auto start = site.clock.now();
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  EXPECT_EQ(flights->InFlight(), 2u) << "both watched beside the loop";
  EXPECT_EQ(site.ctx.rollout->Line().rfind("2 in flight: 2 watching; ", 0), 0u) << site.ctx.rollout->Line();
  // Bound: S1's watch ends after 72 hours.
  while (flights->InFlight() > 0) agent::LoopWait(site.ctx, 1min);
  EXPECT_EQ(site.ctx.rollout->Line().find("in flight"), std::string::npos) << site.ctx.rollout->Line();
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 102, 4}, {"net-a", 101, 5}}));
  EXPECT_LE(ReportedAt(102, 4) - start, 5min) << "S2 did not wait for S1's watch";
  EXPECT_GT(ReportedAt(101, 5) - start, 72h);
}

TEST_F(FlightsLoopTest, WatchRunsWhileARelayWaits) {
  // S1 is watched (3) while the package is relayed to S2 (0): S2's hop is
  // checked 300 s after its order, and S1's first check falls due in
  // between.
  Station(1);
  Station(2);
  answers[1] = [n = 0]() mutable { return RomVersion(++n == 1 ? "V1.0.3" : "V2.0.4"); };
  Task({{1, 3}, {2, 0}});
  const auto start = site.clock.now();
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  // Bound: a hop of 300 s and a short watch.
  while (flights->InFlight() > 0) agent::LoopWait(site.ctx, 1min);
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 101, 4}, {"net-a", 102, 1}}));
  EXPECT_LT(ReportedAt(101, 4), ReportedAt(102, 1));
  EXPECT_LE(ReportedAt(101, 4) - start, 5min);
  EXPECT_EQ(flights->InFlight(), 0u);
}

TEST_F(FlightsLoopTest, DeviceInFlightIsLeftAloneByTheNextDetail) {
  Station(1);
  Task({{1, 3}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  ASSERT_TRUE(flights->Flying("S1"));
  const std::size_t lookups = site.orlin.Requests("/api/teskid").size();
  const std::size_t reads = site.kesa.Requests("/api/telop/get_prop").size();
  // The hub still says 3: a second cycle asks nothing more of S1.
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  EXPECT_EQ(site.kesa.Requests("/api/telop/get_prop").size(), reads);
  EXPECT_EQ(site.orlin.Requests("/api/teskid").size(), lookups);
  // And the one watch goes on: one check per 120 s and pause.
  agent::LoopWait(site.ctx, 135s);
  EXPECT_EQ(site.kesa.Requests("/api/telop/get_prop").size(), reads + 1);
}

TEST_F(FlightsLoopTest, NoMoreDevicesInFlightThanTheLimit) {
  // The evaluation finds the three off target; the watch finds them on it.
  int read = 0;
  for (int n : {1, 2, 3}) {
    Station(n);
    answers[n] = [&read] { return RomVersion(++read <= 3 ? "V1.0.3" : "V2.0.4"); };
  }
  Task({{1, 3}, {2, 3}, {3, 3}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  EXPECT_EQ(flights->InFlight(), 2u);
  // Bound: short watches.
  while (flights->InFlight() > 0) agent::LoopWait(site.ctx, 1min);
  EXPECT_EQ(site.orlin.Reports().size(), 3u);
  // S3 waited for room: its watch began when S1's ended.
  const auto s3 = Reads(3);
  ASSERT_EQ(s3.size(), 2u) << "the evaluation's read and the watch's";
  EXPECT_GE(s3[1] - ReportedAt(101, 4), 120s);
}

TEST_F(FlightsLoopTest, FailedRoadIsBegunOnceMoreThenTheNextCycleTakesTheDeviceUp) {
  Station(1);
  Task({{1, 2}});
  // The order is accepted; its report (3) is refused by the hub.
  site.orlin.On("POST", "/api/pub/fw", [](const PeerRequest&) { return PeerReply{503, ""}; });
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  agent::LoopWait(site.ctx, 1min);
  EXPECT_FALSE(flights->Flying("S1"));
  EXPECT_EQ(site.kesa.Requests("/api/telop/upgrade/station").size(), 2u) << "ordered, and once more";
  std::size_t failed = 0;
  for (const auto& i : log.items()) failed += i.mesg == "[ 101 ]设备[ S1 ]升级出错";
  EXPECT_EQ(failed, 2u);
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  EXPECT_TRUE(flights->Flying("S1")) << "ordered again from what the hub holds";
}

TEST_F(FlightsLoopTest, OrderBoundCountsFromTheFirstAttempt) {
  Station(1);
  Task({{1, 2}});
  site.kesa.On("GET", "/api/telop/upgrade/station", [&](const PeerRequest&) {
    site.clock.advance(20h);  // slow to answer, and always no
    return PeerReply{200, testsupport::Envelope(409, "", "busy")};
  });
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  site.clock.advance(13h);  // the loop busy elsewhere before it waits
  // Bound: the order's 72 hours.
  while (flights->InFlight() > 0) agent::LoopWait(site.ctx, 1h);
  // Attempts end at 20, 40, 60 and 80 hours after the first began, as alone.
  EXPECT_EQ(site.kesa.Requests("/api/telop/upgrade/station").size(), 4u);
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 101, 5}}));
}

TEST_F(FlightsLoopTest, OrderRefusedOverAndOverLetsTheLoopGoOnBetweenDevices) {
  // A refused order is tried again at once (its call was paced): between
  // two devices the loop runs it once, not for its 72 hours.
  Station(1);
  Task({{1, 2}});
  site.kesa.On("GET", "/api/telop/upgrade/station",
               [](const PeerRequest&) { return PeerReply{200, testsupport::Envelope(412, "", "not there")}; });
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  flights->RunDueNow(site.ctx);
  EXPECT_EQ(site.kesa.Requests("/api/telop/upgrade/station").size(), 1u);
  flights->RunDueNow(site.ctx);
  EXPECT_EQ(site.kesa.Requests("/api/telop/upgrade/station").size(), 2u);
}

TEST_F(FlightsLoopTest, DeviceListedTwiceIsInFlightOnce) {
  Station(1);
  Task({{1, 3}, {1, 3}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  EXPECT_EQ(flights->InFlight(), 1u);
  const std::size_t reads = Reads(1).size();
  agent::LoopWait(site.ctx, 135s);
  EXPECT_EQ(Reads(1).size(), reads + 1) << "one watch";
}

TEST_F(FlightsLoopTest, NoHopToAStationBeingUpgraded) {
  // S1 is ordered; then S2 below it gets the package: the hop to S1 waits
  // until S1's upgrade is over.
  const std::uint32_t s1 = Station(1);
  Station(2, s1);
  answers[1] = [n = 0]() mutable { return RomVersion(++n < 3 ? "V1.0.3" : "V2.0.4"); };
  Task({{1, 2}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  ASSERT_TRUE(flights->Flying("S1"));
  Task({{1, 2}, {2, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  // Bound: S1's short watch, then two hops.
  while (flights->InFlight() > 0) agent::LoopWait(site.ctx, 1min);
  std::vector<common::Clock::time_point> hopsToS1;
  for (const auto& r : site.kesa.Requests("/api/telop/file"))
    if (r.method == "POST" && r.form.at("teskid") == std::to_string(s1)) hopsToS1.push_back(r.at);
  ASSERT_EQ(hopsToS1.size(), 1u);
  EXPECT_GT(hopsToS1[0], ReportedAt(101, 4));
  EXPECT_EQ(site.orlin.Reports().back(), (Report{"net-a", 102, 1}));
}

// --- the radio tree's rules across relays ----------------------------------

TEST_F(FlightsLoopTest, RelaysShareOneHopOrderAndAStationSendsOneHopAtATime) {
  // S2 and S3 under S1: both relays need the hop to S1, which is ordered
  // once; S1 then sends to one of them at a time.
  Use(4);
  const std::uint32_t s1 = Station(1);
  const std::uint32_t s2 = Station(2, s1);
  const std::uint32_t s3 = Station(3, s1);
  Task({{2, 0}, {3, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  Drain();
  auto reports = site.orlin.Reports();
  std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.device < b.device; });
  EXPECT_EQ(reports, (std::vector<Report>{{"net-a", 102, 1}, {"net-a", 103, 1}}));
  const auto hops = HopOrders();
  ASSERT_EQ(hops.size(), 3u);
  EXPECT_EQ(hops[0].first, s1);
  EXPECT_EQ(std::set<std::uint32_t>({hops[1].first, hops[2].first}), std::set<std::uint32_t>({s2, s3}));
  // The second hop from S1 waits for the first one's file to be found.
  EXPECT_GE(hops[2].second - hops[1].second, 300s);
  EXPECT_GE(hops[1].second - hops[0].second, 300s);
}

TEST_F(FlightsLoopTest, StationWhoseOrderWasTriedIsNoLongerCountedOnAsASender) {
  // S1 - S2 - S3. S2's relay brings the package through S1 to S2, then
  // S2's order is tried (and refused: it may have been carried out all
  // the same). S3's relay then needs the chain above S2 again, so S1,
  // approved meanwhile, is not ordered before S3's hops.
  Use(4);
  const std::uint32_t s1 = Station(1);
  const std::uint32_t s2 = Station(2, s1);
  Station(3, s2);
  Task({{2, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  // Bound: two hops of 300 s.
  for (int i = 0; i < 30 && flights->InFlight() > 0; ++i) agent::LoopWait(site.ctx, 1min);
  ASSERT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 102, 1}}));
  site.kesa.On("GET", "/api/telop/upgrade/station",
               [](const PeerRequest&) { return PeerReply{200, testsupport::Envelope(409, "", "busy")}; });
  Task({{2, 2}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  agent::LoopWait(site.ctx, 15s);
  ASSERT_GE(site.kesa.Requests("/api/telop/upgrade/station").size(), 1u) << "S2's order was tried";
  for (int n : {1, 2, 3}) Station(n, n == 1 ? 0 : site.base + static_cast<std::uint32_t>(n - 1));
  Task({{1, 2}, {2, 2}, {3, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  EXPECT_FALSE(flights->Flying("S1")) << "its order waits for S3's hops, which may need it";
  EXPECT_TRUE(flights->Flying("S3"));
}

TEST_F(FlightsLoopTest, SenderServesItsChildrenInTurnWithTwoPackages) {
  // S2 and S3 under S1 each receive two packages: their own ROM (task 7)
  // and the firmware of the camera below each (task 8). Once S1 has sent
  // one to a child, its next hop goes to the child that holds none yet (on
  // a deeper tree, each child then passes on what it holds while S1 sends
  // the rest).
  Use(8);
  const std::uint32_t s1 = Station(1);
  const std::uint32_t s2 = Station(2, s1);
  const std::uint32_t s3 = Station(3, s1);
  for (const auto& [n, parent] : {std::pair{4, s2}, std::pair{5, s3}}) {
    const std::uint32_t id = site.base + static_cast<std::uint32_t>(n);
    site.Device(id, R"({"type":"camera","parent":")" + std::to_string(parent) + R"(","install_tx":"1700000000000"})",
                site.NowMs());
    site.orlin.Device("C" + std::to_string(n), id, "camera");
  }
  site.orlin.Tasks(R"([{"hw_type":"hw","network":"net-a","pub_id":7},{"hw_type":"hw","network":"net-a","pub_id":8}])");
  site.orlin.Detail(7, R"([{"device":[{"id":102,"serial":"S2","status":0},{"id":103,"serial":"S3","status":0}],)"
                       R"("download":")" + packages.base() + R"(/pkg/rom_V2.0","network":"net-a","prod":"tesk.rom.s1"}])");
  site.orlin.Detail(8, R"([{"device":[{"id":104,"serial":"C4","status":0},{"id":105,"serial":"C5","status":0}],)"
                       R"("download":")" + packages.base() + R"(/pkg/vuod_3.1","network":"net-a","prod":"cam.vuod.c1"}])");
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 8));
  Drain();
  EXPECT_EQ(site.orlin.Reports().size(), 4u);
  std::vector<std::uint32_t> fromS1;
  for (const auto& r : site.kesa.Requests("/api/telop/file"))
    if (r.method == "POST" && r.form.at("from") == std::to_string(s1)) fromS1.push_back(std::stoul(r.form.at("teskid")));
  ASSERT_EQ(fromS1.size(), 4u);
  EXPECT_NE(fromS1[0], fromS1[1]) << "the second hop from S1 goes to the other child";
  EXPECT_EQ(std::set<std::uint32_t>(fromS1.begin(), fromS1.end()), std::set<std::uint32_t>({s2, s3}));
}

TEST_F(FlightsLoopTest, HopsThroughAStationGoBeforeItsOwnUpgrade) {
  // S2 under S1 is relayed to; S1's own upgrade is approved meanwhile, and
  // S1 never reaches the version: the hop to S1 and the one on to S2 go
  // first, S1's order is left for a later cycle, and S1's death holds
  // nothing below it.
  Use(4);
  const std::uint32_t s1 = Station(1);
  const std::uint32_t s2 = Station(2, s1);
  Task({{2, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  agent::LoopWait(site.ctx, 40s);
  ASSERT_EQ(HopOrders().size(), 1u) << "the hop to S1 is in flight";
  Task({{1, 2}, {2, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  EXPECT_FALSE(flights->Flying("S1")) << "its order waits for the hops through it";
  // Bound: two hops of 300 s.
  for (int i = 0; i < 30 && flights->InFlight() > 0; ++i) agent::LoopWait(site.ctx, 1min);
  ASSERT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 102, 1}}));
  EXPECT_TRUE(site.kesa.Requests("/api/telop/upgrade/station").empty());
  // The next cycle, with S2 delivered, orders S1.
  Task({{1, 2}, {2, 1}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  EXPECT_TRUE(flights->Flying("S1"));
  agent::LoopWait(site.ctx, 15s);
  const auto hops = HopOrders();
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].first, s1);
  EXPECT_EQ(hops[1].first, s2);
  const auto orders = site.kesa.Requests("/api/telop/upgrade/station");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_GT(orders[0].at, ReportedAt(102, 1));
}

TEST_F(FlightsLoopTest, StationAboveTheLowestHolderIsNotHeldByARelayBelowIt) {
  // S1 - S2 - S3. S2's relay brings the package through S1 to S2; then S1
  // is approved while S3 still waits for its relay. S3's hop goes from S2,
  // which was seen to hold the package, so nothing that S3 still needs
  // goes through S1: S1's order is not left for it.
  Use(4);
  const std::uint32_t s1 = Station(1);
  const std::uint32_t s2 = Station(2, s1);
  const std::uint32_t s3 = Station(3, s2);
  Task({{2, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  // Bound: two hops of 300 s.
  for (int i = 0; i < 30 && flights->InFlight() > 0; ++i) agent::LoopWait(site.ctx, 1min);
  ASSERT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 102, 1}}));
  Task({{1, 2}, {2, 1}, {3, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  EXPECT_TRUE(flights->Flying("S1")) << "its order is not left for S3's hop";
  EXPECT_TRUE(flights->Flying("S3"));
  Drain();
  const auto hops = HopOrders();
  ASSERT_EQ(hops.size(), 3u);
  EXPECT_EQ(hops[2].first, s3);
  for (const auto& r : site.kesa.Requests("/api/telop/file")) {
    if (r.method == "POST" && std::stoul(r.form.at("teskid")) == s3) {
      EXPECT_EQ(r.form.at("from"), std::to_string(s2));
    }
  }
  EXPECT_EQ(site.kesa.Requests("/api/telop/upgrade/station").size(), 1u);
}

TEST_F(FlightsLoopTest, StationsOrderWaitsForHopsNoLongerThanTheRelayBound) {
  // S2 under S1 is listed for a relay that never gets anywhere (every
  // question about it fails): S1's order waits for it, but no longer than
  // the relay's 72 hours.
  Use(4);
  const std::uint32_t s1 = Station(1);
  Station(2, s1);
  site.kesa.FailQueries(site.base + 2, 1000000);
  Task({{1, 2}, {2, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  EXPECT_FALSE(flights->Flying("S1"));
  const auto start = site.clock.monotonic();
  // Bound: 80 hours of cycles, an hour apart.
  for (int i = 0; i < 80 && !flights->Flying("S1"); ++i) {
    agent::LoopWait(site.ctx, 1h);
    Station(1);  // both still in contact
    Station(2, s1);
    ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  }
  EXPECT_TRUE(flights->Flying("S1"));
  EXPECT_GE(site.clock.monotonic() - start, 72h);
  EXPECT_LE(site.clock.monotonic() - start, 74h);
  // And then it is ordered, although the relay is still listed.
  agent::LoopWait(site.ctx, 1min);
  EXPECT_EQ(site.kesa.Requests("/api/telop/upgrade/station").size(), 1u);
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 101, 3}})) << "accepted; no 5 for an order held by hops";
}

TEST_F(FlightsLoopTest, DeviceReportedAfterTheDetailWaitsForTheNextCycle) {
  // S1's relay is in flight when the next cycle fetches a detail that still
  // says 0; the relay ends (1) while the loop evaluates: S1 is not taken up
  // again from that stale 0.
  Use(4);
  Station(1);
  Task({{1, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  agent::LoopWait(site.ctx, 40s);
  ASSERT_EQ(HopOrders().size(), 1u);
  site.clock.advance(5min);  // the hop's check is due, not yet run
  const std::size_t asked = site.kesa.Requests("/api/telop/file").size();
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  EXPECT_FALSE(flights->Flying("S1"));
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 101, 1}}));
  EXPECT_EQ(site.kesa.Requests("/api/telop/file").size(), asked + 1) << "the hop's check, and nothing more";
  // The cycle after asks anew.
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  EXPECT_TRUE(flights->Flying("S1"));
}

TEST_F(FlightsLoopTest, NoMoreRelaysThanTheSetting) {
  Use(4, 1);
  const std::uint32_t s1 = Station(1);
  const std::uint32_t s2 = Station(2);
  Task({{1, 0}, {2, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  Drain();
  const auto hops = HopOrders();
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].first, s1);
  EXPECT_EQ(hops[1].first, s2);
  EXPECT_GT(hops[1].second, ReportedAt(101, 1)) << "S2's relay began when S1's ended";
}

TEST_F(FlightsLoopTest, LoopNeverWaitsForAPlace) {
  // One place: S1's long watch takes it; S2 (approved) is left in line and
  // the loop goes on at once; S2 starts when S1's watch ends.
  Use(1);
  Station(1);
  Station(2);
  answers[1] = [n = 0]() mutable { return RomVersion(++n < 4 ? "V1.0.3" : "V2.0.4"); };
  // S2 on target at its first check (a watch of 72 hours, read by read,
  // is not what this shows).
  answers[2] = [n = 0]() mutable { return RomVersion(++n < 2 ? "V1.0.3" : "V2.0.4"); };
  Task({{1, 3}, {2, 2}});
  const auto start = site.clock.monotonic();
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  EXPECT_LT(site.clock.monotonic() - start, 60s) << "the evaluation's calls only";
  EXPECT_TRUE(flights->Flying("S1"));
  EXPECT_FALSE(flights->Flying("S2"));
  EXPECT_EQ(flights->InLine(), 1u);
  Drain();
  const auto orders = site.kesa.Requests("/api/telop/upgrade/station");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_GE(orders[0].at, ReportedAt(101, 4));
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 101, 4}, {"net-a", 102, 3}, {"net-a", 102, 4}}));
}

TEST_F(FlightsLoopTest, FlightSetAsideHoldsNoPlace) {
  // Two places. S1 is watched (an upgrade that never ends); S2's relay
  // below it is set aside behind that watch: its place goes to the relay
  // of S3, a level deeper elsewhere (so it comes after S2's).
  Use(2);
  const std::uint32_t s1 = Station(1);
  Station(2, s1);
  const std::uint32_t s4 = Station(4);
  Station(3, Station(5, s4));
  Task({{1, 3}, {2, 0}, {3, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  EXPECT_TRUE(flights->Flying("S2"));
  EXPECT_FALSE(flights->Flying("S3"));
  agent::LoopWait(site.ctx, 90s);
  EXPECT_TRUE(flights->Flying("S3")) << "S2 set aside holds no place";
  const auto hops = HopOrders();
  ASSERT_EQ(hops.size(), 1u) << "no hop to a station being upgraded";
  EXPECT_EQ(hops[0].first, s4);
}

TEST_F(FlightsLoopTest, EveryTasksDetailIsReadBeforeAnyDeviceMoves) {
  // After a restart: task 8 (listed first) relays to S2 under S1, task 7
  // watches S1's upgrade (status 3). The hop to S1 waits for S1's watch,
  // although task 8 comes first.
  Use(4);
  const std::uint32_t s1 = Station(1);
  Station(2, s1);
  answers[1] = [n = 0]() mutable { return RomVersion(++n < 3 ? "V1.0.3" : "V2.0.4"); };
  site.orlin.Tasks(R"([{"hw_type":"hw","network":"net-a","pub_id":8},{"hw_type":"hw","network":"net-a","pub_id":7}])");
  const std::string pkg = "\"download\":\"" + packages.base() + "/pkg/rom_V2.0\",\"network\":\"net-a\",\"prod\":\"tesk.rom.s1\"";
  site.orlin.Detail(8, R"([{"device":[{"id":102,"serial":"S2","status":0}],)" + pkg + "}]");
  site.orlin.Detail(7, R"([{"device":[{"id":101,"serial":"S1","status":3}],)" + pkg + "}]");
  agent::RunCycle(site.ctx);
  EXPECT_TRUE(flights->Flying("S1"));
  EXPECT_TRUE(flights->Flying("S2"));
  Drain();
  const auto hops = HopOrders();
  ASSERT_FALSE(hops.empty());
  EXPECT_EQ(hops[0].first, s1);
  EXPECT_GT(hops[0].second, ReportedAt(101, 4)) << "no hop to S1 while it upgraded";
  EXPECT_EQ(site.orlin.Reports().back(), (Report{"net-a", 102, 1}));
}

TEST_F(FlightsLoopTest, RelaysStartByTheTreeNotByTheList) {
  // Two relay places; the list goes depth first (S1, S2 under it, S3
  // under S2, then S4 beside S1): the shallow ones start first, one per
  // subtree, so S4 does not wait behind S1's subtree.
  Use(8, 2);
  const std::uint32_t s1 = Station(1);
  Station(3, Station(2, s1));
  const std::uint32_t s4 = Station(4);
  Task({{1, 0}, {2, 0}, {3, 0}, {4, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  EXPECT_TRUE(flights->Flying("S1"));
  EXPECT_TRUE(flights->Flying("S4"));
  Drain();
  const auto hops = HopOrders();
  ASSERT_GE(hops.size(), 2u);
  EXPECT_EQ(std::set<std::uint32_t>({hops[0].first, hops[1].first}), std::set<std::uint32_t>({s1, s4}));
  EXPECT_EQ(site.orlin.Reports().size(), 4u);
}

TEST_F(FlightsLoopTest, DeviceWithNothingToMoveIsNotReadEachCycle) {
  // S1 waits for its approval (1), S3 is done (4), S4 failed (5); S2 is
  // to be watched (3): only S2 is looked up (once: its version read goes
  // by that lookup) and read.
  for (int n : {1, 2, 3, 4}) Station(n);
  Task({{1, 1}, {2, 3}, {3, 4}, {4, 5}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  for (int n : {1, 3, 4}) EXPECT_TRUE(Reads(n).empty()) << n;
  EXPECT_EQ(Reads(2).size(), 1u);
  const auto lookups = site.orlin.Requests("/api/teskid");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].form.at("serial"), "S2");
  EXPECT_EQ(flights->InFlight(), 1u);
}

TEST_F(FlightsLoopTest, DeviceStillInLineIsNotReadAgainTheNextCycle) {
  // One place, S1's watch in it; S2 waits in line through the next cycle,
  // which takes it over without a second version read.
  Use(1);
  Station(1);
  Station(2);
  Task({{1, 3}, {2, 3}});
  agent::RunCycle(site.ctx);
  ASSERT_EQ(flights->InLine(), 1u);
  agent::LoopWait(site.ctx, 1min);
  agent::RunCycle(site.ctx);
  EXPECT_EQ(flights->InLine(), 1u);
  EXPECT_EQ(Reads(2).size(), 1u);
}

TEST_F(FlightsLoopTest, WithdrawnApprovalStartsNothingFromTheLine) {
  // One place, S1's watch in it; S2's approval waits in line. The next
  // cycle's detail says S2 is back at 1, and S1's watch ends while that
  // cycle evaluates: S2 is not ordered from the older detail.
  Use(1);
  Station(1);
  Station(2);
  answers[1] = [n = 0]() mutable { return RomVersion(++n < 2 ? "V1.0.3" : "V2.0.4"); };
  Task({{1, 3}, {2, 2}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  ASSERT_EQ(flights->InLine(), 1u);
  site.clock.advance(5min);  // S1's first check is due, not yet run
  Task({{1, 3}, {2, 1}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  agent::LoopWait(site.ctx, 1min);
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 101, 4}}));
  EXPECT_TRUE(site.kesa.Requests("/api/telop/upgrade/station").empty());
}

TEST_F(FlightsLoopTest, FlightsWokenTogetherTakeNoMorePlacesThanThereAre) {
  // One relay place: S2's and S3's relays (both under S1) are set aside
  // behind S1's watch, each freeing the place for the next; when the watch
  // ends both wake, and only one relays at a time.
  Use(4, 1);
  const std::uint32_t s1 = Station(1);
  Station(2, s1);
  Station(3, s1);
  answers[1] = [n = 0]() mutable { return RomVersion(++n < 3 ? "V1.0.3" : "V2.0.4"); };
  Task({{1, 3}, {2, 0}, {3, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  std::size_t most = 0;
  // Bound: a short watch and three hops.
  for (int i = 0; i < 200 && flights->InFlight() > 0; ++i) {
    agent::LoopWait(site.ctx, 10s);
    most = std::max(most, flights->Relaying());
  }
  EXPECT_EQ(flights->InFlight(), 0u);
  EXPECT_EQ(most, 1u);
  auto reports = site.orlin.Reports();
  std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.device < b.device; });
  EXPECT_EQ(reports, (std::vector<Report>{{"net-a", 101, 4}, {"net-a", 102, 1}, {"net-a", 103, 1}}));
  std::size_t toS1 = 0;
  for (const auto& [to, at] : HopOrders()) toS1 += to == s1;
  EXPECT_EQ(toS1, 1u) << "the second relay goes on from the hop the first one brought";
}

TEST_F(FlightsLoopTest, RelayWhoseTaskIsGoneHonoursItsHopOnTheAir) {
  // S2's relay has ordered the hop to S1 when its task leaves the list:
  // the hop stays in flight until S1 is asked, then the flight ends and
  // orders nothing more.
  Use(4);
  const std::uint32_t s1 = Station(1);
  Station(2, s1);
  Task({{2, 0}});
  agent::RunCycle(site.ctx);
  agent::LoopWait(site.ctx, 40s);
  const auto hops = HopOrders();
  ASSERT_EQ(hops.size(), 1u);
  site.orlin.Tasks("[]");
  agent::RunCycle(site.ctx);
  EXPECT_TRUE(flights->InHop(s1)) << "its stations stay taken";
  agent::LoopWait(site.ctx, 10min);
  EXPECT_FALSE(flights->Flying("S2"));
  EXPECT_FALSE(flights->InHop(s1));
  EXPECT_EQ(HopOrders().size(), 1u);
  EXPECT_EQ(Logged("[ 102 ]device S2 leaves its flight: its task is no longer published"), 1);
}

struct UnknownCase {
  const char* name;
  bool carriedOut;  // the station server carried the order out all the same
};
void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }
class HopOrderOutcomeTest : public FlightsLoopTest, public testing::WithParamInterface<UnknownCase> {};

TEST_P(HopOrderOutcomeTest, UnknownOutcomeKeepsTheHopInFlightUntilItsReceiverIsAsked) {
  // The first hop order to S1 is answered with a gateway's time-out (the
  // station server may carry it out); S2 under S1 is listed too and needs
  // the same hop.
  Use(4);
  const std::uint32_t s1 = Station(1);
  Station(2, s1);
  auto posts = std::make_shared<int>(0);
  site.kesa.On("POST", "/api/telop/file", [this, posts, s1](const PeerRequest& r) {
    if (++*posts == 1) {
      if (GetParam().carriedOut) site.kesa.Holds(s1, "downward/ready/" + r.form.at("file"));
      return PeerReply{504, "gateway time-out"};
    }
    site.kesa.Holds(static_cast<std::uint32_t>(std::stoul(r.form.at("teskid"))), "downward/ready/" + r.form.at("file"));
    return testsupport::Ok("null");
  });
  Task({{1, 0}, {2, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  Drain();
  const auto hops = HopOrders();
  ASSERT_GE(hops.size(), 2u);
  ASSERT_EQ(hops[0].first, s1);
  // Nothing went to or from S1 until it was asked at least 300 s later.
  std::optional<common::Clock::time_point> asked;
  for (const auto& r : site.kesa.Requests("/api/telop/file"))
    if (r.method == "GET" && r.form.at("teskid") == std::to_string(s1) && r.at > hops[0].second && !asked) asked = r.at;
  ASSERT_TRUE(asked);
  EXPECT_GE(*asked - hops[0].second, 300s);
  EXPECT_GE(hops[1].second, *asked);
  if (GetParam().carriedOut) {
    EXPECT_NE(hops[1].first, s1) << "the hop that was carried out is not ordered again";
  } else {
    EXPECT_EQ(hops[1].first, s1) << "ordered again once it was not there";
  }
  auto reports = site.orlin.Reports();
  std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.device < b.device; });
  EXPECT_EQ(reports, (std::vector<Report>{{"net-a", 101, 1}, {"net-a", 102, 1}}));
}

INSTANTIATE_TEST_SUITE_P(Table, HopOrderOutcomeTest,
                         testing::Values(UnknownCase{"CarriedOut", true}, UnknownCase{"NotCarriedOut", false}),
                         [](const auto& tc) { return std::string(tc.param.name); });

struct GoneCase {
  const char* name;
  const char* tasks;   // the hub's list in the next cycle
  int statusThen;      // S1's status in the next detail
  const char* why;
};
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }
class FlightGoneTest : public FlightsLoopTest, public testing::WithParamInterface<GoneCase> {};

TEST_P(FlightGoneTest, FlightEndsAtItsNextStepAndOrdersNothingMore) {
  // S1's order is refused over and over; then its task leaves the list, or
  // its approval is taken back.
  Use(4);
  Station(1);
  site.kesa.On("GET", "/api/telop/upgrade/station",
               [](const PeerRequest&) { return PeerReply{200, testsupport::Envelope(409, "", "busy")}; });
  Task({{1, 2}});
  agent::RunCycle(site.ctx);
  agent::LoopWait(site.ctx, 5min);
  ASSERT_TRUE(flights->Flying("S1"));
  Task({{1, GetParam().statusThen}});
  site.orlin.Tasks(GetParam().tasks);
  agent::RunCycle(site.ctx);
  const std::size_t orders = site.kesa.Requests("/api/telop/upgrade/station").size();
  agent::LoopWait(site.ctx, 1h);
  EXPECT_FALSE(flights->Flying("S1"));
  EXPECT_EQ(site.kesa.Requests("/api/telop/upgrade/station").size(), orders) << "nothing ordered after";
  EXPECT_TRUE(site.orlin.Reports().empty());
  EXPECT_EQ(Logged("[ 101 ]device S1 leaves its flight: " + std::string(GetParam().why)), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlightGoneTest,
    testing::Values(GoneCase{"TaskNoLongerPublished", "[]", 2, "its task is no longer published"},
                    GoneCase{"ApprovalTakenBack", R"([{"hw_type":"hw","network":"net-a","pub_id":7}])", 1,
                             "its approval was taken back"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(FlightsLoopTest, TimeSetAsideCountsAgainstTheRelaysBound) {
  // S2's relay is set aside behind S1's watch, an upgrade that never ends:
  // the relay fails 72 hours after its first step, not 72 hours after the
  // watch.
  Use(4);
  const std::uint32_t s1 = Station(1);
  Station(2, s1);
  answers[1] = [&] {
    site.clock.advance(5h);  // slow to answer: the watch's hours go by
    return RomVersion("V1.0.3");
  };
  Task({{1, 3}, {2, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  // Bound: S1's watch ends after 72 hours.
  for (int i = 0; i < 200 && flights->Flying("S1"); ++i) agent::LoopWait(site.ctx, 1h);
  ASSERT_FALSE(flights->Flying("S1"));
  agent::LoopWait(site.ctx, 1min);
  EXPECT_GE(Logged("[ 102 ]设备[ S2 ]升级出错", "did not reach device " + std::to_string(s1) + " within 72 hours"), 1);
}

TEST_F(FlightsLoopTest, DeviceListedTwiceIsNotFlownAgainAfterItsFirstCopyLanded) {
  // One place: S2's watch, then S1's; S1's second copy waits in line
  // while the first one lands, and is dropped.
  Use(1);
  Station(1);
  Station(2);
  answers[1] = [n = 0]() mutable { return RomVersion(++n < 3 ? "V1.0.3" : "V2.0.4"); };
  answers[2] = [n = 0]() mutable { return RomVersion(++n < 2 ? "V1.0.3" : "V2.0.4"); };
  Task({{2, 3}, {1, 3}, {1, 3}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  Drain();
  EXPECT_EQ(flights->InLine(), 0u);
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 102, 4}, {"net-a", 101, 4}}));
  EXPECT_EQ(Reads(1).size(), 3u) << "the evaluation's two reads and one watch's";
}

TEST_F(FlightsLoopTest, RelayThatOwnsAFailingHopLetsTheOneThatJoinedItGoOn) {
  // S2 and S3 under S1 both need the hop to S1; S2's relay orders it and
  // S3's joins; the hop is refused: both walk again and both arrive.
  Use(4);
  const std::uint32_t s1 = Station(1);
  Station(2, s1);
  Station(3, s1);
  site.kesa.FailHops(s1, 1);
  Task({{2, 0}, {3, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  Drain();
  auto reports = site.orlin.Reports();
  std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.device < b.device; });
  EXPECT_EQ(reports, (std::vector<Report>{{"net-a", 102, 1}, {"net-a", 103, 1}}));
  std::vector<common::Clock::time_point> toS1;
  for (const auto& [to, at] : HopOrders())
    if (to == s1) toS1.push_back(at);
  ASSERT_EQ(toS1.size(), 2u) << "refused once, then ordered once for both";
}

// --- station-server call sequences at once -----------------------------------

class StationCallsTest : public FlightsLoopTest, public testing::WithParamInterface<int> {};

TEST_P(StationCallsTest, WatchChecksDueTogetherOverlapTheirPausesOnlyWhenAllowed) {
  // S1 and S2 are watched from the same moment: their checks fall due
  // together.
  Use(4, 8, GetParam());
  Station(1);
  Station(2);
  Task({{1, 3}, {2, 3}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  const std::size_t before = site.kesa.Requests("/api/telop/get_prop").size();
  agent::LoopWait(site.ctx, 150s);
  const auto reads = site.kesa.Requests("/api/telop/get_prop");
  ASSERT_EQ(reads.size(), before + 2) << "one check each";
  const auto apart = reads[before + 1].at - reads[before].at;
  if (GetParam() == 1) {
    EXPECT_GE(apart, 10s) << "the second login waits for the first call";
  } else {
    EXPECT_LT(apart, 10s) << "the second sequence ran in the first one's pause";
  }
  // Every call came at least 10 s after the login that gave its token.
  const auto logins = site.kesa.Requests("/api/login");
  for (const auto& r : site.kesa.Requests()) {
    if (r.path == "/api/login") continue;
    const std::string token = r.form.at("t");
    const std::size_t n = std::stoul(token.substr(token.rfind('-') + 1));
    ASSERT_LE(n, logins.size());
    EXPECT_GE(r.at - logins[n - 1].at, 10s) << r.path << " with " << token;
  }
}

INSTANTIATE_TEST_SUITE_P(OneOrTwo, StationCallsTest, testing::Values(1, 2));

// The version sweep pauses between its own login and call on a thread of
// its own while the loop's thread runs flights: there the pause is a plain
// wait that touches nothing of the flights (ThreadSanitizer runs this).
// Here the pauses come from the station server's double, on its thread,
// while the loop's thread is inside a watch check's call.
TEST_F(FlightsLoopTest, PauseOnAnotherThreadIsAPlainWaitWhileTheLoopRuns) {
  Use(4, 8, 2);
  Station(1);
  Station(2);
  std::atomic<int> paused{0};
  for (int n : {1, 2})
    answers[n] = [&] {
      flights->Pause(site.ctx, 1ms);
      ++paused;
      return RomVersion("V1.0.3");
    };
  Task({{1, 3}, {2, 3}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  site.clock.clear_sleeps();
  paused = 0;
  agent::LoopWait(site.ctx, 150s);
  EXPECT_GE(paused.load(), 2);
  const auto sleeps = site.clock.sleeps();
  EXPECT_GE(std::count(sleeps.begin(), sleeps.end(), std::chrono::duration_cast<common::Clock::duration>(1ms)), paused.load())
      << "each was one plain wait";
}

TEST_F(FlightsLoopTest, QuestionOnItsWayHoldsBackAHopToItsDevice) {
  // With two call sequences at once, S1's own relay asks S1 for the file
  // just as S2's relay (S2 under S1) would order the hop to S1: the
  // question goes out first, and the hop after its answer, so that S1 is
  // not asked within 300 s of the order.
  Use(4, 8, 2);
  const std::uint32_t s1 = Station(1);
  const std::uint32_t s2 = Station(2, s1);
  auto item = [&](int n, std::uint32_t teskid) {
    return RomItem(100 + n, "S" + std::to_string(n), teskid, 0, packages.base() + "/pkg/rom_V2.0");
  };
  flights->Relay(site.ctx, 7, item(2, s2));
  // S2's relay asks S2, then S1; its next step (the hop to S1) is due.
  agent::LoopWait(site.ctx, 15s);
  ASSERT_EQ(site.kesa.Requests("/api/telop/file").size(), 2u);
  flights->Relay(site.ctx, 7, item(1, s1));
  Drain();
  std::optional<common::Clock::time_point> order;
  for (const auto& r : site.kesa.Requests("/api/telop/file")) {
    if (r.form.at("teskid") != std::to_string(s1)) continue;
    if (r.method == "POST") {
      order = r.at;
    } else if (order) {
      EXPECT_GE(r.at - *order, 300s) << "S1 asked too soon after the hop's order";
    }
  }
  ASSERT_TRUE(order);
  EXPECT_EQ(site.orlin.Reports().size(), 2u);
}

TEST_F(FlightsLoopTest, OrderDueWithACheckGoesOutFirst) {
  // S1's watch check fell due while the loop was busy elsewhere; S2's
  // order falls due after it, before either runs: the order, which starts
  // a long wait on the site, goes out first, and the check after it.
  Use(4);
  const std::uint32_t s1 = Station(1);
  const std::uint32_t s2 = Station(2);
  const std::string pkg = packages.base() + "/pkg/rom_V2.0";
  flights->Watch(site.ctx, 7, RomItem(101, "S1", s1, 3, pkg));
  site.clock.advance(200s);  // the loop busy elsewhere
  flights->Order(site.ctx, 7, RomItem(102, "S2", s2, 2, pkg));
  agent::LoopWait(site.ctx, 30s);
  const auto orders = site.kesa.Requests("/api/telop/upgrade/station");
  const auto reads = site.kesa.Requests("/api/telop/get_prop");
  ASSERT_EQ(orders.size(), 1u);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_LT(orders[0].at, reads[0].at);
}

// An upgrade takes 200 s from its order on this site, S1's `s1Takes`. S1,
// alone, is watched to its end first; then S2 and S3 are ordered one
// after the other, and S2's first check falls due with S3's right behind
// it: with one call at a time, it gives way until S1 was seen done (at
// most ten minutes after its order); with two at once, or when S1's time
// is not to be trusted (a read of it failed), it goes out at its spacing.
struct GiveWayCase {
  const char* name;
  int stationCalls;
  std::chrono::seconds s1Takes;
  bool s1FirstReadFails;
  std::size_t s2Reads;            // S2's version reads, the last finding it done
  std::chrono::seconds s2First;   // its first, from its order (the pause of 10 s included)
};
void PrintTo(const GiveWayCase& c, std::ostream* os) { *os << c.name; }

class CheckGiveWayTest : public FlightsLoopTest, public testing::WithParamInterface<GiveWayCase> {};

TEST_P(CheckGiveWayTest, CheckSoonerThanItsPackageWasSeenDoneGivesWayWhenTheCallsAreTaken) {
  const GiveWayCase& c = GetParam();
  Use(4, 8, c.stationCalls);
  const std::string pkg = packages.base() + "/pkg/rom_V2.0";
  std::mutex mu;  // the doubles answer on threads of their own
  std::map<std::uint32_t, common::Clock::time_point> orderedAt;
  int s1Reads = 0;
  site.kesa.OnUpgrade([&](const PeerRequest& r) {
    std::lock_guard lock(mu);
    orderedAt[std::stoul(r.form.at("teskid"))] = r.at;
  });
  for (int n = 1; n <= 3; ++n) {
    const std::uint32_t id = Station(n);
    const std::chrono::seconds takes = n == 1 ? c.s1Takes : 200s;
    answers[n] = [&, n, id, takes] {
      std::lock_guard lock(mu);
      if (n == 1 && ++s1Reads == 1 && c.s1FirstReadFails) return PeerReply{200, testsupport::Envelope(504, "", "no answer")};
      const auto o = orderedAt.find(id);
      return RomVersion(o != orderedAt.end() && site.clock.now() - o->second >= takes ? "V2.0.4" : "V1.0.3");
    };
  }
  auto ordered = [&](int n) {
    std::lock_guard lock(mu);
    return orderedAt.at(site.base + static_cast<std::uint32_t>(n));
  };
  flights->Order(site.ctx, 7, RomItem(101, "S1", site.base + 1, 2, pkg));
  Drain();
  ASSERT_FALSE(Reads(1).empty());
  EXPECT_GE(Reads(1).back() - ordered(1), c.s1Takes);
  flights->Order(site.ctx, 7, RomItem(102, "S2", site.base + 2, 2, pkg));
  flights->Order(site.ctx, 7, RomItem(103, "S3", site.base + 3, 2, pkg));
  Drain();
  const auto reads = Reads(2);
  ASSERT_EQ(reads.size(), c.s2Reads);
  EXPECT_EQ(reads[0] - ordered(2), c.s2First);
  // S3's check, with no call due beside it, goes out at its spacing.
  ASSERT_EQ(Reads(3).size(), 2u);
  EXPECT_EQ(Reads(3)[0] - ordered(3), 130s);
  for (std::int64_t id : {101, 102, 103}) EXPECT_GT(ReportedAt(id, 4), ReportedAt(id, 3)) << id;
}

INSTANTIATE_TEST_SUITE_P(Table, CheckGiveWayTest,
                         testing::Values(GiveWayCase{"GivesWayUntilSeenDone", 1, 200s, false, 1, 260s},
                                         GiveWayCase{"SlowFirstHoldsItBackTenMinutesAtMost", 1, 1800s, false, 1, 610s},
                                         GiveWayCase{"FailedReadTeachesNothing", 1, 200s, true, 2, 130s},
                                         GiveWayCase{"SecondCallFreeMeanwhile", 2, 200s, false, 2, 130s}),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(FlightsLoopTest, WalkAsksNoDeviceWhoseAnswerItKnows) {
  // S3 and S4 under S2 under S1. S3's walk finds S2 and S1 without the
  // file; S4's, a moment later, goes past S2 without asking, and neither
  // asks S1 or S2 once a hop was seen to arrive there: each is asked once,
  // and once more as its own hop's receiver.
  Use(8);
  const std::uint32_t s1 = Station(1);
  const std::uint32_t s2 = Station(2, s1);
  Station(3, s2);
  Station(4, s2);
  Task({{3, 0}, {4, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  Drain();
  ASSERT_EQ(site.orlin.Reports().size(), 2u);
  std::map<std::uint32_t, int> asked;
  for (const auto& r : site.kesa.Requests("/api/telop/file"))
    if (r.method == "GET") ++asked[static_cast<std::uint32_t>(std::stoul(r.form.at("teskid")))];
  EXPECT_EQ(asked[s1], 2);
  EXPECT_EQ(asked[s2], 2);
}

TEST_F(FlightsLoopTest, RefusedHopFromAKnownHolderLetsTheNextWalkAskIt) {
  // S2 under S1: S1's relay is seen to arrive, so S2's walk takes S1 as
  // its sender unasked; the station server refuses that hop once (S1 may
  // have lost the file), and S2's road, begun again, asks S1.
  Use(8);
  const std::uint32_t s1 = Station(1);
  const std::uint32_t s2 = Station(2, s1);
  site.kesa.FailHops(s2, 1);
  Task({{1, 0}, {2, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  Drain();
  ASSERT_EQ(site.orlin.Reports().size(), 2u);
  std::optional<common::Clock::time_point> refused;
  int askedAfter = 0;
  for (const auto& r : site.kesa.Requests("/api/telop/file")) {
    if (r.method == "POST" && r.form.at("teskid") == std::to_string(s2) && !refused) refused = r.at;
    if (r.method == "GET" && r.form.at("teskid") == std::to_string(s1) && refused) ++askedAfter;
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(askedAfter, 1);
}

struct ReadAgainCase {
  const char* name;
  common::Clock::duration approvedAfter;  // from the report 1
  std::size_t reads;                      // S1's version reads up to its order
};
void PrintTo(const ReadAgainCase& c, std::ostream* os) { *os << c.name; }

class ReadAfterApprovalTest : public FlightsLoopTest, public testing::WithParamInterface<ReadAgainCase> {};

TEST_P(ReadAfterApprovalTest, DeviceThisAgentDeliveredIsReadAgainOnlyWhenItsReadIsOld) {
  Use(4);
  Station(1);
  Task({{1, 0}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  Drain();
  ASSERT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 101, 1}}));
  agent::LoopWait(site.ctx, GetParam().approvedAfter);
  Station(1);  // still in contact
  Task({{1, 2}});
  ASSERT_FALSE(agent::RunTask(site.ctx, "hw", "net-a", 7));
  agent::LoopWait(site.ctx, 30s);
  ASSERT_EQ(site.kesa.Requests("/api/telop/upgrade/station").size(), 1u);
  EXPECT_EQ(Reads(1).size(), GetParam().reads);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadAfterApprovalTest,
                         testing::Values(ReadAgainCase{"ApprovedWithinTheHour", 5min, 1},
                                         ReadAgainCase{"ApprovedHoursLater", 3h, 2}));

}  // namespace
