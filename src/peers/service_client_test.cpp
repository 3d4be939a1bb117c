#include "peers/service_client.h"

#include "support/capture_handler.h"
#include "support/peers.h"
#include "support/raised.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace {

using namespace std::chrono_literals;
using testsupport::Envelope;
using testsupport::PeerReply;
using testsupport::PeerRequest;

// Each test gets a fresh context and fresh doubles, so scripted replies and recorded requests do
// not carry over.
class ServiceClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // The context has no stationPause hook here, so the pause falls back to sleep_for on this
    // clock, which records it.
    ctx.clock = &clock;
    ctx.kesaBase = kesa.base();
    // orlinAddr builds the hub's base from these fields on every orlin call, so a test may still
    // change the port afterwards.
    ctx.cfg.kesa.ORLIN = {"127.0.0.1", orlin.port(), "site-7", "http"};
  }

  // Scripts the hub's /api/x to answer the reply.
  void Answer(PeerReply reply) {
    // The reply is copied into the handler because it is served after this function has returned.
    // A later Answer takes the place of the earlier one, and tests that script two replies in a
    // row depend on that.
    orlin.On("GET", "/api/x", [reply](const PeerRequest&) { return reply; });
  }

  // Declared before the doubles that take its address: members are destroyed in reverse order, so
  // the clock outlives them.
  common::FakeClock clock;
  testsupport::KesaDouble kesa{&clock};
  testsupport::OrlinDouble orlin{"site-7", &clock};
  agent::Context ctx;
  // The tests compare absolute entry counts, so the capture has to be empty when a test starts.
  qlog_testing::CaptureHandler& log = qlog_testing::Capture();
};

// Order comes from the map's byte order, so "A" (0x41) precedes "k" (0x6B), while the values of
// one key keep their given order. Escaping works byte by byte: "é" is the two UTF-8 bytes C3 A9
// and becomes %C3%A9.
TEST(EncodeForm, KeysSortedAndBytesEscaped) {
  EXPECT_EQ(agent::EncodeForm({{"t", {"a b"}}, {"file", {"x/y"}}}), "file=x%2Fy&t=a+b");
  EXPECT_EQ(agent::EncodeForm({{"k", {"1", "2"}}, {"A", {"-_.~*é"}}}), "A=-_.~%2A%C3%A9&k=1&k=2");
  EXPECT_EQ(agent::EncodeForm({}), "");
}

// The question mark is added only when the encoded form is non-empty. With a null destination the
// reply's data is not parsed, only its envelope is checked.
TEST_F(ServiceClientTest, GetWithoutFormHasNoQuestionMark) {
  orlin.On("GET", "/api/x", [](const PeerRequest&) { return testsupport::Ok("1"); });
  ASSERT_FALSE(agent::orlinGet(ctx, "/api/x", {}, nullptr));
  ASSERT_FALSE(agent::orlinGet(ctx, "/api/x", {{"t", {"a b"}}, {"file", {"x/y"}}}, nullptr));
  const auto reqs = orlin.Requests("/api/x");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/x");
  EXPECT_EQ(reqs[1].target, "/api/x?file=x%2Fy&t=a+b");
}

// The handle of one request serves the next one: nothing of the POST (its
// body, its header list, which is freed after it) reaches the GET after it.
TEST_F(ServiceClientTest, APeerAskedAgainIsReachedOverTheSameConnectionAndEachRequestStartsAfresh) {
  // Without kept connections on the server's side the port comparison below could not hold,
  // whatever the client does.
  orlin.KeepConnections();
  orlin.On("GET", "/api/x", [](const PeerRequest&) { return testsupport::Ok("1"); });
  orlin.On("POST", "/api/y", [](const PeerRequest&) { return testsupport::Ok(""); });
  ASSERT_FALSE(agent::orlinGet(ctx, "/api/x", {}, nullptr));
  ASSERT_FALSE(agent::orlinPost(ctx, "/api/y", {{"a", {"1"}}}, nullptr));
  ASSERT_FALSE(agent::orlinGet(ctx, "/api/x", {}, nullptr));
  const auto gets = orlin.Requests("/api/x");
  const auto posts = orlin.Requests("/api/y");
  ASSERT_EQ(gets.size(), 2u);
  ASSERT_EQ(posts.size(), 1u);
  // Equal client ports mean one TCP connection: a new connection would come from another local
  // port.
  EXPECT_EQ(gets[0].clientPort, posts[0].clientPort);
  EXPECT_EQ(gets[0].clientPort, gets[1].clientPort);
  EXPECT_EQ(posts[0].body, "a=1");
  EXPECT_EQ(gets[1].method, "GET");
  EXPECT_EQ(gets[1].target, "/api/x");
  EXPECT_EQ(gets[1].body, "");
  EXPECT_EQ(gets[1].contentType, "");
}

