/*
 * Drives GetVersion from a serial to its result against simulated peers and a real device table. A
 * test writes the device's record, tells the hub what the serial stands for, puts the station
 * server's replies into a map and then compares versions, parent and error. Several tests also
 * count the requests the peers received, which pins down when the station server is left alone.
 */
#include "road/versions.h"

#include "support/agent_site.h"
#include "support/capture_handler.h"

#include <gtest/gtest.h>

namespace {

using testsupport::PeerRequest;

// The handlers installed on the site read the fixture's state when a request arrives, so a test
// can change a reply between two calls without installing anything again.
class VersionsTest : public testing::Test {
 protected:
  // Clears the table first as well as at the end, so rows left by a run that broke off cannot
  // collide with the inserts.
  void SetUp() override {
    ASSERT_TRUE(testsupport::TestDbEnv().ok) << testsupport::TestDbEnv().why;
    Clear();
    site.kesa.On("GET", "/api/telop/get_prop", [this](const PeerRequest& r) {
      const std::string key = r.form.at("page") + "/" + r.form.at("props");
      const auto it = props.find(key);
      // A property no test has set is answered with an empty "props" object, not with an error.
      return testsupport::Ok(it == props.end() ? "{\"props\":{}}" : it->second);
    });
  }
  void TearDown() override { Clear(); }
  // Deletes only the 1024 ids from base to base + 1023. An id a test uses must lie in that range,
  // or its row outlives the test.
  void Clear() { *site.check << "DELETE FROM device WHERE teskid BETWEEN :a AND :b", soci::use(base), soci::use(base + 1023); }
  void Device(std::uint32_t id, const std::string& record) {
    *site.check << "INSERT INTO device (teskid, props, updated) VALUES (:i, :p, 0)", soci::use(id), soci::use(record);
  }
  // Knows one serial at a time: any other gets an empty list, which the lookup reports as a
  // failure. Calling it again changes the answer, as the talkie and failure tests do.
  void Hub(const std::string& serial, std::uint32_t teskid, const std::string& type) {
    site.orlin.On("GET", "/api/teskid", [=](const PeerRequest& r) {
      if (r.form.at("serial") != serial) return testsupport::Ok("{\"List\":[]}");
      return testsupport::Ok("{\"List\":[{\"TeskID\":\"" + std::to_string(teskid) + "\",\"Type\":\"" + type + "\",\"BOM\":\"x\"}]}");
    });
  }
  agent::VersionResult Get(const std::string& mode) { return agent::GetVersion(site.ctx, "SN", mode); }

  const std::uint32_t base = testsupport::TeskidBase();
  // Declared before site and so destroyed after it, since the handler held by site refers to this
  // map.
  std::map<std::string, std::string> props;  // "page/props" -> reply data
  testsupport::AgentSite site;
  qlog_testing::CaptureHandler& log = qlog_testing::Capture();
};

// Covers both ways to an empty version, a text without a dot and an empty text. Each is still
// reported under "rom" and is not an error.
TEST_F(VersionsTest, RomDropsTheLastPart) {
  Device(base + 1, R"({"type":"station","parent":"77"})");
  Hub("SN", base + 1, "station");
  for (const auto& [reported, want] : std::vector<std::pair<std::string, std::string>>{
           {"V1.2.3", "V1.2"}, {"1.2", "1"}, {"nodot", ""}, {"", ""}}) {
    props["station_app_props/rom ver"] = "{\"props\":{\"rom ver\":\"" + reported + "\"}}";
    const auto r = Get("rom");
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.versions, (agent::Versions{{"rom", want}})) << reported;
    EXPECT_EQ(r.dev.Parent, 77u);
    EXPECT_EQ(r.dev.TeskID, base + 1);
  }
  // Every round logs in again, so the last request has to carry the newest token. Comparing the
  // whole form also catches a parameter too many.
  const auto q = site.kesa.Requests("/api/telop/get_prop").back();
  EXPECT_EQ(q.form, (std::map<std::string, std::string>{{"page", "station_app_props"}, {"props", "rom ver"},
                                                        {"t", site.kesa.Tokens().back()}, {"teskid", std::to_string(base + 1)},
                                                        {"timeout", "55"}}));
}

