/*
 * Checks the version sweep against a test database and a double of the stations' peer. Tests write
 * station rows, set the peer's answers and the clock, then call getTasks, Run or Pass directly, so
 * the endless Loop is not entered. Results are read from the stored records, the carried list, the
 * peer's requests and the log. Because the device table is shared with other processes, lists are
 * first cut down to this process's own addresses.
 */
#include "road/version_sweep.h"

#include "qlog/rotate.h"
#include "support/agent_site.h"
#include "support/capture_handler.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using testsupport::PeerReply;
using testsupport::PeerRequest;

// 2026-06-16 00:00:00 UTC; the tests run in UTC.
const common::Clock::time_point kMidnight = common::Clock::time_point(std::chrono::seconds(1781568000));

class SweepTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::TestDbEnv().ok) << testsupport::TestDbEnv().why;
    // The window is checked in local time through localtime_r, which need not look at TZ by
    // itself, so tzset has to follow the change.
    setenv("TZ", "UTC", 1);
    tzset();
    site.ctx.cfg.VersQueryTime = {2, 5};
    // Three o'clock lies inside the window 2 to 5; without this Pass would return at once.
    site.clock.set(kMidnight + 3h);
  }

  // Other test processes share the device table: only this process's
  // addresses are looked at (and shown relative to its base).
  std::vector<agent::queryTask> Mine(const std::vector<agent::queryTask>& all) {
    std::vector<agent::queryTask> out;
    // Keeps the 1024 addresses from the base on and subtracts the base, so base + 11 shows as 11
    // in the expected lists.
    for (const auto& q : all)
      if (q.TeskID >= site.base && q.TeskID < site.base + 1024) out.push_back({q.TeskID - site.base, q.Mode});
    return out;
  }

  std::size_t Logged(const std::string& mesg) {
    std::size_t n = 0;
    for (const auto& i : log.items()) n += i.mesg == mesg;
    return n;
  }

  testsupport::AgentSite site;
  qlog_testing::CaptureHandler& log = qlog_testing::Capture();
};

// The start hour belongs to the window and the end hour does not, so each edge is tried one second
// before it and exactly on it.
TEST_F(SweepTest, WindowEdgesInLocalTime) {
  agent::VersionSweep sweep(site.ctx);
  struct Case {
    std::chrono::seconds at;
    bool in;
  };
  for (const Case c : {Case{1h + 59min + 59s, false}, Case{2h, true}, Case{4h + 59min + 59s, true}, Case{5h, false}}) {
    site.clock.set(kMidnight + c.at);
    EXPECT_EQ(sweep.InWindow(), c.in) << c.at.count();
  }
  // The sweep refers to the context and holds no copy of the window, so the change reaches the
  // existing object. An end of 23 leaves out the last hour of the day.
  site.ctx.cfg.VersQueryTime = {0, 23};
  for (const Case c : {Case{0s, true}, Case{22h + 59min + 59s, true}, Case{23h, false}, Case{23h + 59min, false}}) {
    site.clock.set(kMidnight + c.at);
    EXPECT_EQ(sweep.InWindow(), c.in) << c.at.count();
  }
}

TEST_F(SweepTest, ListsTheMissingVersionsOfStations) {
  // The notes about versions already present are debug items and would not be logged otherwise.
  qlog::Debug(true);
  site.Device(site.base + 1, R"({"type":"station","parent":"0","romVer":"1","appVer":"2","pttVer":"3","rdtVer":"4"})", 0);
  site.Device(site.base + 2, R"({"type":"station","parent":"1","romVer":"1"})", 0);
  site.Device(site.base + 3, R"({"type":"camera","parent":"1"})", 0);
  site.Device(site.base + 4, R"({"type":"station"})", 0);  // no parent: not listed
  agent::VersionSweep sweep(site.ctx);
  const auto tasks = Mine(sweep.getTasks());
  qlog::Debug(false);
  // Station 1 has all four versions, 3 is a camera and 4 has no parent; only the three gaps of
  // station 2 remain, in the order rom, app, ptt, rdt.
  EXPECT_EQ(tasks, (std::vector<agent::queryTask>{{2, "app"}, {2, "ptt"}, {2, "rdt"}}));
  std::size_t skipped = 0;
  for (const auto& i : log.items())
    if (i.mesg.find("已有基站[ " + std::to_string(site.base + 1) + " ]") == 0) ++skipped;
  EXPECT_EQ(skipped, 4u) << "four debug lines for the station with every version";
}