// An empty form must still go out as a POST, with a body of zero bytes.
TEST_F(ServiceClientTest, PostSendsTheFormAsBody) {
  orlin.On("POST", "/api/pub/fw", [](const PeerRequest&) { return testsupport::Ok(""); });
  ASSERT_FALSE(agent::orlinPost(ctx, "/api/pub/fw", {{"status", {"1"}}, {"device_id", {"d 1"}}}, nullptr));
  ASSERT_FALSE(agent::orlinPost(ctx, "/api/pub/fw", {}, nullptr));
  const auto reqs = orlin.Requests("/api/pub/fw");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/pub/fw");
  EXPECT_EQ(reqs[0].body, "device_id=d+1&status=1");
  EXPECT_EQ(reqs[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[1].body, "");
}

// The pause hangs on two things: the call goes through kesaGet or kesaPost, and the path starts
// with "/api/telop/" including the last slash. So "/api/telop" alone is not paced, nor is the
// hub's "/api/telop/x".
TEST_F(ServiceClientTest, OnlyStationCommandsArePaced) {
  kesa.On("GET", "/api/telop/get_prop", [](const PeerRequest&) { return testsupport::Ok("{}"); });
  kesa.On("POST", "/api/telop/file", [](const PeerRequest&) { return testsupport::Ok("{}"); });
  kesa.On("GET", "/api/telop", [](const PeerRequest&) { return testsupport::Ok("{}"); });
  orlin.On("GET", "/api/telop/x", [](const PeerRequest&) { return testsupport::Ok("{}"); });
  const auto start = clock.now();
  ASSERT_FALSE(agent::kesaGet(ctx, "/api/login", {}, nullptr));
  ASSERT_FALSE(agent::kesaGet(ctx, "/api/telop", {}, nullptr));
  ASSERT_FALSE(agent::orlinGet(ctx, "/api/telop/x", {}, nullptr));
  EXPECT_TRUE(clock.sleeps().empty());
  ASSERT_FALSE(agent::kesaGet(ctx, "/api/telop/get_prop", {}, nullptr));
  ASSERT_FALSE(agent::kesaPost(ctx, "/api/telop/file", {}, nullptr));
  EXPECT_EQ(clock.sleeps(), (std::vector<common::Clock::duration>{10s, 10s}));
  // The arrival time shows that the sleep comes before the request is sent, not after it.
  EXPECT_GE(kesa.Requests("/api/telop/get_prop").at(0).at - start, 10s);
  EXPECT_EQ(kesa.Requests("/api/login").at(0).at, start);
}

// One scripted reply and the outcome expected from it. withDest matters because data is required
// and decoded only when there is a destination.
struct OutcomeCase {
  const char* name;
  int status;
  std::string body;
  bool withDest;
  std::optional<std::string> error;  // none: success; text, or its beginning when it ends in "..."
  bool logged;
};
// A case shows as its name, in the test list and in failures.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class HttpOutcomeTest : public ServiceClientTest, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(HttpOutcomeTest, ErrorTextAndLogEntry) {
  const auto& c = GetParam();
  Answer({c.status, c.body});
  std::string dest = "untouched";
  // An empty Dest stands for a call without destination, which still fails on a bad envelope.
  const common::Error err = agent::orlinGet(ctx, "/api/x", {}, c.withDest ? agent::IntoString(dest) : agent::Dest());
  if (!c.error) {
    EXPECT_FALSE(err) << err.message();
  } else {
    ASSERT_TRUE(err);
    const std::string& want = *c.error;
    // The last three characters are the marker: "HTTP/500..." demands only that the message begin
    // with "HTTP/500".
    if (want.ends_with("...")) EXPECT_EQ(err.message().rfind(want.substr(0, want.size() - 3), 0), 0u) << err.message();
    else EXPECT_EQ(err.message(), want);
  }
  EXPECT_EQ(log.items().size(), c.logged ? 1u : 0u);
}