// App "a" has an empty ext_ver and falls back to "2.0"; app "b" has both and keeps "1.1".
TEST_F(VersionsTest, AppsTakeExtVerBeforeRomVer) {
  Device(base + 2, R"({"type":"station","parent":"0"})");
  Hub("SN", base + 2, "station");
  props["station_app_props/apps info"] =
      R"({"props":{"apps info":[{"name":"a","ext_ver":"","rom_ver":"2.0"},{"name":"b","ext_ver":"1.1","rom_ver":"1.0"}]}})";
  const auto r = Get("app");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.versions, (agent::Versions{{"app.a", "2.0"}, {"app.b", "1.1"}}));
  EXPECT_EQ(r.dev.Parent, 0u);
}

TEST_F(VersionsTest, PttAndRdtFromTheSystemPage) {
  Device(base + 3, R"({"type":"station"})");
  Hub("SN", base + 3, "station");
  props["station_sys_props/PTT ver"] = R"({"props":{"PTT ver":"p1"}})";
  // "Props" is accepted in place of "props", but the property's own name has to match exactly:
  // "RDT ver" wins over "rdt ver".
  props["station_sys_props/RDT ver"] = R"({"Props":{"rdt ver":"wrong case","RDT ver":"r1"}})";
  EXPECT_EQ(Get("ptt").versions, (agent::Versions{{"ptt", "p1"}}));
  const auto rdt = Get("rdt");
  EXPECT_EQ(rdt.versions, (agent::Versions{{"rdt", "r1"}}));
  EXPECT_EQ(rdt.dev.Parent, 0u) << "no $.parent in the record";
}

// A mode outside the four is no error: one login, no property request, and the parent 9 from the
// record.
TEST_F(VersionsTest, UnknownModeStillLogsInAndReadsTheParent) {
  Device(base + 4, R"({"type":"station","parent":"9"})");
  Hub("SN", base + 4, "station");
  const auto r = Get("nope");
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.versions.empty());
  EXPECT_EQ(r.dev.Parent, 9u);
  EXPECT_EQ(site.kesa.Requests("/api/login").size(), 1u);
  EXPECT_TRUE(site.kesa.Requests("/api/telop/get_prop").empty());
}

// The mode passed in plays no part for a camera; both of its versions come back.
TEST_F(VersionsTest, CameraVersionsComeFromItsRecord) {
  Device(base + 5, R"({"type":"camera","swVer":"12","appVer":"3.4","parent":"55"})");
  Hub("SN", base + 5, "camera");
  const auto r = Get("vuod");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.versions, (agent::Versions{{"ruod", "12"}, {"vuod", "3.4"}}));
  EXPECT_EQ(r.dev.Parent, 55u);
  EXPECT_TRUE(site.kesa.Requests().empty()) << "a camera is not asked";
}

// Neither case inserts a row. The camera gets an empty map from its query, while for the talkie no
// query runs at all, so both end with no versions and no error.
TEST_F(VersionsTest, CameraWithoutRecordAndTalkie) {
  Hub("SN", base + 6, "camera");
  auto r = Get("ruod");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.versions.empty());
  EXPECT_EQ(r.dev.Parent, 0u);
  Hub("SN", base + 6, "talkie");
  r = Get("rom");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.versions.empty());
  EXPECT_EQ(r.dev.Type, "talkie");
  EXPECT_TRUE(site.kesa.Requests().empty());
}

// The first failure comes from the lookup, ahead of the code that logs. The second is raised
// inside it and must appear in the log exactly once.
TEST_F(VersionsTest, LookupFailureIsReturnedUnloggedOtherFailuresLogged) {
  Hub("OTHER", base + 7, "station");
  auto r = Get("rom");
  EXPECT_EQ(r.err.message(), "failed to get TeskID for 'SN'");
  EXPECT_TRUE(log.items().empty());

  Device(base + 7, R"({"type":"station"})");
  Hub("SN", base + 7, "station");
  // The HTTP status is 200 and the failure sits in the envelope, so the 504 in the message can
  // only come from there.
  site.kesa.On("GET", "/api/telop/get_prop", [](const PeerRequest&) {
    return testsupport::PeerReply{200, testsupport::Envelope(504, "", "station silent")};
  });
  r = Get("rom");
  EXPECT_EQ(r.err.message(), "KESA/504 station silent");
  EXPECT_TRUE(r.versions.empty());
  // The identity survives the failure, so a caller still knows which device was meant.
  EXPECT_EQ(r.dev.TeskID, base + 7);
  ASSERT_EQ(log.items().size(), 1u);
  EXPECT_EQ(log.items()[0].mesg, "KESA/504 station silent");
}

}  // namespace
