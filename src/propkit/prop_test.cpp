/*
 * Checks normalize and Prop against a table of cases and literal JSON texts. A parameterised test
 * runs normalize on one row at a time and feeds each successful result through it again. The plain
 * tests fill the public map m directly, which bypasses normalisation, then compare what Export,
 * MarshalJSON, UnmarshalJSON and Merge return with what they leave in the map. Refused input is
 * checked both ways, because a failing call must store nothing. Each test builds its own Prop, so
 * no state passes between them.
 */
#include "propkit/prop.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using Map = std::map<std::string, std::string>;

// wantKey and wantValue hold for refused rows too: " _a " fails the key rule, yet the key must
// come back trimmed as "_a" while the value stays as given.
struct NormCase {
  const char* name;
  std::string key, value;
  const common::Error& (*err)();  // nullptr: success
  std::string wantKey, wantValue;
};
// A case shows as its name, in the test list and in failures.
void PrintTo(const NormCase& c, std::ostream* os) { *os << c.name; }

class NormalizeTest : public testing::TestWithParam<NormCase> {};

TEST_P(NormalizeTest, Normalizes) {
  const auto& c = GetParam();
  std::string key = c.key, value = c.value;
  const common::Error err = propkit::normalize(key, value);
  if (c.err == nullptr) EXPECT_FALSE(err) << err.message();
  else EXPECT_EQ(err, c.err());
  EXPECT_EQ(key, c.wantKey);
  EXPECT_EQ(value, c.wantValue);
  if (!err) {  // idempotent
    std::string k2 = key, v2 = value;
    EXPECT_FALSE(propkit::normalize(k2, v2));
    EXPECT_EQ(k2, key);
    EXPECT_EQ(v2, value);
  }
}

