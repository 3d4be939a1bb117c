#include "road/task_loop.h"

#include "qlog/failure.h"
#include "road/staging.h"
#include "support/agent_site.h"
#include "support/capture_handler.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>

namespace {

using namespace std::chrono_literals;
using Report = testsupport::OrlinDouble::Report;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using Sleeps = std::vector<common::Clock::duration>;

// Holds one site per test. Members are destroyed in reverse order, so the site goes before the
// package server and the temporary directory it is pointed at.
class TaskLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so without a database each test
    // fails here with the reason.
    ASSERT_TRUE(testsupport::TestDbEnv().ok) << testsupport::TestDbEnv().why;
    // Staged files go below the test's own directory, where the difference package test reads them
    // back.
    site.ctx.cfg.kesa.DataXfer = (tmp.path() / "xfer").string();
    packages.On("GET", "/pkg/*", [](const PeerRequest&) { return PeerReply{200, "package bytes"}; });
  }

  // A camera of this process, installed and recently heard from, known to
  // the hub by "C<n>", whose video firmware is `vuod`.
  std::uint32_t Camera(int n, const std::string& vuod, long long updated = -1, const std::string& install = "1700000000000") {
    // Addresses count up from the site's base, so n must differ between the devices of one test:
    // Camera(2, ...) is base + 2 and serial "C2".
    const std::uint32_t id = site.base + static_cast<std::uint32_t>(n);
    // Both strings are spliced into the JSON unescaped, so they must hold no quote or backslash. A
    // negative `updated` stands for now; a test that needs a negative update time has to write the
    // row itself.
    site.Device(id, R"({"type":"camera","parent":"0","install_tx":")" + install + R"(","appVer":")" + vuod + "\"}",
                updated < 0 ? site.NowMs() : updated);
    site.orlin.Device("C" + std::to_string(n), id, "camera");
    return id;
  }

  // Task 7 with its devices ("serial", status) and the package name.
  void Task(const std::string& prod, const std::string& file, const std::vector<std::pair<std::string, int>>& devices) {
    // The list always holds the single task 7 of net-a, the same pair that Run passes.
    site.orlin.Tasks(R"([{"hw_type":"hw","network":"net-a","pub_id":7}])");
    std::string list;
    // Incremented before use, so items are numbered 101, 102 and so on in the order of `devices`;
    // the expected reports and log texts rely on it.
    int id = 100;
    for (const auto& [serial, status] : devices) {
      if (!list.empty()) list += ",";
      list += "{\"id\":" + std::to_string(++id) + ",\"serial\":\"" + serial + "\",\"status\":" + std::to_string(status) + "}";
    }
    // The detail carries another network name on purpose: the reports are expected under net-a,
    // which shows that the network comes from the task and not from its detail.
    site.orlin.Detail(7, "[{\"device\":[" + list + "],\"download\":\"" + packages.base() + "/pkg/" + file +
                             "\",\"network\":\"ignored\",\"prod\":\"" + prod + "\"}]");
  }

  // Calls RunTask directly, without the waits and retries that RunCycle puts around a failing
  // task.
  common::Error Run() { return agent::RunTask(site.ctx, "hw", "net-a", 7); }

  std::size_t Logged(const std::string& mesg) {
    std::size_t n = 0;
    // Compares the whole text with its placeholders filled in, so an expected message must match
    // to the last character.
    for (const auto& i : log.items()) n += i.mesg == mesg;
    return n;
  }

  testsupport::TempDir tmp{"taskloop"};
  testsupport::PeerDouble packages;
  testsupport::AgentSite site;
  qlog_testing::CaptureHandler& log = qlog_testing::Capture();
};

