// With no handler installed items go to standard error. This program never
// installs a handler.
#include "qlog/failure.h"
#include "qlog/logger.h"

#include <gtest/gtest.h>

namespace {

// Only the rotating handler gives basename a meaning; here it is printed like other attributes.
// The id is used up by its placeholder and not listed again.
TEST(StandardError, ItemCarryingBasenameShowsItAsAnAttribute) {
  testing::internal::CaptureStderr();
  qlog::NewLogger("basename", "query_version")("查询{{id}}", "id", 7);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.starts_with("- ")) << out;
  EXPECT_TRUE(out.ends_with(": 查询7\n  basename: query_version\n")) << out;
}

TEST(StandardError, CaughtFailureIsWrittenWithItsStack) {
  testing::internal::CaptureStderr();
  qlog::Catch(nullptr, [] { qlog::Assert(false, "broken %s", "pipe"); });
  const std::string out = testing::internal::GetCapturedStderr();
  // The stack is printed as an attribute named callstack, its frames as list entries below it.
  EXPECT_NE(out.find(": broken pipe\n  callstack:\n  - ("), std::string::npos) << out;
}

TEST(StandardError, SetupWithAFailureLeavesItemsOnStandardError) {
  class Never : public qlog::Handler {
   public:
    void Emit(qlog::LogItem&) noexcept override { ADD_FAILURE() << "must not be installed"; }
  };
  // Both a usable handler and a failure are passed: the failure decides, and the handler is not
  // installed. Otherwise the item below would reach Never::Emit and fail the test.
  qlog::Setup(std::make_shared<Never>(), common::NewError("mkdir: denied"));
  testing::internal::CaptureStderr();
  qlog::NewLogger()("still here");
  EXPECT_TRUE(testing::internal::GetCapturedStderr().ends_with(": still here\n"));
}

}  // namespace