// Follows one failing station through four passes: failed and carried, failed again beside a new
// station, held back outside the window, then answered.
TEST_F(SweepTest, FailedQueryIsCarriedAndAskedBesideAFreshList) {
  const std::uint32_t a = site.base + 10, b = site.base + 11;
  site.Device(a, R"({"type":"station","parent":"0","appVer":"x","pttVer":"x","rdtVer":"x"})", 0);
  site.Device(b, R"({"type":"station","parent":"0","appVer":"x","pttVer":"x","rdtVer":"x"})", 0);
  site.kesa.Prop(a, "rom ver", R"({"props":{"rom ver":"A1.2.3"}})");
  int failures = 2;
  site.kesa.On("GET", "/api/telop/get_prop", [&](const PeerRequest& r) {
    // The count goes down only for b, as the address is compared first. It reads 2, then 1, so two
    // asks fail; at the third it is 0 and the answer below is given.
    if (r.form.at("teskid") == std::to_string(b) && failures-- > 0) return PeerReply{200, testsupport::Envelope(504, "", "silent")};
    if (r.form.at("teskid") == std::to_string(b)) return testsupport::Ok(R"({"props":{"rom ver":"B9.9"}})");
    return testsupport::Ok(R"({"props":{"rom ver":"A1.2.3"}})");
  });
  agent::VersionSweep sweep(site.ctx);
  // Other processes' stations may be listed too; only ours are looked at.
  auto asked = [&](std::uint32_t id) {
    std::size_t n = 0;
    for (const auto& r : site.kesa.Requests("/api/telop/get_prop")) n += r.form.at("teskid") == std::to_string(id);
    return n;
  };
  sweep.Pass();
  // The last dotted part of the reported rom version is dropped before storing: A1.2.3 becomes
  // A1.2, and further down B9.9 becomes B9.
  EXPECT_EQ(site.Props(a), R"({"appVer":"x","parent":"0","pttVer":"x","rdtVer":"x","romVer":"A1.2","type":"station"})");
  EXPECT_EQ(Mine(sweep.carried()), (std::vector<agent::queryTask>{{11, "rom"}}));
  EXPECT_EQ(Logged("查找基站[ " + std::to_string(b) + " ]上的固件[ rom ]失败"), 1u);

  // A station that appeared meanwhile is asked beside the carried query,
  // and the carried one only once although the fresh list has it too.
  const std::uint32_t c = site.base + 12;
  site.Device(c, R"({"type":"station","parent":"0","appVer":"x","pttVer":"x","rdtVer":"x"})", 0);
  sweep.Pass();
  // Station a is not asked again, since its version is recorded and it has left the list.
  EXPECT_EQ(asked(a), 1u);
  // One ask in each pass: the query is both carried and newly listed, and would have been sent
  // twice here without the comparison in Pass.
  EXPECT_EQ(asked(b), 2u);
  EXPECT_EQ(asked(c), 1u);
  EXPECT_EQ(site.Props(c), R"({"appVer":"x","parent":"0","pttVer":"x","rdtVer":"x","romVer":"A1.2","type":"station"})");

  site.clock.set(kMidnight + 6h);
  sweep.Pass();  // outside the window: waits
  EXPECT_EQ(asked(b), 2u);
  // A pass outside the window must leave the carried queries in place and not drop them.
  EXPECT_EQ(Mine(sweep.carried()).size(), 1u);

  site.clock.set(kMidnight + 4h);
  sweep.Pass();  // succeeds
  EXPECT_EQ(site.Props(b), R"({"appVer":"x","parent":"0","pttVer":"x","rdtVer":"x","romVer":"B9","type":"station"})");
  EXPECT_TRUE(Mine(sweep.carried()).empty());
  EXPECT_EQ(Logged("已设置设备[ " + std::to_string(b) + " ]的 [ rom ]的版本为 [ B9 ]"), 1u);

  // Both recorded: a fresh list has nothing of ours.
  EXPECT_TRUE(Mine(sweep.getTasks()).empty());
}

