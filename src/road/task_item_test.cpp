#include "road/task_item.h"

#include "support/agent_site.h"
#include "support/capture_handler.h"
#include "support/raised.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using namespace std::chrono_literals;
using Report = testsupport::OrlinDouble::Report;
using testsupport::PeerReply;
using testsupport::PeerRequest;

class TaskItemTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::TestDbEnv().ok) << testsupport::TestDbEnv().why;
    site.ctx.cfg.kesa.DataXfer = (tmp.path() / "xfer").string();
    packages.On("GET", "/pkg/*", [](const PeerRequest&) { return PeerReply{200, "package bytes"}; });
  }

  agent::taskItem Item(int status, const std::string& type, std::uint32_t teskid, const std::string& module,
                       const std::string& newVer) {
    agent::taskItem item;
    item.ID = 11;
    item.Serial = "SN-" + std::to_string(teskid - site.base);
    item.Status = status;
    item.Type = type;
    item.Network = "net-a";
    item.Module = module;
    item.TeskID = teskid;
    item.Download = packages.base() + "/pkg/" + module + "_" + newVer;
    item.PackageFn = module + "_" + newVer;
    item.SendFn = "abcdef012345";
    item.NewVer = newVer;
    site.orlin.Device(item.Serial, teskid, type);
    return item;
  }

  // The station server's telop calls as "path teskid".
  std::vector<std::string> Telop() {
    std::vector<std::string> out;
    for (const auto& r : site.kesa.Requests()) {
      if (r.path.rfind("/api/telop/", 0) != 0) continue;
      out.push_back(r.method + " " + r.path.substr(11) + " " + std::to_string(std::stoul(r.form.at("teskid")) - site.base));
    }
    return out;
  }

  std::size_t Logged(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& i : log.items()) n += i.mesg.rfind(prefix, 0) == 0;
    return n;
  }

  testsupport::TempDir tmp{"taskitem"};
  testsupport::PeerDouble packages;
  testsupport::AgentSite site;
  qlog_testing::CaptureHandler& log = qlog_testing::Capture();
};

TEST_F(TaskItemTest, StatusZeroRelaysACameraToItsParentAndReportsOne) {
  const std::uint32_t parent = site.base + 7;
  site.Device(parent, R"({"type":"station","parent":"0"})", site.NowMs());
  auto item = Item(0, "camera", site.base + 20, "vuod", "2.0");
  item.Parent = parent;
  ASSERT_FALSE(agent::handleTaskItem(site.ctx, item));
  EXPECT_EQ(Telop(), (std::vector<std::string>{"GET file 7", "POST file 7", "GET file 7"}));
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 11, 1}}));
  EXPECT_EQ(packages.Requests().size(), 1u);
}

TEST_F(TaskItemTest, StatusZeroRelaysAStationToItself) {
  site.Device(site.base + 9, R"({"type":"station","parent":"0"})", site.NowMs());
  ASSERT_FALSE(agent::handleTaskItem(site.ctx, Item(0, "station", site.base + 9, "rom", "V2")));
  EXPECT_EQ(Telop(), (std::vector<std::string>{"GET file 9", "POST file 9", "GET file 9"}));
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 11, 1}}));
}

TEST_F(TaskItemTest, OtherStatusesDoNothing) {
  for (int status : {1, 4, 5, 9}) ASSERT_FALSE(agent::handleTaskItem(site.ctx, Item(status, "station", site.base + 1, "rom", "V2")));
  EXPECT_TRUE(site.kesa.Requests().empty());
  EXPECT_TRUE(site.orlin.Requests().empty());
}