// The detail's records as "download|network|prod|id,serial,status;…", or
// the error.
std::string Details(const std::string& data) {
  // A raised failure becomes text as well, so one table can hold good and bad input side by side.
  try {
    std::string out;
    for (const auto& td : agent::DecodeTaskDetails(data)) {
      out += td.Download + "|" + td.Network + "|" + td.Prod + "|";
      for (const auto& u : td.UpdDevices) out += std::to_string(u.ID) + "," + u.Serial + "," + std::to_string(u.Status) + ";";
      out += "\n";
    }
    return out;
  } catch (const qlog::Failure& f) {
    return "error: " + f.error().message();
  }
}

// Pins the tolerant side of the decoding, where key case is ignored and null gives defaults, and
// the strict side, where a wrong type raises with the field's name.
TEST(DecodeTaskDetails, ReadsTheListDeviceByDevice) {
  struct Case {
    const char* data;
    const char* want;
  };
  // In the second case "Device" and "device" name the same member and the later list wins, so the
  // first record is 2,b,0 and not 1. The null inside the list gives a device of defaults, 0,,0,
  // and the null in the outer list a detail with empty fields. A bare null is no detail at all.
  for (const Case& c : {
           Case{R"([{"device":[{"id":1,"serial":"S1","status":0},{"id":2,"serial":"S2","status":3}],)"
                R"("download":"http://p/rom_V2","network":"net-a","prod":"t.rom.s"}])",
                "http://p/rom_V2|net-a|t.rom.s|1,S1,0;2,S2,3;\n"},
           Case{R"([{"Device":[{"id":1}],"device":[{"ID":2,"Serial":"b"},null]},null])", "|||2,b,0;0,,0;\n|||\n"},
           Case{"null", ""},
           Case{R"([{"device":[{"id":1},5]}])", "error: json: cannot unmarshal number into field device of type object"},
           Case{R"([{"device":{"id":1}}])", "error: json: cannot unmarshal object into field device of type list"},
           Case{R"({"device":[]})", "error: json: cannot unmarshal object into field taskDetail of type list"},
       }) {
    EXPECT_EQ(Details(c.data), c.want) << c.data;
  }
}

// One pair of product and file name. `version` is the text that must be read from the file name,
// and is left empty where the pair is refused.
struct NameCase {
  const char* name;
  const char* prod;
  const char* file;
  bool valid;
  const char* version;
};
// A case shows as its name, in the test list and in failures.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class PackageNameTest : public TaskLoopTest, public testing::WithParamInterface<NameCase> {};

// The parsed version is not visible from outside, so it is proved through the device: the camera
// already runs the expected text, and status 4 is reported only if the parsed version equals it.
TEST_P(PackageNameTest, ModuleAndVersionFromTheNames) {
  const auto& c = GetParam();
  Camera(1, c.valid ? c.version : "x");
  Task(c.prod, c.file, {{"C1", 0}});
  // A refused name is no error of the task either, so RunCycle would not retry it.
  ASSERT_FALSE(Run());
  if (c.valid) {
    EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 101, 4}})) << "the device runs the version text";
  } else {
    // The refusal comes before any device is looked up, hence no request for an address.
    EXPECT_EQ(Logged(std::string("[ 7 ]无效的升级包[ ") + c.file + " ]"), 1u);
    EXPECT_TRUE(site.orlin.Requests("/api/teskid").empty());
  }
}