// The applications are taken by name and not in the order reported: b has no version, c has 3 and
// comes before z, so 3 is stored and not 9.
TEST_F(SweepTest, AppQueryStoresTheFirstApplicationWithAVersion) {
  const std::uint32_t s = site.base + 20;
  site.Device(s, R"({"type":"station","parent":"0","romVer":"r","pttVer":"p","rdtVer":"d"})", 0);
  site.kesa.Prop(s, "apps info", R"({"props":{"apps info":[{"name":"z","ext_ver":"9"},{"name":"b","rom_ver":""},{"name":"c","ext_ver":"3"}]}})");
  agent::VersionSweep sweep(site.ctx);
  EXPECT_TRUE(sweep.Run({s, "app"}));
  EXPECT_EQ(site.Props(s), R"({"appVer":"3","parent":"0","pttVer":"p","rdtVer":"d","romVer":"r","type":"station"})");
  site.kesa.Prop(s, "apps info", R"({"props":{"apps info":[{"name":"b","rom_ver":""}]}})");
  // With no version from any application the query still succeeds, and the appVer stored before is
  // removed from the record.
  EXPECT_TRUE(sweep.Run({s, "app"}));
  EXPECT_EQ(site.Props(s), R"({"parent":"0","pttVer":"p","rdtVer":"d","romVer":"r","type":"station"})");
}

// One unreadable row must not hide the others, and the sweep's messages must land in the file
// named after its basename.
TEST_F(SweepTest, UnreadableRecordIsSkippedAndLoggedIntoItsOwnLog) {
  testsupport::TempDir tmp("sweeplog");
  auto [handler, err] = qlog::RotatedHandler((tmp.path() / "logs").string(), 1 << 20, 3);
  ASSERT_FALSE(err);
  // Sends the captured items on to real files; the Reset without arguments below undoes this
  // before the file is read.
  log.Reset(handler);
  site.Device(site.base + 30, R"({"type":"station","parent":"0","romVer":5})", 0);
  site.Device(site.base + 32, R"({"type":"station","parent":"0","appVer":"x","pttVer":"x","rdtVer":"x"})", 0);
  agent::VersionSweep sweep(site.ctx);
  EXPECT_EQ(Mine(sweep.getTasks()), (std::vector<agent::queryTask>{{32, "rom"}})) << "the other stations are listed";
  EXPECT_FALSE(sweep.Run({site.base + 31, "rom"}));  // no record: setVersion fails
  log.Reset();
  const std::string skipped = "基站[ " + std::to_string(site.base + 30) + " ]的记录无法读取,跳过";
  std::ifstream in(tmp.path() / "logs" / "query_version");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(skipped + "\n  error: json: cannot unmarshal number"), std::string::npos) << text;
  // The first and the last occurrence coincide, so the message stands there exactly once.
  EXPECT_EQ(text.find(skipped), text.rfind(skipped)) << "once per listing";
  EXPECT_NE(text.find("查找基站[ " + std::to_string(site.base + 31) + " ]上的固件[ rom ]失败"), std::string::npos) << text;
  // The basename chooses the file and must not show up as a field of the items.
  EXPECT_EQ(text.find("basename"), std::string::npos);
  // None of the items may have gone to the file "log" instead.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "logs" / "log"));
}

// The comma makes the record refuse "P1,2". Run still returns true, so the query is not carried;
// the record stays as it was, and the log must say refused and not stored.
TEST_F(SweepTest, VersionThatTheRecordRefusesIsLoggedAsRefused) {
  const std::uint32_t s = site.base + 40;
  site.Device(s, R"({"type":"station","parent":"0","romVer":"r"})", 0);
  site.kesa.Prop(s, "PTT ver", R"({"props":{"PTT ver":"P1,2"}})");
  agent::VersionSweep sweep(site.ctx);
  EXPECT_TRUE(sweep.Run({s, "ptt"}));
  EXPECT_EQ(site.Props(s), R"({"parent":"0","romVer":"r","type":"station"})");
  EXPECT_EQ(Logged("基站[ " + std::to_string(s) + " ]上固件[ ptt ]的版本[ P1,2 ]无效,未设置"), 1u);
  EXPECT_EQ(Logged("已设置设备[ " + std::to_string(s) + " ]的 [ ptt ]的版本为 [ P1,2 ]"), 0u);
}

}  // namespace
