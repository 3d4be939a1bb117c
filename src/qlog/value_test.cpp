/*
 * Checks how C++ values turn into log text, comparing the result of each conversion with a literal
 * or with a second route to the same result. Text cleaning, floats and durations run as parameter
 * tables, where one body serves a whole list of inputs; the other conversions are tested value by
 * value. Most checks go through ToPlain, which applies the table at once, while Convert is held
 * against ToPlain for texts and integers and on its own for pointers. The tests share no state, so
 * they can run in any order.
 */
#include "qlog/value.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <ostream>
#include <string>
#include <limits>

namespace {

using qlog::Lines;
using qlog::Plain;
using namespace std::chrono_literals;

// A wrong kind is recorded as a non-fatal failure, since gtest's fatal macros need a function
// returning void. The empty text returned then lets the calling test carry on with its other
// checks.
std::string Text(const Plain& p) {
  if (const auto* s = std::get_if<std::string>(&p)) return *s;
  ADD_FAILURE() << "not a single line";
  return "";
}

// The input is a std::string rather than a char pointer so that it can carry a NUL. The name
// becomes part of the test's name, so it must be unique within the table and free of blanks and
// punctuation.
struct CleanCase {
  const char* name;
  std::string in;
  Lines out;
};
// A case shows as its name, in the test list and in failures.
void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

class CleanLinesTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanLinesTest, Cleans) {
  const auto& tc = GetParam();
  EXPECT_EQ(qlog::CleanLines(tc.in), tc.out);
  // The shortcuts of the logging path agree with the general rule.
  std::string line = "kept:";
  // The text already in the buffer shows both halves of the contract: "abc" gives "kept:abc",
  // whereas "a\r\nb" has two lines, so the call returns false and "kept:" stays alone.
  EXPECT_EQ(qlog::CleanOneLine(tc.in, line), tc.out.size() == 1);
  EXPECT_EQ(line, tc.out.size() == 1 ? "kept:" + tc.out[0] : "kept:");
  // One resulting line is not enough to be clean: "abc \t\r\n\n" yields the single line "abc",
  // which differs from its input. The empty text is clean, because its one line is empty too.
  EXPECT_EQ(qlog::IsClean(tc.in), tc.out.size() == 1 && tc.out[0] == tc.in);
}