// The module is the second dotted element of the product name, and the file name must split at "_"
// into exactly that module and a version. "vuod_V1_2" gives three parts, "app_1.0" names another
// module and "vuod" has no second element, so those are refused. The generated test names may hold
// only letters and digits, as googletest requires.
INSTANTIATE_TEST_SUITE_P(
    Table, PackageNameTest,
    testing::Values(NameCase{"SecondElement", "x.vuod.y", "vuod_V1.2", true, "V1.2"},
                    NameCase{"TwoElements", "x.vuod", "vuod_V1.2", true, "V1.2"},
                    NameCase{"ExtensionIsPartOfTheVersion", "x.vuod.y", "vuod_V1.2.bin", true, "V1.2.bin"},
                    NameCase{"ThreeParts", "x.vuod.y", "vuod_V1_2", false, ""},
                    NameCase{"OtherModule", "x.vuod.y", "app_1.0", false, ""},
                    NameCase{"ProdWithoutDot", "vuod", "vuod_V1.2", false, ""}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Two items at status 2 are ordered in one run, and both orders must carry the same shortened
// name, derived from the file name alone.
TEST_F(TaskLoopTest, EveryItemCarriesTheSendNameOfTheFileName) {
  Camera(1, "1.0");
  Camera(2, "1.0");
  // The camera changes to the target as soon as its order arrives; otherwise each item would be
  // watched until its time ran out.
  site.kesa.OnUpgrade([&](const PeerRequest& r) {
    const auto id = static_cast<std::uint32_t>(std::stoul(r.form.at("teskid")));
    site.Device(id, R"({"type":"camera","parent":"0","install_tx":"1","appVer":"2.0"})", site.NowMs());
  });
  Task("p.vuod", "vuod_2.0", {{"C1", 2}, {"C2", 2}});
  ASSERT_FALSE(Run());
  const auto orders = site.kesa.Requests("/api/telop/upgrade/camera");
  // Fatal, because the next checks index both orders.
  ASSERT_EQ(orders.size(), 2u);
  // The first 12 hex digits of the MD5 of "vuod_2.0".
  EXPECT_EQ(orders[0].form.at("file"), "feea05dbc86a");
  EXPECT_EQ(orders[1].form.at("file"), "feea05dbc86a");
}

// The limit is 48 * 3600 * 1000 = 172,800,000 ms. A contact exactly that old still counts and
// gives 4; one millisecond more gives 5.
TEST_F(TaskLoopTest, ContactWithin48HoursToTheMillisecond) {
  const long long now = site.NowMs();
  Camera(1, "2.0", now - 48ll * 3600 * 1000);
  Camera(2, "2.0", now - 48ll * 3600 * 1000 - 1);
  // Update times as far off as a row can hold: no overflow either way.
  site.orlin.Device("C3", site.base + 3, "camera");
  // Written directly, since Camera would take this negative time for now. The oldest possible time
  // counts as lost contact, the latest possible as recent contact.
  site.Device(site.base + 3, R"({"type":"camera","parent":"0","install_tx":"1","appVer":"2.0"})", INT64_MIN);
  site.orlin.Device("C4", site.base + 4, "camera");
  site.Device(site.base + 4, R"({"type":"camera","parent":"0","install_tx":"1","appVer":"2.0"})", INT64_MAX);
  Task("p.vuod", "vuod_2.0", {{"C1", 0}, {"C2", 0}, {"C3", 0}, {"C4", 0}});
  ASSERT_FALSE(Run());
  EXPECT_EQ(site.orlin.Reports(),
            (std::vector<Report>{{"net-a", 101, 4}, {"net-a", 102, 5}, {"net-a", 103, 5}, {"net-a", 104, 4}}));
  EXPECT_EQ(Logged("[ 102 ]设备[ C2 ]已失联，升级失败"), 1u);
  EXPECT_EQ(Logged("[ 103 ]设备[ C3 ]已失联，升级失败"), 1u);
}

// Only a time that reads as zero counts as not installed: "-5" passes, while "0", text that is no
// number and a missing row do not. Those three are logged, but no status is reported to the hub
// for them.
TEST_F(TaskLoopTest, InstallationTimeZeroMeansNotInstalled) {
  Camera(1, "2.0", -1, "-5");
  Camera(2, "2.0", -1, "0");
  Camera(3, "2.0", -1, "not a number");
  site.orlin.Device("C4", site.base + 4, "camera");  // no record at all
  Task("p.vuod", "vuod_2.0", {{"C1", 0}, {"C2", 0}, {"C3", 0}, {"C4", 0}});
  ASSERT_FALSE(Run());
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 101, 4}}));
  EXPECT_EQ(Logged("[ 102 ]设备[ C2 ]未安装，升级失败"), 1u);
  EXPECT_EQ(Logged("[ 103 ]设备[ C3 ]未安装，升级失败"), 1u);
  EXPECT_EQ(Logged("[ 104 ]设备[ C4 ]未安装，升级失败"), 1u);
}

