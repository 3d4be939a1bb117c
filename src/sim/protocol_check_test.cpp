/*
 * Feeds short hand-made journals to CheckProtocol and compares the violations it returns, in
 * order, with the texts each table row expects. Small builders make the journal lines of one step
 * each, Join strings them together, and one parameterised test runs every row against the same
 * three-device site. The builders for station-server steps put the login at the given time and the
 * call 10 s later, so the gap between two such steps is the difference of their arguments. Events
 * and hub lookups stand at the given time itself.
 */
#include "sim/protocol_check.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

// Station S1 (1) under the station server, S2 (2) under S1, camera C (3)
// under S2.
sim::Site TestSite() {
  // The checker uses only the serial, teskid and type of these; the type decides whether the
  // one-hop-at-a-time rules apply.
  sim::Site s;
  s.devices.push_back({"S1", 1, "station", 0, {}, {}});
  s.devices.push_back({"S2", 2, "station", 1, {}, {}});
  s.devices.push_back({"C", 3, "camera", 2, {}, {}});
  return s;
}

// Journal lines as sitesim writes them.
Json Login(double at) {
  // The checker queues a login only when http is 200 and the reply holds the exact text
  // "code":200. Otherwise the next call would find no login to pair with, and its pause would go
  // unchecked.
  return {{"at", at}, {"peer", "kesa"}, {"method", "GET"}, {"path", "/api/login"}, {"form", Json::object()},
          {"http", 200}, {"reply", R"({"code":200,"data":{"token":"kesa-1"}})"}};
}
// A refusal shows in the reply's code, as http stays 200 here. The text "not logged in" in mesg is
// what makes the checker report a bad token.
Json Call(double at, const std::string& method, const std::string& path, Json form, int code = 200,
          const std::string& mesg = "") {
  // The token plays no part in the check: calls are matched to logins by order alone.
  form["t"] = "kesa***";
  return {{"at", at}, {"peer", "kesa"}, {"method", method}, {"path", path}, {"form", form}, {"http", 200},
          {"reply", "{\"code\":" + std::to_string(code) + ",\"data\":null,\"mesg\":\"" + mesg + "\"}"}};
}
// A login and, 10 s later, its call.
std::vector<Json> Paced(double at, const std::string& method, const std::string& path, Json form, int code = 200) {
  // Ten seconds is the shortest pause that passes, so a row built from these steps raises no login
  // violation of its own.
  return {Login(at), Call(at + 10, method, path, std::move(form), code)};
}
// The order counts from at + 10. A sender of 0 is the station server, which may be in several hops
// at once.
std::vector<Json> Hop(double at, int from, int to, const std::string& file = "f1") {
  return Paced(at, "POST", "/api/telop/file",
               {{"teskid", std::to_string(to)}, {"from", std::to_string(from)}, {"file", file}});
}
// The prefix must match the one the checker puts before the file name when it notes a hop's order;
// without it the question would not be tied to that hop.
std::vector<Json> Ask(double at, int teskid, const std::string& file = "f1") {
  return Paced(at, "GET", "/api/telop/file", {{"teskid", std::to_string(teskid)}, {"file", "downward/ready/" + file}});
}
std::vector<Json> Order(double at, int teskid) {
  return Paced(at, "GET", "/api/telop/upgrade/station", {{"teskid", std::to_string(teskid)}, {"file", "f1"}});
}
// A version read as the version sweep makes it, and as the task loop
// does: after a lookup of the device on the hub.
std::vector<Json> SweepRead(double at, int teskid) {
  return Paced(at, "GET", "/api/telop/get_prop", {{"teskid", std::to_string(teskid)}, {"props", "rom ver"}});
}
std::vector<Json> Lookup(double at, const std::string& serial) {
  return {{{"at", at}, {"peer", "hub"}, {"method", "GET"}, {"path", "/api/teskid"},
           {"form", {{"serial", serial}, {"t", "acce***"}}}, {"http", 200}, {"reply", "{\"code\":200}"}}};
}
std::vector<Json> Read(double at, int teskid, int code = 200) {
  // The checker keys lookups by serial but reads by teskid, hence the translation. Lookup and
  // login share one time, which still counts as a watch's read: only a login earlier than the
  // lookup marks a sweep's.
  std::vector<Json> out = Lookup(at, teskid == 1 ? "S1" : teskid == 2 ? "S2" : "C");
  for (auto& j : Paced(at, "GET", "/api/telop/get_prop", {{"teskid", std::to_string(teskid)}, {"props", "rom ver"}}, code))
    out.push_back(std::move(j));
  return out;
}
// Ends the hop for the in-flight rules only; the 300 s before the receiver may be asked still run
// from the order.
std::vector<Json> Arrived(double at, int teskid, const std::string& file = "f1") {
  return {{{"at", at}, {"event", "arrived"}, {"teskid", teskid}, {"file", file}}};
}
// The fixed pub_id matches the one in Approved, so both feed the same report history of a serial.
// A status of 4 or 5 also ends the watch of its upgrade.
std::vector<Json> Status(double at, const std::string& serial, int status) {
  return {{{"at", at}, {"event", "status"}, {"pub_id", 1}, {"serial", serial}, {"status", status}}};
}
std::vector<Json> Approved(double at, const std::string& serial) {
  return {{{"at", at}, {"event", "approved"}, {"pub_id", 1}, {"serial", serial}}};
}

