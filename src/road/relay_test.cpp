/*
 * Runs agent::sendFile and agent::StatFile against a scripted station server, a simulated clock
 * and device rows in a test database. A typical relay test writes rows that form a chain of
 * parents, scripts the server's answers, lets the send run to its end, then compares the order of
 * calls, sleeps and progress lines with what is expected. Scripts and the progress listener have
 * to be in place before sendFile, which returns or raises only when the relay is over. Device ids
 * are small offsets from a common base, and the helpers subtract it again so that expectations
 * stay readable.
 */
#include "road/relay.h"

#include "support/agent_site.h"
#include "support/capture_handler.h"
#include "support/raised.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Sleeps = std::vector<common::Clock::duration>;

class RelayTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::TestDbEnv().ok) << testsupport::TestDbEnv().why;
    Clear();
    qlog::Debug(true);
  }
  void TearDown() override {
    qlog::Debug(false);
    Clear();
  }
  // BETWEEN includes both ends, so offsets 0 to 1023 are covered; a row with a larger offset would
  // outlive the test. Running it in SetUp as well removes rows that an aborted run left behind.
  void Clear() { *site.check << "DELETE FROM device WHERE teskid BETWEEN :a AND :b", soci::use(base), soci::use(base + 1023); }

  // A device record naming its parent (nullopt: no "parent" at all).
  void Device(std::uint32_t id, std::optional<std::uint32_t> parent) {
    // The parent is stored as a string of digits: with a base of 1000, parent base + 20 gives
    // "parent":"1020". Parent 0 is written too, and marks a station fed by the station server
    // itself, unlike a record with no parent.
    const std::string props =
        parent ? "{\"type\":\"station\",\"parent\":\"" + std::to_string(*parent) + "\"}" : "{\"type\":\"station\"}";
    *site.check << "INSERT INTO device (teskid, props, updated) VALUES (:i, :p, 0)", soci::use(id), soci::use(props);
  }

  // The station-server calls other than logins, as "METHOD teskid[<-from]".
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& r : site.kesa.Requests("/api/telop/file")) {
      std::string c = r.method + " " + std::to_string(std::stoul(r.form.at("teskid")) - base);
      if (r.method == "POST") {
        const auto from = std::stoul(r.form.at("from"));
        // Sender 0 is the station server and has no base to subtract; the unsigned subtraction
        // would wrap. With a base of 1000, teskid 1020 from 1010 reads "POST 20<-10".
        c += "<-" + std::to_string(from == 0 ? 0 : from - base);
      }
      out.push_back(c);
    }
    return out;
  }

  std::size_t Logged(const std::string& mesg) {
    std::size_t n = 0;
    // Counts whole-message matches, not substrings.
    for (const auto& i : log.items()) n += i.mesg == mesg;
    return n;
  }

  // The relay's progress as the rollout shows it while device 7 ("S") of
  // task 1 is worked: each new line with the device that holds the file.
  void FollowHops() {
    // The 7 here is only the rollout's own key for the device, not a teskid; the holder reported
    // below is a teskid, hence the base is taken off it.
    site.ctx.rollout->Task(1, "n", {{7, "S", 0}});
    site.ctx.rollout->Work(7);
    site.ctx.rollout->Listen([this](const agent::Rollout& r, agent::Rollout::Change) {
      const agent::DeviceState d = r.View().tasks.at(1).devices.at(7);
      const std::string line =
          r.Line() + " from " + (d.holder ? std::to_string(*d.holder == 0 ? 0 : *d.holder - base) : "-");
      // Only consecutive repeats are dropped; a line that comes back after a different one is
      // recorded again.
      if (hopLines.empty() || hopLines.back() != line) hopLines.push_back(line);
    });
  }
  // Declared ahead of site and so destroyed after it, since the listener registered there writes
  // to this vector.
  std::vector<std::string> hopLines;

  const std::uint32_t base = testsupport::TeskidBase();
  const std::string fn = "abcdef012345";
  testsupport::AgentSite site;
  qlog_testing::CaptureHandler& log = qlog_testing::Capture();
};