TEST_F(TaskItemTest, StatusTwoOrdersWithTheSendNameThenWatches) {
  const std::uint32_t cam = site.base + 30;
  site.Device(cam, R"({"type":"camera","appVer":"1.0","parent":"5"})", site.NowMs());
  site.kesa.OnUpgrade([&](const PeerRequest&) { site.Device(cam, R"({"type":"camera","appVer":"2.0","parent":"5"})", 0); });
  const auto start = site.clock.now();
  ASSERT_FALSE(agent::handleTaskItem(site.ctx, Item(2, "camera", cam, "vuod", "2.0")));
  const auto orders = site.kesa.Requests("/api/telop/upgrade/camera");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].form.at("file"), "abcdef012345");
  EXPECT_EQ(orders[0].form.at("module"), "vuod");
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 11, 3}, {"net-a", 11, 4}}));
  // login, paced order (10 s), then the first check 120 s later.
  EXPECT_EQ(site.clock.sleeps(), (std::vector<common::Clock::duration>{10s, 120s}));
  EXPECT_EQ(site.clock.now() - start, 130s);
  EXPECT_EQ(site.Props(cam), R"({"type":"camera","appVer":"2.0","parent":"5"})") << "nothing written for a camera";
}

TEST_F(TaskItemTest, RefusedOrderIsLoggedAndTriedAgain) {
  const std::uint32_t st = site.base + 31;
  site.Device(st, R"({"type":"station","parent":"0"})", site.NowMs());
  site.kesa.Prop(st, "rom ver", R"({"props":{"rom ver":"V2.0.7"}})");
  int orders = 0;
  site.kesa.On("GET", "/api/telop/upgrade/station", [&](const PeerRequest&) {
    return ++orders == 1 ? PeerReply{200, testsupport::Envelope(409, "", "busy")} : testsupport::Ok("null");
  });
  ASSERT_FALSE(agent::handleTaskItem(site.ctx, Item(2, "station", st, "rom", "V2.0")));
  EXPECT_EQ(orders, 2);
  EXPECT_EQ(Logged("KESA/409 busy"), 1u);
  EXPECT_EQ(site.kesa.Requests("/api/login").size(), 3u);  // two orders and one version query
}

TEST_F(TaskItemTest, DeviceOfAnotherKindGetsNoOrder) {
  const auto err = agent::handleTaskItem(site.ctx, Item(2, "talkie", site.base + 32, "rom", "1"));
  EXPECT_EQ(err.message(), "no upgrade order for a device of kind 'talkie'");
  EXPECT_TRUE(site.kesa.Requests().empty());
  EXPECT_TRUE(site.orlin.Reports().empty());
}

TEST_F(TaskItemTest, SuccessRecordsAStationsVersion) {
  const std::uint32_t st = site.base + 33;
  site.Device(st, R"({"type":"station","parent":"0","romVer":"V1.0","foo":"x"})", site.NowMs());
  site.kesa.Prop(st, "rom ver", R"({"props":{"rom ver":"V2.0.9"}})");
  ASSERT_FALSE(agent::handleTaskItem(site.ctx, Item(3, "station", st, "rom", "V2.0")));
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 11, 4}}));
  EXPECT_EQ(site.Props(st), R"({"parent":"0","romVer":"V2.0","type":"station"})");
}

struct AppCase {
  const char* name;
  const char* apps;
  bool complete;
};
// A case shows as its name, in the test list and in failures.
void PrintTo(const AppCase& c, std::ostream* os) { *os << c.name; }

class AppCompletionTest : public TaskItemTest, public testing::WithParamInterface<AppCase> {};

