/*
 * Tests catalogue building, typed reading, the failure hook and encoding through the public
 * interface of Trait. Short YAML texts written in the tests probe the rules and valuers, while the
 * built-in kNetaDeviceSpec serves the tests of reading, hook and encoding. In each of them init
 * comes first and the properties are filled in afterwards, because building a trait clears its
 * map. Faults are compared by the error in Ref, since the outer message is the same for every bad
 * catalogue. The hook is shared by the whole process, so the test that installs one also removes
 * it.
 */
#include "propkit/trait.h"

#include "propkit/traits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

namespace {

// Returns a marker text when the error is of another kind, so a wrong error shows up as a failed
// comparison instead of a null access.
std::string RefText(const common::Error& err) {
  const auto* te = err.as<propkit::TraitError>();
  if (te == nullptr) return "<not a TraitError>";
  const auto* ref = std::get_if<common::Error>(&te->Ref);
  return ref ? ref->message() : "<no error in Ref>";
}

// ref is a piece of the detailed message in Ref, not of the error's own message.
struct InitCase {
  const char* name;
  const char* text;
  const char* ref;  // nullptr: success
};
// A case shows as its name, in the test list and in failures.
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class TraitInitTest : public testing::TestWithParam<InitCase> {};

// Src must hand back the catalogue text unchanged, so that an observer can see which text was
// refused.
TEST_P(TraitInitTest, ChecksTheCatalogue) {
  propkit::Trait t;
  const common::Error err = t.init(GetParam().text);
  if (GetParam().ref == nullptr) {
    EXPECT_FALSE(err) << RefText(err);
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid trait definition");
  const auto* te = err.as<propkit::TraitError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Err, propkit::ErrInvalidTrait());
  EXPECT_EQ(std::get<std::string>(te->Src), GetParam().text);
  EXPECT_NE(RefText(err).find(GetParam().ref), std::string::npos) << RefText(err);
}

// In DuplicateKeyBeforeKeyRule the first "1a" is not yet a duplicate, so it fails the key rule and
// the second row is never reached. KeyRuleNotTrimmed shows that catalogue keys, unlike property
// keys, are not trimmed. NotYaml only looks for the library's name, which yaml-cpp puts in its
// messages, and so does not depend on the wording of the parse error.
INSTANTIATE_TEST_SUITE_P(
    Table, TraitInitTest,
    testing::Values(
        InitCase{"Good", "- help: h\n- key: a\n  type: int64\n  getter: a_b\n  setter: true\n", nullptr},
        InitCase{"TwoHelpRows", "- help: first\n- help: second\n", "trait help already defined"},
        InitCase{"FirstHelpEmpty", "- help: \"\"\n- help: second\n", nullptr},
        InitCase{"DuplicateKeyBeforeKeyRule", "- key: 1a\n- key: 1a\n", "key must match '^[A-Za-z]\\w{0,31}$' (1a)"},
        InitCase{"DuplicateKey", "- key: a\n- key: a\n", "key 'a' already defined"},
        InitCase{"KeyRuleNotTrimmed", "- key: \" a\"\n", "key must match '^[A-Za-z]\\w{0,31}$' ( a)"},
        InitCase{"BadType", "- key: a\n  type: text\n", "invalid property type 'text'"},
        InitCase{"GetterTooShort", "- key: a\n  getter: a\n", "getter must match '^[a-z][a-z0-9_]{0,30}[a-z0-9]$' (a)"},
        InitCase{"GetterEndsInUnderscore", "- key: a\n  getter: rom_\n", "(rom_)"},
        InitCase{"GetterUpperCase", "- key: a\n  getter: Rom\n", "(Rom)"},
        InitCase{"NotYaml", "- key: [\n", "yaml-cpp"},
        InitCase{"NotAList", "key: a\n", "not a list"},
        InitCase{"EmptyText", "", nullptr}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(TraitInit, TheDuplicateTestComesFirst) {
  // The second row is both a duplicate and of a bad type: the duplicate
  // is what is reported.
  propkit::Trait t;
  const auto err = t.init("- key: ab\n- key: ab\n  type: nope\n");
  EXPECT_EQ(RefText(err), "key 'ab' already defined");
}

TEST(TraitInit, RowsBeforeTheFaultStayAndASecondInitDoesNothing) {
  propkit::Trait t;
  ASSERT_TRUE(t.init("- help: h\n- key: a\n  getter: aa\n- key: b\n  type: bad\n"));
  ASSERT_NE(t.getters(), nullptr);
  // Only "a" is in the table: the row with the bad type stopped the building before "b" was
  // entered.
  EXPECT_EQ(t.getters()->size(), 1u);
  EXPECT_EQ(t.help(), "h");
  EXPECT_FALSE(t.init(propkit::kNetaDeviceSpec));  // already built: success, nothing changes
  EXPECT_EQ(t.getters()->size(), 1u);
}

// Here, unlike after a faulty row, no table exists, so the second init really builds.
TEST(TraitInit, UnreadableTextLeavesTheTraitUnbuilt) {
  propkit::Trait t;
  ASSERT_TRUE(t.init("- [\n"));
  EXPECT_EQ(t.getters(), nullptr);
  EXPECT_FALSE(t.init("- key: a\n"));
  EXPECT_EQ(t.getters()->size(), 1u);
}

// For a refused text, want is the zero value of the type, which value returns along with the
// error.
struct ValueCase {
  const char* type;
  const char* text;
  propkit::TypedValue want;
  bool ok;
};

TEST(Valuers, AcceptedAndRefusedTexts) {
  // The int64 rows cover the prefixes ("010" is octal, so 8), the places of underscores and both
  // ends of the range. In the float64 rows "0x1.8P1" is 1.5 times 2, so 3, and "1e-400" underflows
  // to an accepted 0 while "1e400" overflows and is refused. The bool rows list all twelve
  // accepted spellings; "tRUE" shows that other mixtures of case are not folded.
  const std::vector<ValueCase> cases{
      {"int64", "42", std::int64_t{42}, true},     {"int64", "-42", std::int64_t{-42}, true},
      {"int64", "+7", std::int64_t{7}, true},      {"int64", "0x10", std::int64_t{16}, true},
      {"int64", "0X1f", std::int64_t{31}, true},   {"int64", "010", std::int64_t{8}, true},
      {"int64", "0o17", std::int64_t{15}, true},   {"int64", "0b101", std::int64_t{5}, true},
      {"int64", "1_000", std::int64_t{1000}, true}, {"int64", "0x_ff", std::int64_t{255}, true},
      {"int64", "0", std::int64_t{0}, true},
      {"int64", "9223372036854775807", std::int64_t{INT64_MAX}, true},
      {"int64", "-9223372036854775808", std::int64_t{INT64_MIN}, true},
      {"int64", "9223372036854775808", std::int64_t{0}, false},
      {"int64", "", std::int64_t{0}, false},       {"int64", "_1", std::int64_t{0}, false},
      {"int64", "1__0", std::int64_t{0}, false},   {"int64", "1_", std::int64_t{0}, false},
      {"int64", "08", std::int64_t{0}, false},     {"int64", "0x", std::int64_t{0}, false},
      {"int64", " 1", std::int64_t{0}, false},     {"int64", "1.0", std::int64_t{0}, false},
      {"float64", "1.5", 1.5, true},               {"float64", "-2e3", -2000.0, true},
      {"float64", ".5", 0.5, true},                {"float64", "5.", 5.0, true},
      {"float64", "0x1p-2", 0.25, true},           {"float64", "0x1.8P1", 3.0, true},
      {"float64", "+Inf", HUGE_VAL, true},         {"float64", "-infinity", -HUGE_VAL, true},
      {"float64", "1e-400", 0.0, true},            {"float64", "1e400", 0.0, false},
      {"float64", "0x1", 0.0, false},              {"float64", "abc", 0.0, false},
      {"float64", "", 0.0, false},                 {"float64", "1.2.3", 0.0, false},
      {"float64", "infinit", 0.0, false},          {"float64", "1e", 0.0, false},
      {"bool", "1", true, true},   {"bool", "t", true, true},     {"bool", "T", true, true},
      {"bool", "TRUE", true, true}, {"bool", "true", true, true}, {"bool", "True", true, true},
      {"bool", "0", false, true},  {"bool", "f", false, true},    {"bool", "F", false, true},
      {"bool", "FALSE", false, true}, {"bool", "false", false, true}, {"bool", "False", false, true},
      {"bool", "yes", false, false}, {"bool", "tRUE", false, false}, {"bool", "", false, false},
  };
  for (const auto& c : cases) {
    // A new trait is needed for each row, because a second init on a built one would keep the old
    // type.
    propkit::Trait t;
    ASSERT_FALSE(t.init(std::string("- key: k\n  type: ") + c.type + "\n  getter: kk\n"));
    t.props().m["k"] = c.text;
    const auto [v, err] = t.value("k");
    EXPECT_EQ(v, c.want) << c.type << " " << c.text;
    if (c.ok) {
      EXPECT_FALSE(err) << c.type << " " << c.text << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.type << " " << c.text;
      // The message quotes the stored text as it is, so an empty one shows as "()".
      EXPECT_EQ(err.message(), std::string("value of 'k' (") + c.text + ") is not " + c.type);
    }
  }
  // NaN is unequal to itself, so it cannot go through the EXPECT_EQ of the table.
  propkit::Trait t;
  ASSERT_FALSE(t.init("- key: k\n  type: float64\n  getter: kk\n"));
  t.props().m["k"] = "NaN";
  EXPECT_TRUE(std::isnan(std::get<double>(t.value("k").first)));
}

// value answers null without an error for all three keys, stored or not, so a caller cannot tell
// from it whether a property exists.
TEST(TraitValue, UndefinedOrGetterlessKeysReadAsNull) {
  propkit::NetaDeviceTrait t;
  ASSERT_FALSE(t.init(propkit::kNetaDeviceSpec));
  t.props().m = {{"altitude", "12.5"}, {"ip", "1.2.3.4"}};
  for (const char* key : {"altitude", "ip", "nothing"}) {
    const auto [v, err] = t.value(key);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(v)) << key;
    EXPECT_FALSE(err) << key;
  }
}

TEST(TraitValue, InstallTimeIsAnInteger) {
  propkit::NetaDeviceTrait t;
  ASSERT_FALSE(t.init(propkit::kNetaDeviceSpec));
  // Nothing is stored yet, so the valuer gets an empty text. That is no integer: the result is 0
  // together with an error, not null.
  auto [missing, err] = t.value("install_tx");
  EXPECT_EQ(missing, propkit::TypedValue(std::int64_t{0}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "value of 'install_tx' () is not int64");
  t.props().m["install_tx"] = "42";
  EXPECT_EQ(t.value("install_tx"), std::make_pair(propkit::TypedValue(std::int64_t{42}), common::Error()));
}

TEST(TraitHook, SeesMismatchesAndCleanups) {
  std::vector<std::string> seen;
  // The lambda holds a reference to the local vector seen, so the hook must be removed before the
  // test returns.
  propkit::SetTraitErrorHook([&](const propkit::TraitError& e) {
    std::string line = e.message();
    if (const auto* keys = std::get_if<std::vector<std::string>>(&e.Ref))
      for (const auto& k : *keys) line += " " + k;
    if (const auto* src = std::get_if<std::string>(&e.Src)) line += " " + *src;
    seen.push_back(line);
  });
  propkit::NetaDeviceTrait t;
  ASSERT_FALSE(t.init(propkit::kNetaDeviceSpec));
  // "parent" is defined but its text does not fit its type; "ip" is not defined. Encode drops only
  // "ip", because cleanup looks at keys and not at values.
  t.props().m = {{"parent", "x"}, {"ip", "1"}};
  (void)t.value("parent");
  (void)t.Encode();
  propkit::SetTraitErrorHook(nullptr);
  // The mismatch line is the bare message, as its Ref holds an error and its Src is null. The
  // cleanup line adds the dropped key and the JSON from before the removal, in which "ip" still
  // appears.
  EXPECT_EQ(seen, (std::vector<std::string>{"trait property type mismatch",
                                            "undefined trait property ip {\"ip\":\"1\",\"parent\":\"x\"}"}));
}

TEST(TraitEncode, DropsUndefinedKeysFromTextAndTrait) {
  propkit::NetaDeviceTrait t;
  ASSERT_FALSE(t.init(propkit::kNetaDeviceSpec));
  // The properties are loaded after init; in the other order init would have emptied the map.
  ASSERT_FALSE(t.props().UnmarshalJSON(R"({"type":"station","parent":"0","romVer":"1.2","foo":"x","ip":"1.2.3.4"})"));
  const auto [text, err] = t.Encode();
  ASSERT_FALSE(err);
  EXPECT_EQ(text, R"({"parent":"0","romVer":"1.2","type":"station"})");
  // Encode changes the trait itself and not just the text, so later reads no longer see the
  // dropped keys.
  EXPECT_FALSE(t.props().m.contains("foo"));
  EXPECT_FALSE(t.props().m.contains("ip"));
}

}  // namespace
