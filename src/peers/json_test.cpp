// Outside JSON: the raw skipper and the document reader, their bounds.
#include "peers/json_fold.h"
#include "peers/json_raw.h"

#include "support/raised.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr auto npos = std::string_view::npos;

std::string Nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(SkipJsonValue, FindsTheEndOfWellFormedValuesOnly) {
  struct Case {
    std::string text;
    std::size_t end;
  };
  for (const Case& c : {Case{"  5 rest", 3}, Case{R"("a\"b",)", 6}, Case{"true]", 4}, Case{"[1, [2, {}], {\"a\": [null]}] x", 27},
                        Case{R"({"a":1,"b":{"c":[]}})", 20}, Case{"[]", 2}, Case{" { } ", 4}, Case{"-0.5e+3,", 7},
                        Case{"[1,]", npos}, Case{"{\"a\" 1}", npos}, Case{"{1:2}", npos}, Case{"[1 2]", npos},
                        Case{"[", npos}, Case{"", npos}, Case{"nul", npos}, Case{"{\"a\":1", npos}}) {
    EXPECT_EQ(agent::SkipJsonValue(c.text, 0), c.end) << c.text;
  }
}

TEST(SkipJsonValue, NestingIsBoundedAndNeverRecursesPerLevel) {
  EXPECT_EQ(agent::SkipJsonValue(Nested(512), 0), 1024u);
  EXPECT_EQ(agent::SkipJsonValue(Nested(513), 0), npos);
  // Deep enough to overflow any stack a call per level would use.
  EXPECT_EQ(agent::SkipJsonValue(std::string(200000, '['), 0), npos);
  EXPECT_EQ(agent::SkipJsonValue(std::string(200000, '[') + std::string(200000, ']'), 0), npos);
}

TEST(ParseFirst, RefusesNestingDeeperThan512) {
  EXPECT_EQ(agent::ParseFirst(Nested(512)).size(), 1u);
  EXPECT_EQ(testsupport::Raised([] { agent::ParseFirst(Nested(513)); }).message(), "json: nesting deeper than 512 levels");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(testsupport::Raised([&] { agent::ParseFirst(objects); }).message(), "json: nesting deeper than 512 levels")
      << "the bound is met before the text's end";
  // Only the first value counts: what follows it is not read.
  EXPECT_EQ(agent::ParseFirst("{} " + Nested(1000)).size(), 0u);
}

TEST(ParseFirst, ItsErrorQuotesAtMost1KiBOfTheText) {
  const std::string err = testsupport::Raised([] { agent::ParseFirst("\"" + std::string(5000, 'x')); }).message();
  EXPECT_LT(err.size(), 1200u) << err;
  EXPECT_NE(err.find("…[cut, "), std::string::npos) << err;
}

}  // namespace
