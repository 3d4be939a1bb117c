#include "agent/instance_lock.h"
#include "agent/status_file.h"
#include "view/paced_file.h"

#include "support/capture_handler.h"
#include "support/tempdir.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using agent::Phase;
using nlohmann::json;
namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The local zone, nine hours east of UTC while it lives: status.json's
// times are UTC whatever the zone, and a site's server rarely runs on UTC
// (a test run under UTC would not tell local time from UTC).
class ZoneFarFromUtc {
 public:
  ZoneFarFromUtc() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "XST-9", 1);
    ::tzset();
  }
  ~ZoneFarFromUtc() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// A rollout with a device in each kind of phase, on a fake clock that
// starts at 2027-01-15 08:00:00 UTC.
class StatusFileTest : public testing::Test {
 protected:
  StatusFileTest() : clock(std::chrono::system_clock::from_time_t(1'800'000'000)), rollout(clock) {}
  void SetUp() override {
    rollout.CycleBegins();
    rollout.HubContact();
    rollout.Task(7, "net-a", {{1, "ST-A", 0}, {2, "CAM-B", 0}, {3, "CAM-C", 5}});
    rollout.Work(1);
    rollout.Move(1, Phase::Downloading);
    rollout.Downloaded(5 << 20);
    clock.advance(90s);
    rollout.Hop(2, 3, 4242);
    rollout.Move(3, Phase::Failed, "out of contact for more than 48 hours");
    rollout.Task(8, "net-a", {{9, "ST-Z", 3}});
    rollout.Work(9);
    rollout.Move(9, Phase::Watching);
    rollout.Error("KESA/500 busy");
    clock.advance(30s);
  }
  json Status() { return json::parse(agent::StatusJson(rollout.View(), 4321, start, clock.now())); }

  const common::Clock::time_point start = std::chrono::system_clock::from_time_t(1'800'000'000);
  common::FakeClock clock;
  agent::Rollout rollout;
};

TEST_F(StatusFileTest, JsonHoldsEachDevicesPhaseWithItsDetails) {
  const ZoneFarFromUtc zone;
  const json s = Status();
  EXPECT_EQ(s["pid"], 4321);
  EXPECT_EQ(s["started"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(s["updated"], "2027-01-15T08:02:00Z");
  EXPECT_EQ(s["activity"], "task 8: ST-Z watching");
  EXPECT_EQ(s["last_hub_contact"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(s["last_error"], (json{{"at", "2027-01-15T08:01:30Z"}, {"message", "KESA/500 busy"}}));
  ASSERT_EQ(s["tasks"].size(), 2u);
  const json& a = s["tasks"][0];
  EXPECT_EQ(a["pub_id"], 7);
  EXPECT_EQ(a["network"], "net-a");
  ASSERT_EQ(a["devices"].size(), 3u);
  EXPECT_EQ(a["devices"][0], (json{{"id", 1},
                                   {"serial", "ST-A"},
                                   {"hub_status", 0},
                                   {"phase", "relaying"},
                                   {"since", "2027-01-15T08:01:30Z"},
                                   {"bytes", 5 << 20},
                                   {"hop", 2},
                                   {"hops", 3},
                                   {"holder", 4242},
                                   {"holder_since", "2027-01-15T08:01:30Z"}}));
  EXPECT_EQ(a["devices"][1], (json{{"id", 2}, {"serial", "CAM-B"}, {"hub_status", 0}, {"phase", "evaluating"},
                                   {"since", "2027-01-15T08:00:00Z"}}));
  EXPECT_EQ(a["devices"][2]["phase"], "failed");
  EXPECT_EQ(a["devices"][2]["reason"], "out of contact for more than 48 hours");
  EXPECT_EQ(s["tasks"][1]["devices"][0]["phase"], "watching");
}

// Laid out as a two-space indented dump with the members in name order,
// each device compact on a line of its own, for a reader with a pager (or
// grep) as for a program.
TEST_F(StatusFileTest, TextIsLaidOutAsAnIndentedDumpWithADeviceALine) {
  for (const auto& view : {rollout.View(), agent::Rollout(clock).View()}) {
    const std::string text = agent::StatusJson(view, 4321, start, clock.now());
    // The document dumped with each device's place held by a mark, then
    // each mark replaced by its device's compact dump.
    json doc = json::parse(text);
    std::vector<std::string> devices;
    for (json& task : doc["tasks"])
      for (json& device : task["devices"]) {
        devices.push_back(device.dump());
        device = "@device " + std::to_string(devices.size() - 1) + "@";
      }
    std::string want = doc.dump(2) + "\n";
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const std::string mark = "\"@device " + std::to_string(i) + "@\"";
      want.replace(want.find(mark), mark.size(), devices[i]);
    }
    EXPECT_EQ(text, want);
  }
}

// A text that is not UTF-8 (a failure's reason quoting a peer) is written
// as valid JSON all the same: the file keeps following the rollout.
TEST_F(StatusFileTest, ReasonThatIsNotUtf8StillGivesJson) {
  rollout.Move(9, Phase::Failed, "HTTP/500 \xff\xfe broken");
  const json s = Status();
  const std::string reason = s["tasks"][1]["devices"][0]["reason"];
  EXPECT_EQ(reason.rfind("HTTP/500 ", 0), 0u) << reason;
  EXPECT_NE(reason.find("broken"), std::string::npos) << reason;
}

TEST_F(StatusFileTest, NothingYetIsNullNotMissing) {
  agent::Rollout fresh(clock);
  const json s = json::parse(agent::StatusJson(fresh.View(), 1, start, start));
  EXPECT_TRUE(s["last_hub_contact"].is_null());
  EXPECT_TRUE(s["last_error"].is_null());
  EXPECT_EQ(s["tasks"], json::array());
  EXPECT_EQ(s["activity"], "starting");
}

TEST_F(StatusFileTest, TableHasAHeadAndOneLinePerDevice) {
  const std::string table = agent::StatusTable(Status(), clock.now() + 60s);
  std::vector<std::string> lines;
  std::istringstream in(table);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 10u) << table;
  EXPECT_EQ(lines[0], "fwagent (pid 4321) started 2027-01-15 08:00:00 (3 min ago), status of 2027-01-15 08:02:00 (60 s ago)");
  EXPECT_EQ(lines[1], "now:              task 8: ST-Z watching");
  EXPECT_EQ(lines[2], "last hub contact: 2027-01-15 08:00:00 (3 min ago)");
  EXPECT_EQ(lines[3], "last error:       2027-01-15 08:01:30 (90 s ago) KESA/500 busy");
  EXPECT_EQ(lines[5], "TASK     DEVICE           HUB  PHASE       SINCE                DETAIL");
  EXPECT_EQ(lines[6], "7        ST-A               0  relaying    2027-01-15 08:01:30  hop 2 of 3, file on 4242 since "
                      "2027-01-15 08:01:30 (90 s ago)");
  EXPECT_EQ(lines[7], "7        CAM-B              0  evaluating  2027-01-15 08:00:00");
  EXPECT_EQ(lines[8], "7        CAM-C              5  failed      2027-01-15 08:01:30  out of contact for more than 48 hours");
  EXPECT_EQ(lines[9], "8        ST-Z               3  watching    2027-01-15 08:01:30");
}

// A device in flight says when its next check is due, in the file and in
// the table; the line counts it.
TEST_F(StatusFileTest, DeviceInFlightShowsItsNextCheck) {
  rollout.Flight(8, 9, clock.now() + 120s);
  const json s = Status();
  EXPECT_EQ(s["activity"], "1 in flight: 1 watching; task 8: ST-Z watching");
  EXPECT_EQ(s["tasks"][1]["devices"][0]["next_check"], "2027-01-15T08:04:00Z");
  EXPECT_FALSE(s["tasks"][0]["devices"][0].contains("next_check"));
  const std::string table = agent::StatusTable(s, clock.now());
  EXPECT_NE(table.find("\n8        ST-Z               3  watching    2027-01-15 08:01:30  in flight, next check "
                       "2027-01-15 08:04:00\n"),
            std::string::npos)
      << table;
  rollout.Landed(8, 9);
  EXPECT_FALSE(Status()["tasks"][1]["devices"][0].contains("next_check"));
}

TEST_F(StatusFileTest, ReusedBufferThroughChangesFollowsEveryChange) {
  // Rendered as the writer renders (from the rollout under its lock, into
  // one reused buffer) through a run of changes, each time the text is a
  // fresh rendering's: nothing of an earlier text stays behind in the
  // buffer, a device gone is gone.
  std::string text;
  const std::vector<std::function<void()>> changes{
      [] {},
      [&] { rollout.Flight(8, 9, clock.now() + 120s); },
      [&] { clock.advance(120s); },
      [&] { rollout.Flight(8, 9, clock.now() + 120s); },
      [&] {
        rollout.Work(1);
        rollout.Downloaded(6 << 20);
      },
      [&] { rollout.Hop(3, 3, 4243); },
      [&] { rollout.Task(7, "net-a", {{1, "ST-A", 1}, {3, "CAM-C", 5}}); },  // CAM-B no longer listed
      [&] { rollout.Landed(8, 9); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    text.clear();
    rollout.Visit([&](const agent::RolloutView& v) { agent::AppendStatusJson(text, v, 4321, start, clock.now()); });
    EXPECT_EQ(text, agent::StatusJson(rollout.View(), 4321, start, clock.now())) << "after change " << i;
  }
}

// The file's times are formatted by hand, in UTC: across leap days,
// centuries, the epoch and before it, they read as the library reads them.
TEST(StatusFileTimes, AreUtcCalendarTimesAcrossTheCalendarsEdges) {
  ZoneFarFromUtc zone;
  for (const std::time_t t : {std::time_t{0}, std::time_t{-1}, std::time_t{951'868'799} /* 2000-02-29 23:59:59 */,
                              std::time_t{951'868'800}, std::time_t{4'107'542'400} /* 2100-03-01 */,
                              std::time_t{1'798'761'599} /* 2026-12-31 23:59:59 */, std::time_t{-2'208'988'800},
                              std::time_t{7'258'118'399} /* 2199-12-31 23:59:59 */}) {
    SCOPED_TRACE(t);
    const auto at = std::chrono::system_clock::from_time_t(t);
    common::FakeClock clock(at);
    agent::Rollout rollout(clock);
    rollout.Task(1, "net", {{1, "S", 0}});
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    const std::string want = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", tm);
    const json s = json::parse(agent::StatusJson(rollout.View(), 1, at, at));
    EXPECT_EQ(s["updated"], want);
    EXPECT_EQ(s["tasks"][0]["devices"][0]["since"], want);
  }
}

TEST(StatusTable, AgesInSecondsMinutesHoursAndDays) {
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);  // 2027-01-15 08:00:00
  const std::vector<std::pair<const char*, const char*>> cases{
      {"2027-01-15T07:58:01Z", "(119 s ago)"}, {"2027-01-15T07:58:00Z", "(2 min ago)"},
      {"2027-01-15T06:00:01Z", "(119 min ago)"}, {"2027-01-13T08:00:01Z", "(47 h ago)"},
      {"2027-01-13T08:00:00Z", "(2 d ago)"},     {"2027-01-15T08:00:05Z", "08:00:05\n"}};
  for (const auto& [at, shown] : cases) {
    const std::string table = agent::StatusTable(json{{"last_hub_contact", at}}, now);
    const auto line = table.find("last hub contact: ");
    ASSERT_NE(line, std::string::npos);
    EXPECT_NE(table.find(shown, line), std::string::npos) << at << "\n" << table;
  }
}

// Serials, reasons and what the loop does come from outside: printed to a
// terminal they must not move the cursor or recolour it, nor flood it.
TEST(StatusTable, OutsideTextsAreSafeForATerminal) {
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  const json status{{"activity", "task 1: S\x1b[2J relaying\nfake line"},
                    {"tasks", json::array({json{{"pub_id", 1},
                                                {"devices", json::array({json{{"serial", "S\x1b[31mX\x07"},
                                                                              {"phase", "failed"},
                                                                              {"reason", "csi \xc2\x9b" + std::string(500, 'r')}}})}},
                                           json{{"pub_id", 2}, {"devices", json::array()}}})}};
  const std::string table = agent::StatusTable(status, now);
  for (const char c : table) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 || u == '\n') << "control byte " << static_cast<int>(u) << " in\n" << table;
  }
  EXPECT_EQ(table.find("\xc2\x9b"), std::string::npos) << "C1 control";
  EXPECT_NE(table.find("now:              task 1: S\\x1b[2J relaying\\x0afake line\n"), std::string::npos) << table;
  EXPECT_NE(table.find("S\\x1b[31mX\\x07"), std::string::npos) << table;
  EXPECT_NE(table.find("csi \\u009b" + std::string(195, 'r') + "…\n"), std::string::npos) << "cut at 200 characters";
  EXPECT_NE(table.find("\n2        no device fetched or listed yet\n"), std::string::npos) << table;
}

TEST(StatusTable, AFileOfTheWrongShapeIsShownAsFarAsItGoes) {
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  for (const char* text : {R"({})", R"({"pid":"x","tasks":{"a":1}})", R"({"tasks":[1,{"devices":[2,{}]}]})"}) {
    const std::string table = agent::StatusTable(json::parse(text), now);
    EXPECT_NE(table.find("fwagent (pid "), std::string::npos) << text;
  }
}

// -status: the configuration names the log directory, where status.json
// is; only a live fwagent counts as running.
class ShowStatusTest : public testing::Test {
 protected:
  void SetUp() override { std::ofstream(conf) << "logging:\n  path: logs\n"; }
  int Show() {
    out.str("");
    err.str("");
    return agent::ShowStatus(conf.string(), out, err);
  }
  testsupport::TempDir tmp{"show_status"};
  const fs::path conf = tmp.path() / "fwagent.yaml";
  std::ostringstream out, err;
};

TEST_F(ShowStatusTest, WithoutAnAgentItSaysSoAndFails) {
  EXPECT_EQ(Show(), 1);
  EXPECT_EQ(err.str(), "fwagent is not running: no " + (tmp.path() / "logs" / "status.json").string() + "\n");

  fs::create_directories(tmp.path() / "logs");
  // A status left by an agent that is gone: this test's own process is not
  // fwagent, and no process has pid 0x7ffffffe.
  for (const long pid : {static_cast<long>(::getpid()), 0x7ffffffeL}) {
    std::ofstream(tmp.path() / "logs" / "status.json")
        << R"({"pid":)" << pid << R"(,"activity":"waiting for the next cycle","tasks":[]})";
    EXPECT_EQ(Show(), 1) << pid;
    EXPECT_EQ(err.str(), "fwagent is not running; its last status (" + (tmp.path() / "logs" / "status.json").string() + "):\n");
    EXPECT_NE(out.str().find("now:              waiting for the next cycle"), std::string::npos) << out.str();
  }

  std::ofstream(tmp.path() / "logs" / "status.json") << "{not json";
  EXPECT_EQ(Show(), 1);
  EXPECT_NE(err.str().find("is not a status"), std::string::npos) << err.str();

  std::ofstream(conf) << "kesa_port: x\n";
  EXPECT_EQ(Show(), 1);
  EXPECT_NE(err.str().find("kesa_port"), std::string::npos) << err.str();
}

// Running means holding the log directory's lock; the table is the
// running agent's only when that agent wrote the file (a new agent's
// start-up finds an earlier agent's file), and a running agent's file
// older than two minutes is pointed out (a large file, written less
// often, once it is older than its rest by size and a minute).
TEST_F(ShowStatusTest, RunningIsTheLockAndTheFileMustBeTheHoldersOwn) {
  const ZoneFarFromUtc zone;  // a file written in UTC is not taken for one nine hours old
  const fs::path logs = tmp.path() / "logs";
  fs::create_directories(logs);
  ASSERT_FALSE(agent::LockDirectory(logs.string()));  // held by this process from now on
  const std::string self = std::to_string(::getpid());
  EXPECT_EQ(Show(), 0) << err.str();
  EXPECT_EQ(out.str(), "fwagent (pid " + self + ") is starting: it has not written " + (logs / "status.json").string() +
                           " yet\n");

  const auto iso = [](std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", tm);
  };
  const auto now = std::chrono::system_clock::now();
  std::ofstream(logs / "status.json") << R"({"pid":2147483646,"updated":")" << iso(now) << R"(","tasks":[]})";
  EXPECT_EQ(Show(), 0) << err.str();
  EXPECT_EQ(out.str(), "fwagent (pid " + self + ") is starting: " + (logs / "status.json").string() +
                           " is still an earlier agent's\n");

  struct Case {
    std::chrono::seconds age;
    std::size_t padding;  // bytes of white space that make the file larger
    bool warned;
    const char* over;
  };
  for (const Case c : {Case{5s, 0, false, "two minutes"}, Case{110s, 0, false, "two minutes"},
                       Case{200s, 0, true, "two minutes"}, Case{200s, 1'000'000, false, "5 minutes"},
                       Case{400s, 1'000'000, true, "5 minutes"}, Case{700s, 9'000'000, true, "11 minutes"}}) {
    SCOPED_TRACE(c.age.count());
    SCOPED_TRACE(c.padding);
    std::ofstream(logs / "status.json") << R"({"pid":)" << self << R"(,"updated":")" << iso(now - c.age)
                                        << R"(","tasks":[])" << std::string(c.padding, ' ') << "}";
    EXPECT_EQ(Show(), 0) << err.str();
    EXPECT_NE(out.str().find("fwagent (pid " + self + ") started"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find(std::string("has not been written for more than ") + c.over) != std::string::npos,
              c.warned)
        << out.str();
    EXPECT_EQ(out.str().find("has not been written") != std::string::npos, c.warned) << out.str();
  }
}

// The file follows the state: written whole, once per burst of changes.
TEST(PacedFile, WritesWholeFilesOncePerBurstAndSaysOnceWhenItCannot) {
  testsupport::TempDir tmp("paced_file");
  qlog_testing::CaptureHandler& log = qlog_testing::Capture();
  common::FakeClock clock;
  std::atomic<int> renders{0};
  agent::PacedFile file(clock, (tmp.path() / "s.json").string(), [&] { return "v" + std::to_string(++renders) + "\n"; },
                        1s);
  // Readable by every local user (node_exporter, an operator's -status)
  // whatever the umask.
  const mode_t saved = ::umask(077);
  ASSERT_TRUE(file.WriteNow());
  ::umask(saved);
  EXPECT_EQ(fs::status(tmp.path() / "s.json").permissions(), fs::perms(0644));
  EXPECT_EQ(Read(tmp.path() / "s.json"), "v1\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "s.json.tmp"));

  // A burst of changes before the writer looks: one write. A reader that
  // opened the file before keeps the old text whole, and the old text is
  // not left beside the file.
  std::ifstream before(tmp.path() / "s.json");
  for (int i = 0; i < 100; ++i) file.Changed();
  file.Start();
  // Bound: the writer thread writes at once (5 s on a busy machine).
  for (int i = 0; i < 500 && Read(tmp.path() / "s.json") != "v2\n"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(renders, 2);
  EXPECT_EQ(Read(tmp.path() / "s.json"), "v2\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}), "v1\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "s.json.tmp"));
  // What a crash between the two steps leaves (the old text under the
  // temporary's name) is replaced by the next write.
  { std::ofstream(tmp.path() / "s.json.tmp") << "old"; }
  ASSERT_TRUE(file.WriteNow());
  EXPECT_EQ(Read(tmp.path() / "s.json"), "v3\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "s.json.tmp"));

  // A directory that cannot be written: logged once, the next success
  // clears it.
  agent::PacedFile lost(clock, (tmp.path() / "no" / "s.json").string(), [] { return std::string("x"); }, 1s);
  EXPECT_FALSE(lost.WriteNow());
  EXPECT_FALSE(lost.WriteNow());
  ASSERT_EQ(log.items().size(), 1u);
  EXPECT_EQ(log.items()[0].mesg, "写入文件[ " + (tmp.path() / "no" / "s.json").string() + " ]失败");
  fs::create_directories(tmp.path() / "no");
  EXPECT_TRUE(lost.WriteNow());
  EXPECT_EQ(log.items().size(), 1u);
}

// The rest after a write is the pace, or a thousand times the CPU time the
// write took when that is longer, 10 s at most, or a second per 5 kB of
// the file when that is longer still, 600 s at most: a large state never
// keeps the writer busy, and a slow disk (a write that waits, not works)
// never freezes the file.
TEST(PacedFile, RestsAThousandTimesTheCpuAWriteTookAndBySize) {
  struct Case {
    std::chrono::milliseconds cpu, waited;
    std::size_t bytes;
    std::chrono::milliseconds rest;
  };
  for (const Case c : {Case{0ms, 0ms, 1, 1000ms}, Case{1ms, 0ms, 1, 1000ms}, Case{5ms, 0ms, 1, 5000ms},
                       Case{30ms, 0ms, 1, 10000ms}, Case{1ms, 40000ms, 1, 1000ms}, Case{0ms, 0ms, 4'000, 1000ms},
                       Case{0ms, 0ms, 50'000, 10000ms}, Case{5ms, 0ms, 6'000, 5000ms},
                       Case{0ms, 0ms, 2'000'000, 400000ms}, Case{30ms, 0ms, 9'000'000, 600000ms}}) {
    SCOPED_TRACE(c.cpu.count());
    SCOPED_TRACE(c.waited.count());
    SCOPED_TRACE(c.bytes);
    testsupport::TempDir tmp("paced_rest");
    common::FakeClock clock;
    std::atomic<int> renders{0};
    agent::PacedFile file(clock, (tmp.path() / "s.json").string(),
                          [&] {
                            clock.spend_cpu(c.cpu);
                            clock.advance(c.waited);
                            ++renders;
                            return std::string(c.bytes, 'x');
                          },
                          1s);
    file.Changed();
    file.Start();
    // Bound: the writer thread writes at once, then rests.
    std::vector<common::Clock::duration> sleeps;
    for (int i = 0; i < 500 && sleeps.empty(); ++i) {
      std::this_thread::sleep_for(5ms);
      sleeps = clock.sleeps();
    }
    ASSERT_FALSE(sleeps.empty());
    EXPECT_EQ(sleeps[0], common::Clock::duration(c.rest));
  }
}

// With a refresh period the file is rewritten without a change, so that a
// reader sees the writer is alive through a long wait.
TEST(PacedFile, RefreshRewritesTheFileWithoutAChange) {
  testsupport::TempDir tmp("paced_refresh");
  std::atomic<int> renders{0};
  agent::PacedFile file(common::RealClock::Instance(), (tmp.path() / "s.json").string(),
                        [&] { return std::to_string(++renders); }, 1ms, 10ms);
  file.Start();
  // Bound: 5 s at most; three refreshes take some 30 ms.
  for (int i = 0; i < 500 && renders < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(renders, 3);
}

}  // namespace
