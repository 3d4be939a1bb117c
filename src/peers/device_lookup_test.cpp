/*
 * Checks LookupDevice against a scripted hub: a test sets the reply to the serial query, runs the
 * lookup and compares the identity or the error text. The log capture tells failures that are
 * logged from those that are only returned. A database is needed too, because the access step
 * records a token row before the query goes out.
 */
#include "peers/device_lookup.h"

#include "support/agent_site.h"
#include "support/capture_handler.h"

#include <gtest/gtest.h>

namespace {

using testsupport::PeerReply;
using testsupport::PeerRequest;

class LookupTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testsupport::TestDbEnv().ok) << testsupport::TestDbEnv().why; }
  void Reply(const std::string& data) {
    site.orlin.On("GET", "/api/teskid", [data](const PeerRequest&) { return testsupport::Ok(data); });
  }
  testsupport::AgentSite site;
  qlog_testing::CaptureHandler& log = qlog_testing::Capture();
};

TEST_F(LookupTest, OneEntryGivesTheDevice) {
  // The entry names another serial than the one asked for, to show that the identity keeps the
  // caller's.
  Reply(R"({"List":[{"BOM":"b-9","TeskID":"1234","Serial":"someone-else","Type":"camera"}]})");
  const auto [dev, err] = agent::LookupDevice(site.ctx, "SN-1");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(dev.TeskID, 1234u);
  EXPECT_EQ(dev.Type, "camera");
  EXPECT_EQ(dev.Serial, "SN-1");
  EXPECT_EQ(dev.Parent, 0u);
  EXPECT_EQ(dev.Bom, "b-9");
  const auto reqs = site.orlin.Requests("/api/teskid");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].form, (std::map<std::string, std::string>{{"serial", "SN-1"}, {"t", "access-1"}}));
  EXPECT_EQ(site.orlin.AccessCodes().size(), 1u);
}

TEST_F(LookupTest, OnlyAWholeNumberFromOneTo2To32Less1IsADeviceAddress) {
  struct Case {
    const char* text;
    std::uint32_t want;  // 0: refused
  };
  // 4294967295 is the largest 32-bit value. 4294967297 cut to 32 bits would become 1, another
  // device's address, so it must be refused and not wrapped.
  for (const Case c : {Case{"1", 1}, Case{"4294967295", 4294967295u}, Case{"007", 7}, Case{"", 0}, Case{"0", 0},
                       Case{"abc", 0}, Case{"12a", 0}, Case{" 12", 0}, Case{"+7", 0}, Case{"-1", 0},
                       Case{"4294967296", 0}, Case{"4294967297", 0}, Case{"99999999999999999999", 0}}) {
    // The member names are in lower case here, while the decoder asks for "List" and "TeskID": the
    // lookup relies on names matching in either case.
    Reply(std::string(R"({"list":[{"bom":"","teskid":")") + c.text + R"(","type":"station"}]})");
    const auto [dev, err] = agent::LookupDevice(site.ctx, "S");
    if (c.want != 0) {
      EXPECT_FALSE(err) << c.text;
      EXPECT_EQ(dev.TeskID, c.want) << c.text;
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.message(), std::string("failed to get TeskID for 'S': '") + c.text + "' is not a device address");
      EXPECT_EQ(dev.TeskID, 0u);
    }
  }
}

TEST_F(LookupTest, NotExactlyOneMatchFailsWithoutALogEntry) {
  // Two equal entries still count as two; an absent list and null data both decode to an empty
  // one.
  for (const char* data : {R"({"List":[{"TeskID":"1"},{"TeskID":"1"}]})", R"({"List":[]})", "{}", "null"}) {
    Reply(data);
    const auto [dev, err] = agent::LookupDevice(site.ctx, "SN-2");
    ASSERT_TRUE(err) << data;
    EXPECT_EQ(err.message(), "failed to get TeskID for 'SN-2'");
    EXPECT_EQ(dev.TeskID, 0u);
    EXPECT_EQ(dev.Serial, "");
  }
  EXPECT_TRUE(log.items().empty());
}

TEST_F(LookupTest, HubErrorsAreLoggedHere) {
  // The HTTP status is 200; the failure is told by the envelope's code, 500.
  site.orlin.On("GET", "/api/teskid", [](const PeerRequest&) { return PeerReply{200, testsupport::Envelope(500, "", "down")}; });
  const auto [dev, err] = agent::LookupDevice(site.ctx, "SN-3");
  EXPECT_EQ(err.message(), "KESA/500 down");
  ASSERT_EQ(log.items().size(), 1u);
  EXPECT_EQ(log.items()[0].mesg, "KESA/500 down");
}

}  // namespace
