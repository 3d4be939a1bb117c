/*
 * Checks how a failed assertion travels as an exception to a capture point, and what then reaches
 * the caller's error slot and the log. The CatchTest cases run a body under Catch, then inspect
 * the slot and the items held by the capturing handler, often down to the frames of the
 * "callstack" attribute. The stack cases compare exact source lines and function names, so their
 * helpers must stay out of line and keep their distance from the line constants. The last cases
 * look at stderr and at a real log file instead.
 */
#include "qlog/failure.h"

#include "support/capture_handler.h"
#include "qlog/rotate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using qlog_testing::Capture;

// Turns a raised Failure into the error it carries, so that a test can compare it. None means f
// returned normally; an exception of another type passes through and fails the test.
common::Error Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const qlog::Failure& failure) {
    return failure.error();
  }
  return nullptr;
}

TEST(Assert, GoodOutcomesReturn) {
  EXPECT_NO_THROW(qlog::Assert(common::Error()));
  EXPECT_NO_THROW(qlog::Assert(true));
  EXPECT_NO_THROW(qlog::Assert(true, "%d", 1));
}

TEST(Assert, FalseRaisesItsMessage) {
  EXPECT_EQ(Raised([] { qlog::Assert(false); }).message(), "assertion failed");
  // A message without arguments is taken literally: as a printf format, the "% s" in it would be
  // read as a conversion with no argument to match.
  EXPECT_EQ(Raised([] { qlog::Assert(false, "100% sure"); }).message(), "100% sure");
  EXPECT_EQ(Raised([] { qlog::Assert(false, "task %d: %s", 7, "bad"); }).message(), "task 7: bad");
}

TEST(Assert, ErrorIsRaisedItselfAndExtraTextIsUnused) {
  const common::Error err = common::NewError("no row");
  EXPECT_EQ(Raised([&] { qlog::Assert(err); }), err);
  // The extra text must neither replace the error nor be wrapped around it.
  EXPECT_EQ(Raised([&] { qlog::Assert(err, "ignored %d", 1); }), err);
}

class CatchTest : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so Capture() is called again before each body. The
  // tests count on starting with no captured items.
  qlog_testing::CaptureHandler& captured = Capture();
};

TEST_F(CatchTest, SlotKeepsAnErrorReturnedNormallyUnlogged) {
  const common::Error mine = common::NewError("returned");
  common::Error err;
  // The body's return value goes into the slot. Only a raised failure is logged, so the item list
  // stays empty.
  qlog::Catch(&err, [&] { return mine; });
  EXPECT_EQ(err, mine);
  EXPECT_TRUE(captured.items().empty());
}

TEST_F(CatchTest, SlotReceivesTheRaisedErrorItselfAndLogsItOnce) {
  const common::Error known = common::NewError("sql: no rows");
  // The slot starts with a different error, to show that the raised one overwrites it.
  common::Error err = common::NewError("about to return this");
  int progress = 0;
  qlog::Catch(&err, [&] {
    progress = 1;
    qlog::Assert(known);
    progress = 2;
  }, "teskid", 9);
  EXPECT_EQ(err, known);
  EXPECT_EQ(progress, 1);  // what was assigned before the failure stays
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].mesg, "sql: no rows");
  // The pairs passed to Catch become attributes of the logged item, next to the stack.
  EXPECT_TRUE(items[0].attrs.contains("teskid"));
  EXPECT_TRUE(items[0].attrs.contains("callstack"));
}

TEST_F(CatchTest, NoHandlerLogsAndReturnsNormally) {
  bool after = false;
  // With no slot to receive the error, the log is the only place where this failure shows up.
  qlog::Catch(nullptr, [] { qlog::Raise(std::string("plain text")); });
  after = true;
  EXPECT_TRUE(after);
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].mesg, "plain text");
}

TEST_F(CatchTest, MessageIsNotFilled) {
  // The logger's Fill would put the value of x into a template like this and remove x from the
  // attributes. Here the braces must survive and x must stay an attribute.
  qlog::Catch(nullptr, [] { qlog::Assert(false, "bad {{x}}"); }, "x", "filled?");
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].mesg, "bad {{x}}");
  EXPECT_TRUE(items[0].attrs.contains("x"));
}