// The cases follow the order of the checks. The HTTP status comes first, so a 500 fails even with
// a valid envelope; then the envelope must decode; then its code must be 200, and a missing code
// stays at 0, giving "KESA/0 " with an empty message; data is looked at last. Status and code
// failures are returned and not logged, while decoding failures are raised and logged. In the
// nesting cases the envelope's own object counts as a level, so 511 arrays make 512.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpOutcomeTest,
    testing::Values(
        OutcomeCase{"NotFound", 404, "{}", true, "HTTP/404 Not Found", false},
        OutcomeCase{"ServerError", 500, Envelope(200, "\"x\""), true, "HTTP/500...", false},
        OutcomeCase{"EnvelopeCode", 200, Envelope(403, "", "denied"), true, "KESA/403 denied", false},
        OutcomeCase{"NoCodeMeansZero", 200, R"({"data":"x"})", true, "KESA/0 ", false},
        OutcomeCase{"NotJson", 200, "<html>", true, "[json.exception...", true},
        OutcomeCase{"EmptyBody", 200, "", true, "[json.exception...", true},
        OutcomeCase{"CodeOfTheWrongKind", 200, R"({"code":"200"})", false, "json: cannot unmarshal string...", true},
        OutcomeCase{"DataOfTheWrongKind", 200, Envelope(200, "5"), true, "json: cannot unmarshal number...", true},
        OutcomeCase{"NoDataWithDestination", 200, R"({"code":200,"mesg":""})", true, "unexpected end of JSON input", true},
        OutcomeCase{"NoDataWithoutDestination", 200, R"({"code":200})", false, std::nullopt, false},
        OutcomeCase{"TrailingBytesIgnored", 200, Envelope(200, "\"v\"") + "garbage", true, std::nullopt, false},
        OutcomeCase{"MembersInAnyCase", 200, R"({"CODE":200,"Data":"v","MESG":""})", true, std::nullopt, false},
        // 512 levels in all are read; 513 are refused, and so is a reply
        // far deeper than any stack.
        OutcomeCase{"Nested512", 200, Envelope(200, std::string(511, '[') + std::string(511, ']')), false, std::nullopt, false},
        OutcomeCase{"Nested513", 200, Envelope(200, std::string(512, '[') + std::string(512, ']')), false,
                    "json: nesting deeper than 512 levels", true},
        OutcomeCase{"Nested200000", 200, std::string(200000, '['), true, "json: nesting deeper than 512 levels", true},
        OutcomeCase{"LongMesgIsCut", 200, Envelope(500, "", std::string(3000, 'm')), false,
                    "KESA/500 " + std::string(1024, 'm') + "…[cut, 3000 bytes in all]", false}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A null is present data, so it passes the check that a missing member fails, but httpDo does not
// hand it to the destination. In the second reply "data" comes first and the later "Data" is
// skipped, although among names of equal standing the last wins.
TEST_F(ServiceClientTest, NullDataLeavesTheDestination) {
  Answer({200, Envelope(200, "null")});
  std::string dest = "untouched";
  ASSERT_FALSE(agent::orlinGet(ctx, "/api/x", {}, agent::IntoString(dest)));
  EXPECT_EQ(dest, "untouched");
  Answer({200, R"({"code":200,"data":"new","Data":"last"})"});
  ASSERT_FALSE(agent::orlinGet(ctx, "/api/x", {}, agent::IntoString(dest)));
  EXPECT_EQ(dest, "new") << "an exact member name wins over another letter case";
}

// The comparison is case-sensitive and comes before a curl handle is taken. The error is returned,
// not raised, hence no log entry.
TEST_F(ServiceClientTest, LowerCaseMethodIsRefusedAndNothingSent) {
  const auto err = agent::httpDo(ctx, "get", orlin.base(), "/api/x", {}, nullptr);
  EXPECT_EQ(err.message(), "method must be GET or POST, given 'get'");
  EXPECT_TRUE(orlin.Requests().empty());
  EXPECT_TRUE(log.items().empty());
}

TEST_F(ServiceClientTest, RefusedConnectionIsLoggedWithoutTheQuery) {
  // Relies on nothing listening on port 1 of the local host, so that the connection is refused at
  // once.
  ctx.cfg.kesa.ORLIN.Port = 1;
  const auto err = agent::orlinGet(ctx, "/api/x", {{"token", {"secret-token"}}}, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("GET http://127.0.0.1:1/api/x: ", 0), 0u) << err.message();
  EXPECT_EQ(err.message().find("secret-token"), std::string::npos);
  ASSERT_EQ(log.items().size(), 1u);
  // The entry comes from a raised failure, which carries its call stack.
  EXPECT_TRUE(log.items()[0].attrs.contains("callstack"));
}

TEST_F(ServiceClientTest, PeerThatNeverAnswersTimesOut) {
  testsupport::SilentServer silent;
  ctx.httpTimeout = 300ms;  // the same path as the 60 seconds of production
  // Real time is measured here because curl does not know the fake clock.
  const auto started = std::chrono::steady_clock::now();
  const auto err = agent::httpDo(ctx, "GET", silent.base(), "/api/x", {}, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(log.items().size(), 1u);
}

TEST_F(ServiceClientTest, RedirectsAreFollowedUpToTen) {
  // /api/hopN leads to /api/hop(N+1); /api/hop10 answers.
  orlin.On("GET", "/api/hop*", [](const PeerRequest& r) {
    // "/api/hop" has 8 characters, so the rest is the number; "/api/hop-1" gives -1 and lengthens
    // the chain by one.
    const int n = std::stoi(r.path.substr(8));
    if (n == 10) return testsupport::Ok("\"arrived\"");
    return PeerReply{302, "", {{"Location", "/api/hop" + std::to_string(n + 1)}}};
  });
  std::string dest;
  ASSERT_FALSE(agent::orlinGet(ctx, "/api/hop0", {}, agent::IntoString(dest)));  // ten redirects
  EXPECT_EQ(dest, "arrived");
  // hop0 to hop10 are eleven requests joined by ten redirects.
  EXPECT_EQ(orlin.Requests().size(), 11u);
  EXPECT_TRUE(log.items().empty());

  // The count below must cover the second chain alone.
  orlin.ClearRequests();
  const auto err = agent::orlinGet(ctx, "/api/hop-1", {}, nullptr);  // eleven
  ASSERT_TRUE(err);
  // Again eleven requests, hop-1 to hop9, but the last of them answers with the eleventh redirect,
  // which is not followed, so hop10 is never asked.
  EXPECT_EQ(orlin.Requests().size(), 11u);
  EXPECT_EQ(log.items().size(), 1u);
}

TEST_F(ServiceClientTest, ReplyOverItsBoundIsCutOffAndFails) {
  ctx.maxReply = 100;
  // Pads the string so that the whole body, envelope included, is exactly 100 bytes: the filler is
  // 100 less the size of an envelope around an empty string.
  const std::string exact = Envelope(200, "\"" + std::string(100 - Envelope(200, "\"\"").size(), 'x') + "\"");
  ASSERT_EQ(exact.size(), 100u);
  Answer({200, exact});
  EXPECT_FALSE(agent::orlinGet(ctx, "/api/x", {}, nullptr));
  // The decoder ignores bytes after the first JSON value, so this blank can fail the call only
  // through the size bound.
  Answer({200, exact + " "});  // one byte over
  const auto err = agent::orlinGet(ctx, "/api/x", {}, nullptr);
  EXPECT_EQ(err.message(), "GET " + orlin.base() + "/api/x: reply larger than 100 bytes");
}

TEST_F(ServiceClientTest, RedirectToAnotherPortIsRefusedAndTheCredentialStays) {
  testsupport::PeerDouble elsewhere;
  orlin.On("GET", "/api/away", [&](const PeerRequest&) {
    return PeerReply{302, "", {{"Location", elsewhere.base() + "/api/away"}}};
  });
  const auto err = agent::orlinGet(ctx, "/api/away", {{"t", {"access-secret"}}}, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("redirect to http://127.0.0.1:" + std::to_string(elsewhere.port()) + " refused"),
            std::string::npos)
      << err.message();
  EXPECT_TRUE(elsewhere.Requests().empty()) << "the access code never reaches another host";
  EXPECT_EQ(err.message().find("access-secret"), std::string::npos);
  // Again, with both origins known from the first time.
  EXPECT_TRUE(agent::orlinGet(ctx, "/api/away", {{"t", {"access-secret"}}}, nullptr));
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(ServiceClientTest, KesaLoginReturnsTheToken) {
  EXPECT_EQ(agent::kesaLogin(ctx), "kesa-login-1");
  // Replaces the double's own login answer, so that the refusal comes back as an error, which
  // kesaLogin raises instead of returning.
  kesa.On("GET", "/api/login", [](const PeerRequest&) { return PeerReply{200, Envelope(401, "", "nope")}; });
  EXPECT_EQ(testsupport::Raised([&] { agent::kesaLogin(ctx); }).message(), "KESA/401 nope");
}

TEST_F(ServiceClientTest, TraceShowsRequestsAndEnvelopesWithoutCredentials) {
  ctx.trace = true;
  orlin.On("GET", "/api/x", [](const PeerRequest&) {
    // The number 2.50 checks that the trace lays out the raw text: going through a parsed number
    // would lose the zero.
    return PeerReply{200, R"({"code":200,"data":{"a":[1,2.50],"s":"<b>&","e":{},"l":[]},"mesg":"ok"})"};
  });
  orlin.On("POST", "/api/pub/fw", [](const PeerRequest&) { return PeerReply{200, Envelope(500, "", "busy")}; });
  // Trace flushes after each write, so all of its output is in the capture when it is read back.
  testing::internal::CaptureStdout();
  (void)agent::orlinGet(ctx, "/api/x", {{"t", {"access-secret"}}, {"ident", {"site 7"}}}, nullptr);
  (void)agent::orlinPost(ctx, "/api/pub/fw", {{"status", {"1"}}, {"t", {"abc"}}}, nullptr);
  (void)agent::kesaLogin(ctx);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string hub = orlin.base();
  // Form values are masked before they are encoded: "access-secret" becomes "acce***" and each
  // star is then written %2A. "abc" has no more than four characters and stays as it is. The
  // refused POST is traced too, since the trace comes before the code check, and its absent data
  // prints as null. For the login path the strings inside the data are masked and numbers such as
  // expire are left.
  EXPECT_EQ(out,
            "GET " + hub + "/api/x?ident=site+7&t=acce%2A%2A%2A\n"
            "{\n"
            "    \"code\": 200,\n"
            "    \"data\": {\n"
            "        \"a\": [\n"
            "            1,\n"
            "            2.50\n"
            "        ],\n"
            "        \"s\": \"\\u003cb\\u003e\\u0026\",\n"
            "        \"e\": {},\n"
            "        \"l\": []\n"
            "    },\n"
            "    \"mesg\": \"ok\"\n"
            "}\n"
            "POST " + hub + "/api/pub/fw\n"
            "\t status=1&t=abc\n"
            "{\n"
            "    \"code\": 500,\n"
            "    \"data\": null,\n"
            "    \"mesg\": \"busy\"\n"
            "}\n"
            "GET " + kesa.base() + "/api/login\n"
            "{\n"
            "    \"code\": 200,\n"
            "    \"data\": {\n"
            "        \"token\": \"kesa***\",\n"
            "        \"expire\": 1800000000\n"
            "    },\n"
            "    \"mesg\": \"\"\n"
            "}\n");
  // Kept apart from the full text, so that a change to the expected layout still cannot admit a
  // whole credential.
  EXPECT_EQ(out.find("kesa-login-1"), std::string::npos);
  EXPECT_EQ(out.find("access-secret"), std::string::npos);
}

}  // namespace