// A serial the hub cannot resolve is reported as 5, unlike a known device that is not installed,
// which is only logged.
TEST_F(TaskLoopTest, UnknownDeviceIsReportedFailed) {
  Task("p.vuod", "vuod_2.0", {{"nobody", 0}});
  ASSERT_FALSE(Run());
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 101, 5}}));
  EXPECT_EQ(Logged("[ 101 ]获取设备[ nobody ]信息失败,升级失败"), 1u);
}

// A "~" in the version part marks a difference package: 1.0 is the version it starts from, 1.1 the
// target. The staged file's description must give the renamed path, built from the module and the
// start version, and keep the hub's file name beside it.
TEST_F(TaskLoopTest, DifferencePackageIsRenamedAndStartsFromItsVersion) {
  Camera(1, "1.0");
  Task("p.vuod", "vuod_1.0~1.1~gz", {{"C1", 0}});
  ASSERT_FALSE(Run());
  // The MD5 of the send name, itself the first 12 hex digits of the MD5
  // of "vuod_1.0~1.1~gz".
  const std::string key = "0bffbaefde3ab5e3777afd137b4b7a7e";
  std::ifstream meta(tmp.path() / "xfer" / "dn" / (key + ".meta"));
  const std::string text((std::istreambuf_iterator<char>(meta)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"origin_path\": \"upgrade.diff.vuod_v1.0.tar.gz\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"name\": \"vuod_1.0~1.1~gz\""), std::string::npos) << text;
}

// With start 1.0 and target 1.1, the three cameras cover the three outcomes: on the target, on
// neither, on the start.
TEST_F(TaskLoopTest, DifferencePackageFailsOnlyADeviceOnAnotherVersion) {
  Camera(1, "1.1");  // already runs the target: done
  Camera(2, "0.9");  // neither the start nor the target: failed
  Camera(3, "1.0");  // the start: work for it (status 1: none now)
  Task("p.vuod", "vuod_1.0~1.1", {{"C1", 0}, {"C2", 0}, {"C3", 1}});
  ASSERT_FALSE(Run());
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 101, 4}, {"net-a", 102, 5}}));
  EXPECT_EQ(Logged("[ 102 ]在设备[ C2 ]上,[ 1.1 ]不是可升级的版本,升级失败"), 1u);
  // Collapses neighbouring lookups of the same serial, so the check is about the order of the
  // devices and not about how often each is asked.
  std::vector<std::string> looked;
  for (const auto& r : site.orlin.Requests("/api/teskid"))
    if (looked.empty() || looked.back() != r.form.at("serial")) looked.push_back(r.form.at("serial"));
  EXPECT_EQ(looked, (std::vector<std::string>{"C1", "C2", "C3"})) << "the devices after C2 are evaluated too";
}

// Four ways a row can be unreadable: a member of the wrong type, a version with a comma, a list in
// place of an object, and text that is no JSON. Each costs only its own device.
TEST_F(TaskLoopTest, UnreadableRecordSkipsThatDeviceOnly) {
  const std::vector<std::string> bad = {R"({"parent":0})", R"({"appVer":"1,0","install_tx":"1"})", R"(["parent"])",
                                        "not json"};
  std::vector<std::pair<std::string, int>> devices;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    site.orlin.Device("C" + std::to_string(n), site.base + static_cast<std::uint32_t>(n), "camera");
    // Bypasses Camera, which could not write these rows. The item numbers follow the index: bad[0]
    // belongs to item 101 and C9, added last, to item 105.
    site.Device(site.base + static_cast<std::uint32_t>(n), bad[i], site.NowMs());
    devices.push_back({"C" + std::to_string(n), 0});
  }
  Camera(9, "2.0");
  devices.push_back({"C9", 0});
  Task("p.vuod", "vuod_2.0", devices);
  ASSERT_FALSE(Run());
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 105, 4}})) << "nothing reported for the unreadable";
  for (std::size_t i = 0; i < bad.size(); ++i) {
    const std::string mesg =
        "[ " + std::to_string(101 + i) + " ]设备[ C" + std::to_string(i + 1) + " ]的记录无法读取,跳过此设备";
    EXPECT_EQ(Logged(mesg), 1u) << bad[i];
  }
}