TEST_F(CatchTest, MapperReturningNoneSilencesTheFailure) {
  common::Error seen;
  // The mapper decides what is logged: it is handed the failure's error, and returning none leaves
  // the log empty.
  qlog::Catch([&](common::Error e) {
    seen = e;
    return common::Error();
  }, [] { qlog::Assert(false, "quiet"); });
  EXPECT_EQ(seen.message(), "quiet");
  EXPECT_TRUE(captured.items().empty());
}

// Kept out of line so that it has a stack frame of its own, which the test below looks for by
// name.
__attribute__((noinline)) void MapperCapturer(int* calls) {
  qlog::Catch([&](common::Error e) {
    ++*calls;
    // The body does not fail, so the mapper is handed no error, yet the one it returns is logged.
    EXPECT_FALSE(e);
    return common::NewError("mapped");
  }, [] {});
}

TEST_F(CatchTest, MapperIsCalledWithoutFailureAndItsErrorIsLogged) {
  int calls = 0;
  MapperCapturer(&calls);
  EXPECT_EQ(calls, 1);
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].mesg, "mapped");
  // std::get throws if the attribute is not a list of lines, which fails the test too.
  const auto& frames = std::get<qlog::Lines>(items[0].attrs.at("callstack"));
  ASSERT_FALSE(frames.empty());
  // Nothing was raised here, so the stack has to begin at the function that called Catch.
  EXPECT_NE(frames[0].find("MapperCapturer"), std::string::npos) << frames[0];
}

TEST_F(CatchTest, ForeignExceptionIsConverted) {
  common::Error err;
  qlog::Catch(&err, [] { throw std::runtime_error("library said no"); });
  EXPECT_EQ(err.message(), "library said no");
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  const auto& frames = std::get<qlog::Lines>(items[0].attrs.at("callstack"));
  ASSERT_FALSE(frames.empty());
  // gtest puts the test's name into the class that holds the body, so the frame of the throwing
  // code carries it.
  EXPECT_NE(frames[0].find("ForeignExceptionIsConverted"), std::string::npos) << frames[0];
}

TEST_F(CatchTest, FailureBeforeTheCapturePointPassesItBy) {
  common::Error err;
  // The assertion fails before Catch is entered, so no capture point is active: the slot stays
  // empty and nothing is logged.
  EXPECT_THROW(
      {
        qlog::Assert(false, "too early");
        qlog::Catch(&err, [] {});
      },
      qlog::Failure);
  EXPECT_FALSE(err);
  EXPECT_TRUE(captured.items().empty());
}

// Clean-up declared inside the body runs before the capture point and may
// raise: the capture point sees that failure.
TEST_F(CatchTest, CleanupRaisingInsideTheBodyIsSeen) {
  struct Completion {
    // Destructors are noexcept by default, and a failure raised in one would then end the process
    // through std::terminate.
    ~Completion() noexcept(false) {
      // Raises only when no other exception is unwinding the stack, since a second one leaving the
      // destructor would terminate.
      if (std::uncaught_exceptions() == 0) qlog::Assert(false, "commit failed");
    }
  };
  common::Error err;
  qlog::Catch(&err, [] { Completion c; });
  EXPECT_EQ(err.message(), "commit failed");
}

// The stack of a failure raised several calls deep.
const int kAssertLine = __LINE__ + 2;
// kAssertLine is the line of the Assert below, two down from the constant. A line added between
// them breaks the expected first frame.
__attribute__((noinline)) void Innermost(int depth) {
  qlog::Assert(depth < 0, "depth %d", depth);
}
// Called with 1, it passes on 2, hence the message "depth 2".
__attribute__((noinline)) void Middle(int depth) { Innermost(depth + 1); }
__attribute__((noinline)) common::Error Capturer() {
  common::Error err;
  qlog::Catch(&err, [] { Middle(1); });
  return err;
}