TEST_P(AppCompletionTest, EveryApplicationMustReportTheTarget) {
  const std::uint32_t st = site.base + 34;
  site.Device(st, R"({"type":"station","parent":"0"})", site.NowMs());
  // A watch that never completes lets most of its 72 hours pass at once
  // after its second check.
  int checks = 0;
  const std::string props = std::string(R"({"props":{"apps info":)") + GetParam().apps + "}}";
  site.kesa.On("GET", "/api/telop/get_prop", [&](const PeerRequest&) {
    if (++checks == 2) site.clock.advance(71h + 50min);
    return testsupport::Ok(props);
  });
  ASSERT_FALSE(agent::handleTaskItem(site.ctx, Item(3, "station", st, "app", "2.0")));
  const auto reports = site.orlin.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, GetParam().complete ? 4 : 5);
  if (GetParam().complete) {
    EXPECT_EQ(site.clock.sleeps().front(), 120s);
    EXPECT_EQ(site.kesa.Requests("/api/telop/get_prop").size(), 1u) << "complete at the first check";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppCompletionTest,
    testing::Values(AppCase{"AllOnTarget", R"([{"name":"a","ext_ver":"2.0"},{"name":"b","rom_ver":"2.0"}])", true},
                    AppCase{"OneBehind", R"([{"name":"a","ext_ver":"2.0"},{"name":"b","ext_ver":"1.9"}])", false},
                    AppCase{"NoApplication", "[]", true}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(TaskItemTest, WatchGivesUpAfter72Hours) {
  // A camera that never reports the target, and a station that the new
  // firmware bricked: its version is never read again, and the retries
  // stop at the watch's deadline. Either is reported 5 after the first
  // check (or retry) that ends past 72 hours.
  // Each check of the watch, and each retry of its version read, looks
  // the device up at the hub; after the third lookup the hub's double lets
  // most of the 72 hours pass at once (the camera's version is read from
  // its record, not from the station server, so the jump cannot wait for
  // a version read): the checks near the deadline are the ones that
  // matter.
  int looked = 0;
  const auto lookup = site.orlin.Scripted("GET", "/api/teskid");
  site.orlin.On("GET", "/api/teskid", [&, lookup](const PeerRequest& r) {
    if (++looked == 3) site.clock.advance(71h + 50min);
    return lookup(r);
  });
  site.kesa.On("GET", "/api/telop/get_prop", [](const PeerRequest&) {
    return PeerReply{200, testsupport::Envelope(504, "", "no answer")};
  });
  struct Case {
    std::uint32_t n;
    const char* type;
    const char* props;
    const char* module;
    common::Clock::duration slack;  // the step past the deadline: a check, or a retry
  };
  for (const Case& c : {Case{35, "camera", R"({"type":"camera","appVer":"1.0"})", "vuod", 120s},
                        Case{38, "station", R"({"type":"station","parent":"0"})", "rom", 70s}}) {
    SCOPED_TRACE(c.type);
    looked = 0;
    site.Device(site.base + c.n, c.props, site.NowMs());
    const std::size_t before = site.orlin.Reports().size();
    const auto start = site.clock.now();
    ASSERT_FALSE(agent::handleTaskItem(site.ctx, Item(3, c.type, site.base + c.n, c.module, "2.0")));
    EXPECT_EQ(site.orlin.Reports().size(), before + 1);
    EXPECT_EQ(site.orlin.Reports().back(), (Report{"net-a", 11, 5}));
    EXPECT_GT(site.clock.now() - start, 72h);
    EXPECT_LE(site.clock.now() - start, 72h + c.slack);
    EXPECT_EQ(Logged("[ 11 ]超过72小时,设备[ SN-" + std::to_string(c.n) + " ]升级失败"), 1u);
  }
}

TEST_F(TaskItemTest, WatchBoundIgnoresStepsOfTheWallClock) {
  // NTP steps the site server's clock by 100 hours in the middle of a
  // watch: forward must not fail the device at the next check, back must
  // not stretch the watch. Either way it ends after 72 hours of its own.
  const std::uint32_t st = site.base + 40;
  site.Device(st, R"({"type":"station","parent":"0"})", site.NowMs());
  for (const auto step : {100h, -100h}) {
    SCOPED_TRACE(step.count());
    int checks = 0;
    // After the step, most of the 72 hours pass at once, a whole number of
    // check intervals (the checks near the deadline are the ones that
    // matter).
    constexpr int kSkipped = 1950;
    site.kesa.On("GET", "/api/telop/get_prop", [&](const PeerRequest&) {
      if (++checks == 2) site.clock.set(site.clock.now() + step);
      if (checks == 3) site.clock.advance(kSkipped * 130s);
      return testsupport::Ok(R"({"props":{"rom ver":"V1.0.3"}})");
    });
    const std::size_t before = site.orlin.Reports().size();
    const auto start = site.clock.monotonic();
    ASSERT_FALSE(agent::handleTaskItem(site.ctx, Item(3, "station", st, "rom", "V2.0")));
    EXPECT_EQ(site.orlin.Reports().size(), before + 1);
    EXPECT_EQ(site.orlin.Reports().back(), (Report{"net-a", 11, 5}));
    EXPECT_GT(site.clock.monotonic() - start, 72h);
    EXPECT_LE(site.clock.monotonic() - start, 72h + 130s);
    // A check every 130 s (the rest, then the paced version read), the
    // step counting for nothing.
    EXPECT_EQ(checks + kSkipped, 72h / 130s + 1);
  }
}

TEST_F(TaskItemTest, FailingVersionQueryIsRetriedEveryMinute) {
  const std::uint32_t st = site.base + 36;
  site.Device(st, R"({"type":"station","parent":"0"})", site.NowMs());
  int asked = 0;
  site.kesa.On("GET", "/api/telop/get_prop", [&](const PeerRequest&) {
    if (++asked <= 2) return PeerReply{200, testsupport::Envelope(504, "", "no answer")};
    return testsupport::Ok(R"({"props":{"rom ver":"V2.0.1"}})");
  });
  ASSERT_FALSE(agent::handleTaskItem(site.ctx, Item(3, "station", st, "rom", "V2.0")));
  EXPECT_EQ(Logged("获取设备[ SN-36 ]的[ rom ]固件版本失败,error: KESA/504 no answer\n即将重试..."), 2u);
  EXPECT_EQ(site.clock.sleeps(), (std::vector<common::Clock::duration>{120s, 10s, 60s, 10s, 60s, 10s}));
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 11, 4}}));
}