// Keeps the order of the parts and does not sort by time, and the checker reads the lines in that
// order.
std::vector<Json> Join(std::initializer_list<std::vector<Json>> parts) {
  std::vector<Json> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct CheckCase {
  // Becomes part of the test's name, so it must be unique in the table and free of spaces and
  // punctuation.
  const char* name;
  std::vector<Json> journal;
  // Positions in the joined journal, not times: a Hop is two lines, so {2} starts a new life at
  // the second of two hops.
  std::vector<std::size_t> lives;
  // The violations, by a part of their text ("" for none).
  std::vector<std::string> found;
};
// Found by GoogleTest through the argument's namespace; failures then show the row's name and not
// a dump of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class ProtocolCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(ProtocolCheck, FindsWhatWasBroken) {
  const auto got = sim::CheckProtocol(TestSite(), GetParam().journal, GetParam().lives);
  std::string all;
  for (const auto& v : got) all += std::to_string(v.at) + " " + v.what + "\n";
  // Must stop the test on a mismatch, as the loop below indexes found by the position of each
  // violation.
  ASSERT_EQ(got.size(), GetParam().found.size()) << all;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].what.find(GetParam().found[i]), std::string::npos) << all;
}

// Rows lean on exact gaps. In the slow-answer row the read came in at 130 and was answered at 220;
// the next read, at 259, is 129 s after the first time but only 39 s after the second, so it
// passes only if the earlier one is used. In the sweep-in-a-pause row the lookup at 119 lies
// between logins at 118 and 120, so only the second read, at 130, belongs to the watch, exactly
// 120 s after the order at 10. The 72-hour watch row ends 262790 s after its order, past the
// 261000 s allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtocolCheck,
    testing::Values(
        CheckCase{"AWholeRoadPasses",
                  Join({Ask(0, 2), Ask(20, 1), Hop(40, 0, 1), Arrived(300, 1), Ask(350, 1), Hop(370, 1, 2),
                        Arrived(700, 2), Ask(690, 2), Status(710, "S2", 1), Approved(1010, "S2"), Order(1100, 2),
                        Status(1115, "S2", 3), Read(1230, 2, 504), Read(1290, 2), Read(1410, 2), Status(1425, "S2", 4)}),
                  {},
                  {}},
        CheckCase{"CallSoonerThanTenSecondsAfterItsLogin",
                  {Login(0), Call(4, "GET", "/api/telop/file", {{"teskid", "1"}, {"file", "downward/ready/f1"}})},
                  {},
                  {"came 4.0 s after its login"}},
        CheckCase{"TokenUsedTwice",
                  {Login(0), Call(10, "GET", "/api/telop/file", {{"teskid", "1"}, {"file", "x"}}),
                   Call(20, "GET", "/api/telop/file", {{"teskid", "1"}, {"file", "x"}}, 401, "not logged in")},
                  {},
                  {"token that was used already"}},
        CheckCase{"ReceiverAskedBeforeThreeHundredSeconds", Join({Hop(0, 0, 1), Ask(200, 1)}), {}, {"200 s after the hop's order"}},
        CheckCase{"SecondOrderOfAHopInFlight", Join({Hop(0, 0, 1), Hop(100, 0, 1)}), {}, {"a second order of the hop of f1"}},
        CheckCase{"SecondOrderOnceTheFileArrivedPasses", Join({Hop(0, 0, 1), Arrived(50, 1), Hop(100, 0, 1)}), {}, {}},
        CheckCase{"SecondOrderInTheAgentsNextLifePasses", Join({Hop(0, 0, 1), Hop(100, 0, 1)}), {2}, {}},
        CheckCase{"SecondOrderAfterSeventyTwoHoursPasses", Join({Hop(0, 0, 1), Hop(72 * 3600 + 20, 0, 1)}), {}, {}},
        CheckCase{"StationInTwoHopsAtOnce", Join({Hop(0, 0, 1, "a"), Hop(50, 1, 2, "b")}), {}, {"S1 in two hops at once"}},
        CheckCase{"StationServerSendsAnyNumber", Join({Hop(0, 0, 1, "a"), Hop(50, 0, 2, "b")}), {}, {}},
        CheckCase{"HopThroughAStationThatUpgrades", Join({Order(0, 1), Hop(50, 1, 2)}), {}, {"a hop through S1 while it upgrades"}},
        CheckCase{"HopOnceTheUpgradeIsReportedPasses",
                  Join({Order(0, 1), Status(200, "S1", 4), Hop(250, 1, 2)}), {}, {}},
        CheckCase{"UpgradeOrderedWhileAHopGoesThrough", Join({Hop(0, 0, 1), Order(50, 1)}), {},
                  {"upgrade of S1 ordered while a hop goes through it"}},
        CheckCase{"VersionReadTooSoonAfterTheOrder", Join({Order(0, 1), Read(60, 1)}), {}, {"checked 60 s after its upgrade order"}},
        CheckCase{"WatchChecksTooClose", Join({Order(0, 1), Read(130, 1), Read(200, 1)}), {}, {"checked 70 s after the last check"}},
        CheckCase{"SweepReadsDuringAWatchAreItsOwn",
                  Join({Order(0, 1), SweepRead(20, 1), Read(130, 1), SweepRead(150, 1), Read(260, 1)}), {}, {}},
        CheckCase{"SlowAnswerIsAFailedReadWhenItCameIn",
                  Join({Order(0, 1), Lookup(119, "S1"), {Login(120)},
                        {{{"at", 130}, {"peer", "kesa"}, {"method", "GET"}, {"path", "/api/telop/get_prop"}, {"fault", "slow"}}},
                        {Call(220, "GET", "/api/telop/get_prop", {{"teskid", "1"}})}, Read(249, 1)}),
                  {},
                  {}},
        CheckCase{"SweepReadInAWatchsPauseIsNotTheWatchs",
                  Join({Order(0, 1), {Login(118)}, Lookup(119, "S1"), {Login(120)},
                        {Call(128, "GET", "/api/telop/get_prop", {{"teskid", "1"}})},
                        {Call(130, "GET", "/api/telop/get_prop", {{"teskid", "1"}})}, Read(250, 1)}),
                  {},
                  {}},
        CheckCase{"WatchLongerThanSeventyTwoHours", Join({Order(0, 1), Status(73 * 3600, "S1", 5)}), {}, {"watched for"}},
        CheckCase{"ReportOneAfterTheApproval", Join({Status(0, "S2", 1), Approved(300, "S2"), Status(400, "S2", 1)}), {},
                  {"S2 reported 1 after"}},
        CheckCase{"ReportThreeBeforeTheApproval", Join({Status(0, "S2", 1), Status(100, "S2", 3)}), {},
                  {"S2 reported 3 before its approval"}},
        CheckCase{"LimitTheSiteRecorded",
                  {{{"at", 5}, {"event", "failure"}, {"rule", "request cap"}, {"what", "GET /api/login while 2 requests were being served"}}},
                  {},
                  {"the site: GET /api/login while 2"}},
        CheckCase{"SecondHopOrderTheSiteRecordedIsJudgedByLife",
                  Join({Hop(0, 0, 1), {{{"at", 100}, {"event", "failure"}, {"rule", "second order"}, {"what", "x"}}}, Hop(90, 0, 1)}),
                  {2},
                  {}},
        CheckCase{"ReportFourAgainPasses", Join({Status(0, "S2", 4), Status(100, "S2", 4)}), {}, {}}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
