// Outside JSON: the raw skipper and the document reader, their bounds, and
// the record rules read from a document or from raw text.
#include "peers/json_fold.h"
#include "peers/json_raw.h"

#include "qlog/failure.h"
#include "support/raised.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr auto npos = std::string_view::npos;

// Balanced arrays, one inside the other, with the innermost empty: Nested(2) is "[[]]". The text
// is twice as long as the level count, hence the end at 1024 for 512 levels.
std::string Nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(SkipJsonValue, FindsTheEndOfWellFormedValuesOnly) {
  struct Case {
    std::string text;
    std::size_t end;
  };
  // The expected end is the position just after the value, with leading space counted and trailing
  // text left alone: "  5 rest" gives 3. The npos cases each break one rule, among them a trailing
  // comma, a missing colon, a name that is not a string and a text that ends early.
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
  // With the closers present the text is balanced, so depth is the one reason left to refuse it.
  EXPECT_EQ(agent::SkipJsonValue(std::string(200000, '[') + std::string(200000, ']'), 0), npos);
}

TEST(ParseFirst, RefusesNestingDeeperThan512) {
  // The size is 1 because the outermost array holds one element, the next array.
  EXPECT_EQ(agent::ParseFirst(Nested(512)).size(), 1u);
  EXPECT_EQ(testsupport::Raised([] { agent::ParseFirst(Nested(513)); }).message(), "json: nesting deeper than 512 levels");
  // These objects are never closed. A reader that went on to the end would report a syntax error,
  // so the depth message shows that it stopped at level 513.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(testsupport::Raised([&] { agent::ParseFirst(objects); }).message(), "json: nesting deeper than 512 levels")
      << "the bound is met before the text's end";
  // Only the first value counts: what follows it is not read.
  EXPECT_EQ(agent::ParseFirst("{} " + Nested(1000)).size(), 0u);
}

TEST(ParseFirst, ItsErrorQuotesAtMost1KiBOfTheText) {
  // The string has no closing quote, so the reader's error quotes all of what it read until
  // CutForLog shortens it. The limit of 1200 leaves room beyond 1 KiB for the mark that tells of
  // the cut.
  const std::string err = testsupport::Raised([] { agent::ParseFirst("\"" + std::string(5000, 'x')); }).message();
  EXPECT_LT(err.size(), 1200u) << err;
  EXPECT_NE(err.find("…[cut, "), std::string::npos) << err;
}

TEST(ParseFirst, LeavesOutTheNamedMembersOfTheTopObjectButStillReadsThem) {
  const auto isData = [](const std::string& name) { return name == "data"; };
  // The name filter is asked at depth 1 only, so the "data" inside "x" stays, while the nested
  // arrays and object under the top "data" vanish whole.
  EXPECT_EQ(agent::ParseFirst(R"({"code":1,"data":[[{"a":[1]}],2],"mesg":"m","x":{"data":3}})", isData).dump(),
            R"({"code":1,"mesg":"m","x":{"data":3}})")
      << "only members of the top object are left out";
  // A scalar is over in one event, so skipping must end with it; otherwise "code" would be lost as
  // well.
  EXPECT_EQ(agent::ParseFirst(R"({"data":5,"code":2})", isData).dump(), R"({"code":2})");
  // Here depth 1 is the array and the key is met at depth 2, so the filter is not asked.
  EXPECT_EQ(agent::ParseFirst(R"([{"data":5}])", isData).dump(), R"([{"data":5}])");
  // The object adds a level to the 512 inside it. Depth is counted for left-out values too, so the
  // total of 513 is refused.
  EXPECT_EQ(testsupport::Raised([&] { agent::ParseFirst("{\"data\":" + Nested(512) + "}", isData); }).message(),
            "json: nesting deeper than 512 levels");
  // The fault lies inside the value to be left out, which shows that skipped text is still parsed.
  const std::string cut = testsupport::Raised([&] { agent::ParseFirst(R"({"data":[1,}, "code":1})", isData); }).message();
  EXPECT_NE(cut.find("syntax error"), std::string::npos) << cut;
}

// A record read with the document rules and with the raw ones, from the
// same text: the outcome as "name|n|list" or the error.
struct Record {
  std::string name;
  std::int64_t n = 0;
  std::vector<std::string> list;
  // Each element is followed by a comma, so an empty one remains visible: "x", "" and "z" show as
  // "x,,z,".
  std::string Show() const {
    std::string out = name + "|" + std::to_string(n) + "|";
    for (const auto& e : list) out += e + ",";
    return out;
  }
};