TEST_F(RelayTest, TargetAlreadyHoldingTheFile) {
  site.kesa.Holds(base + 5, "downward/ready/" + fn);
  site.ctx.db = std::make_shared<dbhelpers::DB>(dbhelpers::ConnParams{"u", "", "127.0.0.1", 1, "none", false});
  agent::sendFile(site.ctx, base + 5, fn);  // any database access would fail
  // The target is asked before its chain is looked up, so a file already there costs one query and
  // no database access.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET 5"}));
  EXPECT_EQ(site.kesa.Requests("/api/login").size(), 1u);
  EXPECT_EQ(site.clock.sleeps(), (Sleeps{10s}));
  ASSERT_EQ(log.items().size(), 1u);
  EXPECT_EQ(log.items()[0].mesg, "文件[ " + fn + " ] 在设备[ " + std::to_string(base + 5) + " ]上已存在");
}

TEST_F(RelayTest, RootStationGetsTheFileFromTheStationServer) {
  Device(base + 12, 0);
  site.kesa.ArriveAfter(2);
  FollowHops();
  agent::sendFile(site.ctx, base + 12, fn);
  EXPECT_EQ(hopLines, (std::vector<std::string>{"task 1: S relaying, hop 1 of 1 from 0"}));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET 12", "POST 12<-0", "GET 12", "GET 12"}));
  // Each station-server call is preceded by 10s, and each poll after an order by a further 300s:
  // query 10, order 10, then twice 300 + 10, the file being there at the second poll.
  EXPECT_EQ(site.clock.sleeps(), (Sleeps{10s, 10s, 300s, 10s, 300s, 10s}));
  const auto queries = site.kesa.Requests("/api/telop/file");
  EXPECT_EQ(queries[0].form.at("file"), "downward/ready/" + fn);
  EXPECT_EQ(queries[1].form.at("file"), fn) << "the hop order names the bare send name";
  EXPECT_EQ(queries[1].form.at("t"), "kesa-login-2");
  // One login for each of the four calls, which is why the order, the second call, carries the
  // second token.
  EXPECT_EQ(site.kesa.Requests("/api/login").size(), 4u);
}

TEST_F(RelayTest, ChainRelaysFromTheLowestHolder) {
  Device(base + 30, base + 20);
  Device(base + 20, base + 10);
  Device(base + 10, 0);
  site.kesa.Holds(base + 10, "downward/ready/" + fn);
  FollowHops();
  agent::sendFile(site.ctx, base + 30, fn);
  // The walk goes up from the target until a station has the file, then the orders come back down.
  // Each hop is confirmed by a query before the next is ordered, because the receiver becomes the
  // next sender.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET 30", "GET 20", "GET 10", "POST 20<-10", "GET 20", "POST 30<-20", "GET 30"}));
  EXPECT_EQ(hopLines, (std::vector<std::string>{"task 1: S relaying, hop 1 of 2 from 10",
                                                 "task 1: S relaying, hop 2 of 2 from 20"}));
  EXPECT_EQ(site.clock.sleeps(), (Sleeps{10s, 10s, 10s, 10s, 300s, 10s, 10s, 300s, 10s}));
}

TEST_F(RelayTest, OnlyExactlyYCountsAsPresent) {
  for (const auto& [text, present] : std::vector<std::pair<std::string, bool>>{{"y", true}, {"Y", false}, {"yes", false}, {"", false}}) {
    site.kesa.ExistText(base + 7, text);
    const auto [p, err] = agent::StatFile(site.ctx, base + 7, "downward/ready/" + fn);
    // An unexpected text means absent, not a failed query.
    EXPECT_FALSE(err);
    EXPECT_EQ(p, present) << text;
  }
}

TEST_F(RelayTest, FailingHopIsLoggedOnceAndTheWholeCheckRepeated) {
  Device(base + 30, base + 20);
  Device(base + 20, base + 10);
  Device(base + 10, 0);
  site.kesa.Holds(base + 10, "downward/ready/" + fn);
  site.kesa.FailHops(base + 20, 1);
  FollowHops();
  agent::sendFile(site.ctx, base + 30, fn);
  // The road begins again from the holder after the failed hop.
  EXPECT_EQ(hopLines, (std::vector<std::string>{"task 1: S relaying, hop 1 of 2 from 10",
                                                 "task 1: S relaying, hop 2 of 2 from 20"}));
  // After the failed order the check resumes at 20, the device that was to receive; 30 is not
  // asked again.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET 30", "GET 20", "GET 10", "POST 20<-10", "GET 20", "GET 10",
                                               "POST 20<-10", "GET 20", "POST 30<-20", "GET 30"}));
  EXPECT_EQ(Logged("checkFiles"), 1u);
  const Sleeps sleeps = site.clock.sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 60s), 1);
  for (const auto& i : log.items())
    if (i.mesg == "checkFiles") {
      EXPECT_EQ(std::get<std::string>(i.attrs.at("error")), "KESA/500 busy");
    }
}