// KeyOf32 and KeyOf33 stand on either side of the length limit: one letter plus 31 characters
// passes, plus 32 fails. FullWidthComma passes because U+FF0C is another character than the ASCII
// comma. The row names become part of the test names, so they must be unique and free of spaces
// and dashes.
INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeTest,
    testing::Values(
        NormCase{"RunsOfWhiteSpace", "k", "a  b\t c", nullptr, "k", "a b c"},
        NormCase{"OnlyWhiteSpace", "k", " \t\u3000\n", nullptr, "k", ""},
        NormCase{"UnicodeSpaces", "k", "\u00a0x\u2003\u2003y\u0085", nullptr, "k", "x y"},
        NormCase{"KeyTrimmed", " romVer\t", "1.0", nullptr, "romVer", "1.0"},
        NormCase{"KeyOf32", std::string("a") + std::string(31, 'b'), "v", nullptr, std::string("a") + std::string(31, 'b'), "v"},
        NormCase{"KeyOf33", std::string("a") + std::string(32, 'b'), "v", &propkit::ErrKeyFormat,
                 std::string("a") + std::string(32, 'b'), "v"},
        NormCase{"KeyWithDigitFirst", "1a", "v", &propkit::ErrKeyFormat, "1a", "v"},
        NormCase{"KeyWithUnderscoreFirst", " _a ", "v", &propkit::ErrKeyFormat, "_a", "v"},
        NormCase{"KeyWithDash", "a-b", "v", &propkit::ErrKeyFormat, "a-b", "v"},
        NormCase{"KeyWithInnerLineBreak", "a\nb", "v", &propkit::ErrKeyFormat, "a\nb", "v"},
        NormCase{"EmptyKey", "  ", "v", &propkit::ErrKeyFormat, "", "v"},
        NormCase{"Comma", "k", "1,2", &propkit::ErrKeyComma, "k", "1,2"},
        NormCase{"FullWidthComma", "k", "1\uff0c2", nullptr, "k", "1\uff0c2"},
        NormCase{"BadBytesBecomeReplacement", "k", "a\xff", nullptr, "k", "a\ufffd"},
        NormCase{"Chinese", "name", " 一号 基站 ", nullptr, "name", "一号 基站"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(Prop, ExportDropsEmptyValuesAndLeavesTheMap) {
  propkit::Prop p;
  p.m = {{" a ", " 1 "}, {"b", "  "}};
  const auto [out, err] = p.Export();
  ASSERT_FALSE(err);
  EXPECT_EQ(out.m, (Map{{"a", "1"}}));
  EXPECT_EQ(p.m, (Map{{" a ", " 1 "}, {"b", "  "}}));
  // One value with a comma makes the whole Export fail, even though " a " would still normalise.
  p.m["c"] = "x,y";
  EXPECT_EQ(p.Export().second, propkit::ErrKeyComma());
}

TEST(Prop, MarshalIsCompactSortedWithoutEmpties) {
  propkit::Prop p;
  // Upper-case "Z" comes out before "a" because keys sort by byte (0x5A before 0x61), and "c"
  // vanishes for its empty value.
  p.m = {{"b", "2"}, {"a", "1"}, {"c", ""}, {"Z", "<&>\"\\"}};
  const auto [text, err] = p.MarshalJSON();
  ASSERT_FALSE(err);
  EXPECT_EQ(text, R"({"Z":"\u003c\u0026\u003e\"\\","a":"1","b":"2"})");
  EXPECT_EQ(propkit::Prop{}.MarshalJSON().first, "{}");
}

TEST(Prop, UnmarshalAddsNormalisedEntries) {
  propkit::Prop p;
  p.m = {{"keep", "k"}, {"a", "old"}};
  // A null member is stored as an empty text rather than skipped, and "keep", which the JSON does
  // not mention, survives.
  ASSERT_FALSE(p.UnmarshalJSON(R"({"a":" new  one ","n":null})"));
  EXPECT_EQ(p.m, (Map{{"keep", "k"}, {"a", "new one"}, {"n", ""}}));
  ASSERT_FALSE(p.UnmarshalJSON("{}"));
  ASSERT_FALSE(p.UnmarshalJSON("null"));
  EXPECT_EQ(p.m.size(), 3u);
}

TEST(Prop, UnmarshalRefusesWholeTexts) {
  // Some texts mix a good member with a bad one: in the one with "a":true, the valid "b" must not
  // reach the map either.
  for (const char* text : {"", "   ", R"({"a":1})", R"({"a":true,"b":"x"})", R"({"a":["x"]})", R"({"a":{}})",
                           R"(["a"])", R"({"a":"x"} extra)", R"({"1a":"x"})", R"({"a":"1,2"})", "{"}) {
    propkit::Prop p;
    p.m = {{"keep", "k"}};
    EXPECT_TRUE(p.UnmarshalJSON(text)) << text;
    EXPECT_EQ(p.m, (Map{{"keep", "k"}})) << text;
  }
}

TEST(Prop, UnmarshalRefusesNestingDeeperThan512) {
  // 512 levels read (a member of the wrong kind); 513 stop the reader.
  const std::string deepest = "{\"a\":" + std::string(511, '[') + std::string(511, ']') + "}";
  // The object is a level of its own, so 511 brackets make 512 levels and 512 brackets make 513.
  const std::string deeper = "{\"a\":" + std::string(512, '[') + std::string(512, ']') + "}";
  propkit::Prop p;
  EXPECT_EQ(p.UnmarshalJSON(deepest).message(), "json: cannot unmarshal array into the text value of \"a\"");
  EXPECT_EQ(p.UnmarshalJSON(deeper).message(), "json: nesting deeper than 512 levels");
  // The brackets are never closed, so the depth limit has to stop the reader before it meets the
  // missing end.
  EXPECT_EQ(p.UnmarshalJSON(std::string(200000, '[')).message(), "json: nesting deeper than 512 levels");
  EXPECT_TRUE(p.m.empty());
}

TEST(Prop, UnmarshalReadsBadBytesAsReplacement) {
  propkit::Prop p;
  ASSERT_FALSE(p.UnmarshalJSON("{\"a\":\"x\xff\"}"));
  EXPECT_EQ(p.m.at("a"), "x\ufffd");
}

TEST(Prop, MergeReportsChanges) {
  propkit::Prop p;
  p.m = {{"appVer", "1.0"}, {"romVer", "2.0"}};
  // " 2.0 " normalises to the stored "2.0", so Merge compares normalised values and reports no
  // change.
  EXPECT_EQ(p.Merge({{"appVer", "1.0"}, {"romVer", " 2.0 "}}), std::make_pair(false, common::Error()));
  // An empty value replaces the old one and counts as a change; the key stays in the map and only
  // the JSON form leaves it out.
  EXPECT_EQ(p.Merge({{"appVer", ""}}), std::make_pair(true, common::Error()));
  EXPECT_EQ(p.m.at("appVer"), "");
  EXPECT_EQ(p.MarshalJSON().first, R"({"romVer":"2.0"})");
}

TEST(Prop, MergeWithOneBadEntryStoresNothing) {
  propkit::Prop p;
  p.m = {{"a", "1"}};
  // "a" sorts before "b" and is valid by itself, so this fails if Merge stores entries while it is
  // still checking them.
  const auto [changed, err] = p.Merge({{"a", "2"}, {"b", "x,y"}});
  EXPECT_FALSE(changed);
  EXPECT_EQ(err, propkit::ErrKeyComma());
  EXPECT_EQ(p.m, (Map{{"a", "1"}}));
}

}  // namespace