// Turns a raised qlog::Failure into text, so that results and errors compare as plain strings.
// Other exceptions pass through and fail the test.
template <class F>
std::string Outcome(F&& read) {
  try {
    return read().Show();
  } catch (const qlog::Failure& f) {
    return "error: " + f.error().message();
  }
}

std::string ReadDocument(const std::string& text) {
  return Outcome([&] {
    Record r;
    agent::ReadObject(agent::ParseFirst(text),
                      {{"name", [&](const agent::Json& v) { agent::ReadString(v, r.name, "name"); }},
                       {"n", [&](const agent::Json& v) { agent::ReadInt(v, r.n, "n"); }},
                       {"list", [&](const agent::Json& v) {
                          // Names differing in case reach this reader once each, so without
                          // clearing, a later "LIST" would add to "list" instead of replacing it.
                          // A null member never gets here and leaves the list as it was.
                          r.list.clear();
                          // The element is added before it is read, so a null leaves an empty
                          // string in its place.
                          agent::ReadList(v, [&](const agent::Json& e) { agent::ReadString(e, r.list.emplace_back(), "list"); }, "list");
                        }}},
                      "rec");
    return r;
  });
}

// Uses the same fields as ReadDocument, but each scalar's raw text is parsed on its own and the
// list is cut into elements without parsing it whole.
std::string ReadRaw(const std::string& text) {
  auto doc = [](std::string_view raw) { return agent::ParseFirst(std::string(raw)); };
  return Outcome([&] {
    Record r;
    agent::ReadRawObject(text,
                         {{"name", [&](std::string_view v) { agent::ReadString(doc(v), r.name, "name"); }},
                          {"n", [&](std::string_view v) { agent::ReadInt(doc(v), r.n, "n"); }},
                          {"list", [&](std::string_view v) {
                             r.list.clear();
                             agent::ReadRawList(v, [&](std::string_view e) { agent::ReadString(doc(e), r.list.emplace_back(), "list"); }, "list");
                           }}},
                         "rec");
    return r;
  });
}

TEST(ReadRawObject, FollowsTheDocumentRules) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Each text goes through both readers and must give the same outcome. In the case with "name",
  // "NAME" and "name" again, the last value "c" moves to the first place, then "NAME" is read
  // after it, so "b" wins. Where two members are wrong, the first in the text is reported.
  // 18446744073709551615 fails because it exceeds the largest signed 64-bit value, and 1.0 because
  // it is read as a float.
  for (const Case& c : {
           Case{R"({"name":"a","n":7,"list":["x","y"]})", "a|7|x,y,"},
           Case{R"(  { "list" : [ "x" , "y" ] , "other" : [{"name":"no"}] }  )", "|0|x,y,"},
           Case{R"({"NAME":"a","Name":"b"})", "b|0|"},  // later members win
           Case{R"({"name":"a","n":1,"name":"c"})", "c|1|"},
           Case{R"({"name":"a","NAME":"b","name":"c"})", "b|0|"},  // a repeat keeps its first place
           Case{R"({"n\u0061me":"e","nAmE":null})", "e|0|"},         // null leaves the field
           Case{R"({"list":["x",null,"z"],"LIST":null})", "|0|x,,z,"},
           Case{R"({"list":[],"list":["q"]})", "|0|q,"},
           Case{"null", "|0|"},
           Case{"[1]", "error: json: cannot unmarshal array into field rec of type object"},
           Case{R"({"n":"5","name":5})", "error: json: cannot unmarshal string into field n of type int"},
           Case{R"({"n":1.0})", "error: json: cannot unmarshal number into field n of type int"},
           Case{R"({"n":18446744073709551615})", "error: json: cannot unmarshal number into field n of type int"},
           Case{R"({"list":{"a":1}})", "error: json: cannot unmarshal object into field list of type list"},
           Case{R"({"list":["a",true]})", "error: json: cannot unmarshal bool into field list of type string"},
       }) {
    EXPECT_EQ(ReadDocument(c.text), c.want) << c.text;
    EXPECT_EQ(ReadRaw(c.text), c.want) << c.text;
  }
  // Commas inside the nested array and inside the string "5,6" do not count as separators, which
  // leaves four elements.
  EXPECT_EQ(agent::RawListSize(R"( [ 1, [2, 3], {"a": [4]}, "5,6" ] )"), 4u);
  EXPECT_EQ(agent::RawListSize("[]"), 0u);
  EXPECT_EQ(agent::RawListSize(R"({"a":1})"), 0u);
}

}  // namespace