// The loop lies above the target, 42 -> 43 -> 42, so comparing parents with the starting device
// alone would not find it.
TEST_F(RelayTest, LoopingChainIsRefused) {
  Device(base + 41, base + 42);
  Device(base + 42, base + 43);
  Device(base + 43, base + 42);
  const auto err = testsupport::Raised([&] { agent::sendFile(site.ctx, base + 41, fn); });
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("loops: " + std::to_string(base + 41) + " -> " + std::to_string(base + 42) + " -> " +
                               std::to_string(base + 43) + " -> " + std::to_string(base + 42)),
            std::string::npos)
      << err.message();
  // The chain is read to its end before any parent is queried, so the loop stops the relay after
  // the target's own query.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET 41"})) << "nothing ordered";
}

TEST_F(RelayTest, RecordWithoutParentIsRaised) {
  Device(base + 50, std::nullopt);
  EXPECT_TRUE(testsupport::Raised([&] { agent::sendFile(site.ctx, base + 50, fn); }));
}

TEST_F(RelayTest, FileThatNeverArrivesEndsAfter72Hours) {
  // The bound is the relay's own 72 hours, whatever the wall clock does
  // meanwhile (NTP stepping it by 100 hours after a power cut).
  qlog::Debug(false);
  Device(base + 12, 0);
  for (const auto step : {0h, 100h, -100h}) {
    SCOPED_TRACE(step.count());
    int asked = 0;
    site.kesa.On("GET", "/api/telop/file", [&](const testsupport::PeerRequest&) {
      // The first query precedes the order, so by the third the wait is under way when the wall
      // clock jumps.
      if (++asked == 3) site.clock.set(site.clock.now() + step);
      if (asked == 4) site.clock.advance(71h);  // the checks near the bound are the ones that matter
      return testsupport::Ok(R"({"Exist":""})");
    });
    const auto start = site.clock.monotonic();
    const auto err = testsupport::Raised([&] { agent::sendFile(site.ctx, base + 12, fn); });
    EXPECT_EQ(err.message(), "file " + fn + " did not reach device " + std::to_string(base + 12) + " within 72 hours");
    EXPECT_GE(site.clock.monotonic() - start, 72h);
    // The overshoot is at most one poll round, 300s + 10s, with a second to spare.
    EXPECT_LT(site.clock.monotonic() - start, 72h + 311s);
  }
}

TEST_F(RelayTest, ChainCheckThatNeverSucceedsEndsAfter72Hours) {
  qlog::Debug(false);
  Device(base + 30, base + 20);
  Device(base + 20, 0);
  // The middle station refuses every presence query; after its third,
  // most of the 72 hours pass at once.
  int refused = 0;
  site.kesa.On("GET", "/api/telop/file", [&](const testsupport::PeerRequest& r) {
    if (r.form.at("teskid") == std::to_string(base + 20)) {
      if (++refused == 3) site.clock.advance(71h);
      // The HTTP status is 200 and the failure is in the envelope, so this is a failed query and
      // not an answer of absent.
      return testsupport::PeerReply{200, testsupport::Envelope(500, "", "offline")};
    }
    return testsupport::Ok(R"({"Exist":""})");
  });
  const auto start = site.clock.monotonic();
  const auto err = testsupport::Raised([&] { agent::sendFile(site.ctx, base + 30, fn); });
  // The message names the station being checked, 20, and not the target, 30.
  EXPECT_EQ(err.message(), "file " + fn + " did not reach device " + std::to_string(base + 20) + " within 72 hours");
  EXPECT_GE(site.clock.monotonic() - start, 72h);
  // A failed check costs 60s of pause and 10s before the next query, so the end comes within 70s
  // of the bound, plus a second to spare.
  EXPECT_LT(site.clock.monotonic() - start, 72h + 71s);
}

}  // namespace