// Two details of the literals matter when adding rows. A hex escape takes every hex digit after
// it, so "\x07" is closed before the "c" that follows; and a text with an inner NUL needs its
// length, or it ends at the NUL. The rows also fix the order of steps: a trailing no-break space
// survives as a plain space, and a blank before an inner break is kept because only the end of the
// whole text is trimmed.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanLinesTest,
    testing::Values(
        CleanCase{"Empty", "", {""}},
        CleanCase{"TrailingBlanksGo", "abc \t\r\n\n", {"abc"}},
        CleanCase{"LeadingBlanksStay", "  abc", {"  abc"}},
        CleanCase{"CrLfIsOneBreak", "a\r\nb", {"a", "b"}},
        CleanCase{"LoneCrAndLfBreak", "a\rb\nc", {"a", "b", "c"}},
        CleanCase{"InnerEmptyLineKept", "a\n\nb", {"a", "", "b"}},
        CleanCase{"TabBecomesSpaceNulDropped", std::string("a\tb\0c", 5), {"a bc"}},
        CleanCase{"UnicodeSpacesBecomeSpaces", "a\u00a0b\u3000c\u2028d", {"a b c d"}},
        CleanCase{"TrailingNoBreakSpaceIsNotTrimmed", "a\u00a0", {"a "}},
        CleanCase{"FormatAndControlDropped", "a\u200bb\x07" "c\u00ad", {"abc"}},
        CleanCase{"BadUtf8BytesBecomeReplacement", "a\xff\xfe" "b", {"a\ufffd\ufffdb"}},
        CleanCase{"TruncatedSequenceIsReplacedPerByte", "\xe6\x96", {"\ufffd\ufffd"}},
        CleanCase{"LeadWithoutItsSecondContinuationIsReplacedPerByte", "a\xe6\x96z\xe6z", {"a\ufffd\ufffdz\ufffdz"}},
        CleanCase{"ThreeByteRunesAtTheEdgesStay", "\u0800\u1000\ucfff\ud7a3\uff01", {"\u0800\u1000\ucfff\ud7a3\uff01"}},
        CleanCase{"PrivateUseAndNoncharacterOfThreeBytesDropped", "a\ue000\uffffb", {"ab"}},
        CleanCase{"ChineseAndSymbolsStay", "文件 ✓ €5", {"文件 ✓ €5"}},
        CleanCase{"BeyondTheBasicPlaneStays", "ok \U0001F600 \U00020000", {"ok \U0001F600 \U00020000"}},
        CleanCase{"PrivateUseBeyondTheBasicPlaneDropped", "a\U000F0000b", {"ab"}},
        CleanCase{"CombiningMarkStays", "e\u0301", {"e\u0301"}},
        CleanCase{"GenuineReplacementStays", "a\ufffdb", {"a\ufffdb"}},
        CleanCase{"SurrogateAndOverlongAreReplacedPerByte", "\xed\xa0\x80|\xc0\xaf",
                  {"\ufffd\ufffd\ufffd|\ufffd\ufffd"}},
        CleanCase{"DeleteDropped", "a\x7f" "b", {"ab"}},
        CleanCase{"BreakAfterMultibyteRun", "文件\r\n下载 \t", {"文件", "下载"}},
        CleanCase{"TrailingBlankBeforeBreakStays", "a \nb", {"a ", "b"}}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(Convert, TextOfOneLineIsTextOfSeveralIsLines) {
  EXPECT_EQ(Text(qlog::ToPlain(std::string("one"))), "one");
  EXPECT_EQ(std::get<Lines>(qlog::ToPlain("a\nb\nc")), (Lines{"a", "b", "c"}));
  EXPECT_EQ(Text(qlog::ToPlain(std::string_view("sv"))), "sv");
}

// The typed null pointer takes a different path from nullptr: it matches the text row and is
// caught there by its own check, before it could be read as an empty text.
TEST(Convert, NullsAndErrors) {
  const char* nulltext = nullptr;
  EXPECT_EQ(Text(qlog::ToPlain(nullptr)), "<nil>");
  EXPECT_EQ(Text(qlog::ToPlain(common::Error())), "<nil>");
  EXPECT_EQ(Text(qlog::ToPlain(nulltext)), "<nil>");
  EXPECT_EQ(Text(qlog::ToPlain(common::NewError("disk\tfull"))), "disk full");
  EXPECT_EQ(std::get<Lines>(qlog::ToPlain(common::NewError("a\nb"))), (Lines{"a", "b"}));
  EXPECT_EQ(Text(qlog::ToPlain(std::runtime_error("boom"))), "boom");
}

// The 8-bit integers are character types in C++, so streaming them would print a character; they
// must come out as numbers. Hex width follows the size of the type, two digits a byte: Hex16 has
// two bytes, so 0x1f is padded to "001f".
TEST(Convert, IntegersHexAndBooleans) {
  EXPECT_EQ(Text(qlog::ToPlain(std::int8_t{-5})), "-5");
  EXPECT_EQ(Text(qlog::ToPlain(std::uint8_t{200})), "200");
  EXPECT_EQ(Text(qlog::ToPlain(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Text(qlog::ToPlain(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(Text(qlog::ToPlain(qlog::Hex8{0xf})), "0f");
  EXPECT_EQ(Text(qlog::ToPlain(qlog::Hex16{0x1f})), "001f");
  EXPECT_EQ(Text(qlog::ToPlain(qlog::Hex32{0xABC})), "00000abc");
  EXPECT_EQ(Text(qlog::ToPlain(qlog::Hex64{0xdeadbeef})), "00000000deadbeef");
  EXPECT_EQ(Text(qlog::ToPlain(qlog::Addr{0x1000})), "0000000000001000");
  EXPECT_EQ(Text(qlog::ToPlain(true)), "true");
  EXPECT_EQ(Text(qlog::ToPlain(false)), "false");
}

// Convert makes texts and integers without the table's Plain in between:
// the value must be the table's all the same.
template <class T>
void ExpectTheTablesValue(const T& v, const char* what) {
  // Failures in this helper all point at the same few lines, so the trace tells which value was
  // being converted.
  SCOPED_TRACE(what);
  const qlog::Value got = qlog::Convert(v);
  const Plain want = qlog::ToPlain(v);
  // Value and Plain begin with the same three alternatives in the same order, so equal indexes
  // mean the same kind. The check is fatal because the std::get calls below would throw on a
  // mismatch.
  ASSERT_EQ(got.index(), want.index());
  if (const auto* s = std::get_if<std::string>(&want)) {
    EXPECT_EQ(std::get<std::string>(got), *s);
  } else {
    // Whatever is not a single line is taken to be Lines here; a value that converts to Bytes
    // would make std::get throw, so this helper suits texts and numbers only.
    EXPECT_EQ(std::get<Lines>(got), std::get<Lines>(want));
  }
}

// The values fall on both sides of the shortcut. Clean strings, literals and integers are built
// directly, while char pointers, bool and texts that cleaning changes go through ToPlain, and both
// routes must agree.
TEST(Convert, TextsAndIntegersGiveTheTablesValue) {
  const char array[] = "已设置 rom";
  const char* pointer = "p";
  const char* null = nullptr;
  ExpectTheTablesValue("rom", "literal");
  ExpectTheTablesValue(array, "array");
  ExpectTheTablesValue(pointer, "pointer");
  ExpectTheTablesValue(null, "null pointer");
  ExpectTheTablesValue(std::string("V2.0"), "string");
  ExpectTheTablesValue(std::string_view("a b"), "string_view");
  ExpectTheTablesValue(std::string(), "empty");
  ExpectTheTablesValue(std::string("trailing "), "trailing blank");
  ExpectTheTablesValue(std::string("a\tb"), "tab");
  ExpectTheTablesValue(std::string("a\0b", 3), "NUL");
  ExpectTheTablesValue(std::string("a\nb"), "two lines");
  ExpectTheTablesValue(std::string("\xff"), "bad byte");
  ExpectTheTablesValue('A', "char");
  ExpectTheTablesValue(std::int8_t{-5}, "int8");
  ExpectTheTablesValue(std::uint8_t{200}, "uint8");
  ExpectTheTablesValue(1002, "int");
  ExpectTheTablesValue(std::numeric_limits<std::int64_t>::min(), "int64 min");
  ExpectTheTablesValue(std::numeric_limits<std::uint64_t>::max(), "uint64 max");
  ExpectTheTablesValue(true, "bool");
}

struct FloatCase {
  double in;
  const char* out;
};
// Shown as the expected text, which also names the test.
void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.out; }

// A test name from the expected text: letters and digits kept, the rest
// spelled out or dropped.
template <class Case>
std::string NameOf(const testing::TestParamInfo<Case>& info) {
  // gtest accepts only letters, digits and underscores here, and dropping characters could make
  // two names equal, so the index goes in front: "-2.5" at index 1 becomes "Case1_Minus2_5".
  std::string name;
  for (const char c : std::string(info.param.out)) {
    // The cast is needed because isalnum is undefined for negative values, which the bytes of the
    // "µ" in a duration can be where char is signed.
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    else if (c == '.') name += "_";
    else if (c == '-') name += "Minus";
    else if (c == '+') name += "Plus";
  }
  return "Case" + std::to_string(info.index) + "_" + name;
}

class FormatFloatTest : public testing::TestWithParam<FloatCase> {};

TEST_P(FormatFloatTest, ShortestRoundTrip) { EXPECT_EQ(qlog::FormatFloat(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Table, FormatFloatTest,
    testing::Values(FloatCase{1.0, "1"}, FloatCase{-2.5, "-2.5"}, FloatCase{0.0, "0"},
                    FloatCase{-0.0, "-0"}, FloatCase{0.1, "0.1"}, FloatCase{0.0001, "0.0001"},
                    FloatCase{0.00001, "1e-05"}, FloatCase{0.000123, "0.000123"},
                    FloatCase{123456.0, "123456"}, FloatCase{100000.0, "100000"},
                    FloatCase{1e6, "1e+06"}, FloatCase{1234567.0, "1.234567e+06"},
                    FloatCase{1e100, "1e+100"}, FloatCase{1.5e-300, "1.5e-300"},
                    FloatCase{static_cast<double>(0.1f), "0.10000000149011612"},
                    FloatCase{HUGE_VAL, "+Inf"}, FloatCase{-HUGE_VAL, "-Inf"},
                    FloatCase{std::nan(""), "NaN"}),
    NameOf<FloatCase>);

TEST(Convert, FloatsAndComplexNumbers) {
  EXPECT_EQ(Text(qlog::ToPlain(0.1f)), "0.10000000149011612");  // widened to 64 bits first
  EXPECT_EQ(Text(qlog::ToPlain(std::complex<double>(1, 2))), "(1+2i)");
  EXPECT_EQ(Text(qlog::ToPlain(std::complex<float>(1.5f, -0.5f))), "(1.5-0.5i)");
  // The imaginary part needs a sign between the two numbers, so NaN gains a plus that it lacks on
  // its own, while infinity, already written "+Inf", must not get a second one.
  EXPECT_EQ(Text(qlog::ToPlain(std::complex<double>(0, std::nan("")))), "(0+NaNi)");
  EXPECT_EQ(Text(qlog::ToPlain(std::complex<double>(-1e6, HUGE_VAL))), "(-1e+06+Infi)");
}

struct DurationCase {
  std::chrono::nanoseconds in;
  const char* out;
};
void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.out; }


class FormatDurationTest : public testing::TestWithParam<DurationCase> {};

TEST_P(FormatDurationTest, LargestUnitFirst) {
  EXPECT_EQ(qlog::FormatDuration(GetParam().in.count()), GetParam().out);
}

// Below a second a single unit with a fraction is used; from a minute up the smaller units are
// written even when zero, as in "1m0s". Hours are the largest unit, so 72h does not turn into
// days.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatDurationTest,
    testing::Values(DurationCase{0ns, "0s"}, DurationCase{5ns, "5ns"}, DurationCase{1500ns, "1.5\u00b5s"},
                    DurationCase{1500us, "1.5ms"}, DurationCase{1ms, "1ms"}, DurationCase{1s, "1s"},
                    DurationCase{1min, "1m0s"}, DurationCase{1h, "1h0m0s"},
                    DurationCase{1h + 2min + 3500ms, "1h2m3.5s"}, DurationCase{-90s, "-1m30s"},
                    DurationCase{72h, "72h0m0s"}, DurationCase{1s + 1ns, "1.000000001s"}),
    NameOf<DurationCase>);

// Any ratio or representation is first cast to whole nanoseconds: 0.25 seconds held as a double
// becomes 250000000 and prints as "250ms".
TEST(Convert, DurationsOfAnyRatio) {
  EXPECT_EQ(Text(qlog::ToPlain(std::chrono::minutes(2))), "2m0s");
  EXPECT_EQ(Text(qlog::ToPlain(std::chrono::duration<double>(0.25))), "250ms");
}

TEST(Convert, TimesInTheirOwnZone) {
  using std::chrono::system_clock;
  const auto tp = system_clock::time_point(std::chrono::seconds(1781582400)) + 42900us;  // 2026-06-16 04:00:00.0429 UTC
  EXPECT_EQ(Text(qlog::ToPlain(qlog::Time{tp, 0})), "2026-06-16T04:00:00.0429Z");
  EXPECT_EQ(Text(qlog::ToPlain(qlog::Time{tp, 8 * 3600})), "2026-06-16T12:00:00.0429+08:00");
  // An offset of -19800 seconds moves 04:00 back by five and a half hours, across midnight to
  // 22:30 the day before. Taking the 42900us off again leaves no fraction, so the point disappears
  // as well.
  EXPECT_EQ(Text(qlog::ToPlain(qlog::Time{tp - 42900us, -(5 * 3600 + 1800)})), "2026-06-15T22:30:00-05:30");
}

// 0x00 and 0xff would be dropped or replaced if the bytes were cleaned as text, so their survival
// shows that no cleaning takes place.
TEST(Convert, BytesStayBytes) {
  const qlog::Bytes bytes{0x00, 0xff, 0x41};
  EXPECT_EQ(std::get<qlog::Bytes>(qlog::ToPlain(bytes)), bytes);
  const std::vector<std::byte> raw{std::byte{1}, std::byte{2}};
  EXPECT_EQ(std::get<qlog::Bytes>(qlog::ToPlain(raw)), (qlog::Bytes{1, 2}));
}

enum class Status : int { kDone = 4 };
struct Streams {
  int v;
};
// Being declared in the same namespace as Streams lets argument-dependent lookup find this
// operator from inside ToPlain; without that the value would fall through to its type name.
std::ostream& operator<<(std::ostream& os, const Streams& s) { return os << "streams:" << s.v; }
struct Opaque {
  int v;
};

TEST(Convert, OtherValuesInTheirDefaultTextForm) {
  EXPECT_EQ(Text(qlog::ToPlain(Status::kDone)), "4");
  EXPECT_EQ(Text(qlog::ToPlain(Streams{3})), "streams:3");
  EXPECT_EQ(Text(qlog::ToPlain(Opaque{1})), "<(anonymous namespace)::Opaque>");
}

TEST(Convert, PointersAreFollowedWhenRendered) {
  int n = 5;
  // Only the pointer is copied into the reference, so the variable has to outlive every call of
  // render.
  const qlog::Value v = qlog::Convert(&n);
  n = 6;  // the value at write time counts
  ASSERT_TRUE(std::holds_alternative<qlog::Ref>(v));
  EXPECT_EQ(Text(std::get<qlog::Ref>(v).render()), "6");

  const std::string s = "a\nb";
  EXPECT_EQ(std::get<Lines>(std::get<qlog::Ref>(qlog::Convert(&s)).render()), (Lines{"a", "b"}));

  int* none = nullptr;
  EXPECT_EQ(Text(std::get<qlog::Ref>(qlog::Convert(none)).render()), "<nil>");

  // Opaque has no row of its own in the table, so its pointer renders as an address instead of the
  // type name that the value itself would give. The address changes from run to run, hence only
  // the prefix is compared.
  Opaque o{1};
  const std::string addr = Text(std::get<qlog::Ref>(qlog::Convert(&o)).render());
  EXPECT_EQ(addr.rfind("0x", 0), 0u) << addr;

  int* p = &n;
  const std::string pp = Text(std::get<qlog::Ref>(qlog::Convert(&p)).render());
  EXPECT_EQ(pp.rfind("0x", 0), 0u) << "a reference to a reference is not followed: " << pp;
}

}  // namespace