// An application left behind must hold the station back wherever it stands in the list, so the old
// one comes first in one case and second in the next. Status 1 asks for no work, so a station off
// target produces no report.
TEST_F(TaskLoopTest, AppIsOnTargetOnlyWhenEveryApplicationIs) {
  struct Case {
    const char* apps;
    bool onTarget;
  };
  int n = 0;
  for (const Case c : {Case{R"([{"name":"a","ext_ver":"1.9"},{"name":"b","ext_ver":"2.0"}])", false},
                       Case{R"([{"name":"a","ext_ver":"2.0"},{"name":"b","ext_ver":"1.9"}])", false},
                       Case{R"([{"name":"a","ext_ver":"2.0"},{"name":"b","ext_ver":"2.0"}])", true}}) {
    SCOPED_TRACE(c.apps);
    // Each case gets its own address and serial, 41 to 43 above the base, so that a version
    // recorded by one cannot influence another.
    const std::uint32_t st = site.base + 40 + static_cast<std::uint32_t>(++n);
    const std::string serial = "S" + std::to_string(n);
    site.Device(st, R"({"type":"station","parent":"0","install_tx":"1"})", site.NowMs());
    site.orlin.Device(serial, st, "station");
    site.kesa.Prop(st, "apps info", std::string(R"({"props":{"apps info":)") + c.apps + "}}");
    Task("p.app", "app_2.0", {{serial, 1}});
    // The hub's reports pile up over the cases, so only the growth is compared.
    const std::size_t before = site.orlin.Reports().size();
    ASSERT_FALSE(Run());
    const auto reports = site.orlin.Reports();
    if (c.onTarget) {
      ASSERT_EQ(reports.size(), before + 1);
      EXPECT_EQ(reports.back().status, 4);
      // Reaching the target also writes the common version into the record as appVer; the other
      // branch expects the row's text unchanged.
      EXPECT_EQ(site.Props(st), R"({"appVer":"2.0","install_tx":"1","parent":"0","type":"station"})");
    } else {
      EXPECT_EQ(reports.size(), before);
      EXPECT_EQ(site.Props(st), R"({"type":"station","parent":"0","install_tx":"1"})");
    }
  }
}

// Reporting and counting are separate: the hub hears 4 for both devices in all three cycles, while
// the counter stays at 1.
TEST_F(TaskLoopTest, DeviceOnTargetIsReportedInEveryCycle) {
  // C1 comes to the target during the task, C2 was there before: each
  // counts once as done, however often its 4 is reported again.
  Camera(1, "2.0");
  Camera(2, "2.0");
  Task("p.vuod", "vuod_2.0", {{"C1", 3}, {"C2", 4}});
  agent::RunCycle(site.ctx);
  // Plays the hub after it has taken in the first report: C1 now comes with status 4 as well.
  Task("p.vuod", "vuod_2.0", {{"C1", 4}, {"C2", 4}});
  agent::RunCycle(site.ctx);
  agent::RunCycle(site.ctx);
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 101, 4},
                                                       {"net-a", 102, 4},
                                                       {"net-a", 101, 4},
                                                       {"net-a", 102, 4},
                                                       {"net-a", 101, 4},
                                                       {"net-a", 102, 4}}));
  const std::string metrics = site.ctx.metrics->Render(site.ctx.rollout->View(), "1", "x", site.clock.now());
  EXPECT_NE(metrics.find("fwagent_upgrades_total{result=\"done\"} 1\n"), std::string::npos) << metrics;
}