TEST_F(CatchTest, StackListsTheRaisingFunctionFirstAndNoLibraryFrames) {
  EXPECT_EQ(Capturer().message(), "depth 2");
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  const auto& frames = std::get<qlog::Lines>(items[0].attrs.at("callstack"));
  ASSERT_GE(frames.size(), 4u);
  // The function is named without its parameter list.
  EXPECT_EQ(frames[0], "(" __FILE__ ":" + std::to_string(kAssertLine) + ") (anonymous namespace)::Innermost");
  EXPECT_NE(frames[1].find("Middle"), std::string::npos) << frames[1];
  // Index of the first frame that mentions fn, or -1. A missing "Capturer" thus fails the
  // comparison with "Middle", which sits at index 1.
  auto at = [&](const char* fn) {
    for (std::size_t i = 0; i < frames.size(); ++i)
      if (frames[i].find(fn) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  EXPECT_GT(at("Capturer"), at("Middle"));
  EXPECT_GT(at("StackListsTheRaisingFunctionFirst"), at("Capturer"));
  for (const auto& f : frames) {
    EXPECT_EQ(f.find("qlog::"), std::string::npos) << f;
    // The dot matters: it matches the library's failure.h and failure.cpp but not this test's own
    // failure_test.cpp, whose frames must be there.
    EXPECT_EQ(f.find("/src/qlog/failure."), std::string::npos) << f;
  }
  // Written last, after every attribute.
  EXPECT_NE(items[0].text.find("\n  callstack:\n  - (" __FILE__ ":"), std::string::npos) << items[0].text;
}

// A function inlined into its caller is not a frame of its own: the frame
// names the caller, at the line of the inlined call (as the caller's
// source reads), even in an optimised build where most calls are inlined.
[[gnu::always_inline]] inline void InlinedCheck(int n) { qlog::Assert(n < 0, "inlined %d", n); }
// Three lines down is the call of InlinedCheck, and that line, not the one of the Assert inside
// it, is what the frame must show.
const int kInlinedCallLine = __LINE__ + 3;
__attribute__((noinline)) common::Error CallsInlined() {
  common::Error err;
  qlog::Catch(&err, [] { InlinedCheck(3); });
  return err;
}

TEST_F(CatchTest, InlinedCallIsShownAtItsCallSiteInTheCaller) {
  EXPECT_EQ(CallsInlined().message(), "inlined 3");
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  const auto& frames = std::get<qlog::Lines>(items[0].attrs.at("callstack"));
  ASSERT_GE(frames.size(), 2u);
  // rfind from position 0 matches at the start only, so the frame must begin with this file and
  // line.
  EXPECT_EQ(frames[0].rfind("(" __FILE__ ":" + std::to_string(kInlinedCallLine) + ") ", 0), 0u) << frames[0];
  EXPECT_NE(frames[0].find("CallsInlined"), std::string::npos) << frames[0];
  EXPECT_EQ(frames[0].find("InlinedCheck"), std::string::npos) << frames[0];
}

TEST(OnErr, NoneWritesNothing) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qlog::onErr(nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Out of line, so that the first reported frame can be checked for its name.
__attribute__((noinline)) bool ReportFromHere() { return qlog::onErr(common::NewError("open /x: denied")); }

TEST(OnErr, ErrorIsReportedWithIndentedFrames) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ReportFromHere());
  const std::string out = testing::internal::GetCapturedStderr();
  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "ERROR: qlog: open /x: denied");
  std::getline(lines, line);
  // Frames follow the error line, each indented by three spaces.
  EXPECT_EQ(line.find("   (" __FILE__ ":"), 0u) << out;
  EXPECT_NE(line.find("ReportFromHere"), std::string::npos) << out;
  while (std::getline(lines, line)) EXPECT_EQ(line.rfind("   (", 0), 0u) << line;
}

TEST(CatchToFile, BasenamePairSendsTheFailureToItsOwnFile) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "catch_basename";
  // Removes what an earlier run left, as an old file could satisfy or upset the checks below.
  std::filesystem::remove_all(dir);
  auto made = qlog::RotatedHandler(dir.string(), 1 << 20, 3);
  ASSERT_FALSE(made.second) << made.second.message();
  auto& captured = Capture();
  captured.Reset(made.first);
  // The "basename" pair names the file and is not written as an attribute, while "id" is.
  qlog::Catch(nullptr, [] { qlog::Assert(false, "station 5 silent"); }, "basename", "query_version", "id", 5);
  captured.Reset();
  std::ifstream in(dir / "query_version");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The search starts after the head's time, which differs from run to run.
  EXPECT_NE(text.find(": station 5 silent\n  id: 5\n  callstack:\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("basename"), std::string::npos);
  // The item must go to its own file alone, without a "log" file being created beside it.
  EXPECT_FALSE(std::filesystem::exists(dir / "log"));
}

}  // namespace