TEST_F(TaskItemTest, RefusedOrderEndsAfter72HoursWithTheDeviceFailed) {
  const std::uint32_t st = site.base + 39;
  site.Device(st, R"({"type":"station","parent":"0"})", site.NowMs());
  int orders = 0;
  site.kesa.On("GET", "/api/telop/upgrade/station", [&](const PeerRequest&) {
    ++orders;
    site.clock.advance(1h);  // a station server that answers slowly, and always no
    return PeerReply{200, testsupport::Envelope(409, "", "busy")};
  });
  const auto start = site.clock.now();
  ASSERT_FALSE(agent::handleTaskItem(site.ctx, Item(2, "station", st, "rom", "V2.0")));
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 11, 5}}));
  // Each attempt takes an hour and 10 s (the pause before the order): the
  // 72nd ends past the 72 hours.
  EXPECT_EQ(orders, 72);
  EXPECT_GT(site.clock.now() - start, 72h);
  EXPECT_TRUE(site.kesa.Requests("/api/telop/get_prop").empty()) << "no watch after a refused order";
  std::size_t named = 0;
  for (const auto& i : log.items()) {
    if (i.mesg != "[ 11 ]超过72小时,设备[ SN-39 ]未接受升级指令,升级失败") continue;
    ++named;
    EXPECT_NE(i.text.find("KESA/409 busy"), std::string::npos) << i.text;
  }
  EXPECT_EQ(named, 1u);
}

TEST_F(TaskItemTest, FailedStagingEndsTheStepWithoutReport) {
  packages.On("GET", "/pkg/*", [](const PeerRequest&) { return PeerReply{404, ""}; });
  const auto err = agent::handleTaskItem(site.ctx, Item(0, "station", site.base + 37, "rom", "V2"));
  EXPECT_EQ(err.message(), "404 Not Found");
  EXPECT_TRUE(site.orlin.Reports().empty());
  EXPECT_EQ(Logged("404 Not Found"), 1u);
}

}  // namespace