TEST_F(TaskLoopTest, ItemsAreWorkedByStatusThreeZeroTwo) {
  Camera(1, "1.0");  // A, status 2
  Camera(2, "1.0");  // B, status 0
  Camera(3, "1.0");  // C, status 3: never completes, so its watch ends after 72 hours
  // Most of C's 72 hours pass at once after the first two checks of its
  // watch (C is looked up twice before it): the checks near the deadline
  // are the ones that matter.
  int looked = 0;
  const auto lookup = site.orlin.Scripted("GET", "/api/teskid");
  site.orlin.On("GET", "/api/teskid", [&, lookup](const PeerRequest& r) {
    if (r.form.at("serial") == "C3" && ++looked == 4) site.clock.advance(71h + 50min);
    return lookup(r);
  });
  std::vector<std::string> order;
  site.kesa.OnUpgrade([&](const PeerRequest&) {
    order.push_back("A ordered");
    site.Device(site.base + 1, R"({"type":"camera","parent":"0","install_tx":"1","appVer":"2.0"})", site.NowMs());
  });
  packages.On("GET", "/pkg/*", [&](const PeerRequest&) {
    order.push_back("B staged");
    return PeerReply{200, "bytes"};
  });
  site.orlin.On("POST", "/api/pub/fw", [&](const PeerRequest& r) {
    order.push_back(r.form.at("device_id") + " reported " + r.form.at("status"));
    return testsupport::Ok("null");
  });
  Task("p.vuod", "vuod_2.0", {{"C1", 2}, {"C2", 0}, {"C3", 3}});
  ASSERT_FALSE(Run());
  EXPECT_EQ(order, (std::vector<std::string>{"103 reported 5", "B staged", "102 reported 1", "A ordered", "101 reported 3",
                                             "101 reported 4"}));
}

// A package server that answers 500 fails both items. Each gets one further try within the same
// RunTask, which still returns no error, so RunCycle adds no retries of its own.
TEST_F(TaskLoopTest, FailingItemIsTriedExactlyOnceMore) {
  Camera(1, "1.0");
  Camera(2, "1.0");
  packages.On("GET", "/pkg/*", [](const PeerRequest&) { return PeerReply{500, ""}; });
  Task("p.vuod", "vuod_2.0", {{"C1", 0}, {"C2", 0}});
  ASSERT_FALSE(Run());
  EXPECT_EQ(packages.Requests().size(), 4u);  // C1, C2, then C1 and C2 again
  EXPECT_EQ(Logged("[ 101 ]设备[ C1 ]升级出错"), 2u);
  EXPECT_EQ(Logged("[ 102 ]设备[ C2 ]升级出错"), 2u);
}

// A failing task blocks the one behind it while it is retried: task 8 is reached only once task 7
// has succeeded.
TEST_F(TaskLoopTest, TaskWhoseDetailFailsIsRetriedAfterWaitsThatDoubleUpToAMinute) {
  Camera(1, "2.0");
  Task("p.vuod", "vuod_2.0", {{"C1", 0}});
  site.orlin.Tasks(R"([{"network":"net-a","pub_id":7},{"network":"net-a","pub_id":8}])");
  int asked = 0;
  // Task list and task detail share one path and differ only by the pub_id parameter, so this
  // handler serves both and replaces what Task set up.
  site.orlin.On("GET", "/api/pub/fw", [&](const PeerRequest& r) {
    if (!r.form.contains("pub_id")) return testsupport::Ok(R"([{"network":"net-a","pub_id":7},{"network":"net-a","pub_id":8}])");
    if (r.form.at("pub_id") == "8") return testsupport::Ok("[]");
    // Nine answers fail and the tenth succeeds, which gives nine waits of 243 s together, well
    // below the 10 minutes after which the task would be left.
    if (++asked <= 9) return PeerReply{502, ""};
    return testsupport::Ok("[{\"device\":[{\"id\":101,\"serial\":\"C1\",\"status\":0}],\"download\":\"" + packages.base() +
                           "/pkg/vuod_2.0\",\"prod\":\"p.vuod\"}]");
  });
  agent::RunCycle(site.ctx);
  EXPECT_EQ(asked, 10);
  EXPECT_EQ(Logged("[ 7 ]任务出错"), 9u);
  EXPECT_EQ(site.clock.sleeps(), (Sleeps{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 101, 4}}));
  EXPECT_EQ(Logged("网络[ net-a ]中，找不到任务[ 8 ]可升级的设备"), 1u) << "the next task only after";
}

// Bounds how long one task can hold up the others, and shows that the bound is measured by the
// time the task has spent failing and not by the wall clock.
TEST_F(TaskLoopTest, TaskFailingFor10MinutesLetsTheNextGoFirst) {
  Camera(1, "2.0");
  int asked7 = 0;
  site.orlin.On("GET", "/api/pub/fw", [&](const PeerRequest& r) {
    if (!r.form.contains("pub_id")) return testsupport::Ok(R"([{"network":"net-a","pub_id":7},{"network":"net-a","pub_id":8}])");
    if (r.form.at("pub_id") == "7") {
      // The wall clock steps forward by 100 hours, then back (NTP after a
      // power cut, then an operator): the 10 minutes are the task's own.
      if (++asked7 == 3) site.clock.set(site.clock.now() + 100h);
      // Needed for the last check too: with the clock still 100 hours ahead, C1 would be past its
      // 48 hours of contact and reported as 5.
      if (asked7 == 5) site.clock.set(site.clock.now() - 100h);
      // The HTTP status is 200 and the refusal sits in the envelope; it has to count as a failure
      // just as a 502 does.
      return PeerReply{200, testsupport::Envelope(403, "", "refused")};
    }
    return testsupport::Ok("[{\"device\":[{\"id\":201,\"serial\":\"C1\",\"status\":0}],\"download\":\"" +
                           packages.base() + "/pkg/vuod_2.0\",\"prod\":\"p.vuod\"}]");
  });
  agent::RunCycle(site.ctx);
  // Failures at 0, 1, 3, 7, 15, 31, 63 s, then a minute apart: the one at
  // 603 s is past the 10 minutes.
  EXPECT_EQ(site.clock.sleeps(), (Sleeps{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s, 60s, 60s, 60s, 60s, 60s}));
  // Seven failures up to 63 s and nine more a minute apart make 16, with 15 waits between them; no
  // wait follows the last.
  EXPECT_EQ(asked7, 16);
  EXPECT_EQ(Logged("[ 7 ]任务出错"), 16u);
  EXPECT_EQ(Logged("[ 7 ]任务连续出错超过10分钟,先处理下一个任务"), 1u);
  EXPECT_EQ(site.orlin.Reports(), (std::vector<Report>{{"net-a", 201, 4}})) << "the next task's device is done";
  agent::RunCycle(site.ctx);
  // The second cycle again takes 16 tries, so the 10 minutes start afresh and nothing is
  // remembered about the task.
  EXPECT_EQ(asked7, 32) << "taken up again in the next cycle";
}

// A task list that cannot be fetched is logged once and ends the cycle without any wait; the
// retries apply to single tasks only.
TEST_F(TaskLoopTest, UnreachableHubEndsTheCycle) {
  site.ctx.cfg.kesa.ORLIN.Port = 1;
  agent::RunCycle(site.ctx);
  EXPECT_EQ(Logged("process"), 1u);
  EXPECT_TRUE(site.clock.sleeps().empty());
}

}  // namespace
