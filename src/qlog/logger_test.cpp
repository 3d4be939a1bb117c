/*
 * Logs through real logger calls and checks the item that reaches the capturing handler: its
 * message, the attributes no placeholder took, and the rendered text. The debug switch and the
 * library clock belong to the whole process, so a test that changes one must have it put back
 * before the next test. A table at the end runs each template through the logger, Fill and
 * FillByReplacing and wants the same message and leftovers from all three.
 */
#include "qlog/logger.h"

#include "support/capture_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>

namespace {

using qlog_testing::Capture;

class LoggerTest : public testing::Test {
 protected:
  void TearDown() override { qlog::Debug(false); }
  qlog_testing::CaptureHandler& captured = Capture();
};

// Gives a marker instead of throwing when the name is absent or the value is of another kind, such
// as Unconverted.
std::string Str(const qlog::Attrs& attrs, const std::string& name) {
  const auto it = attrs.find(name);
  if (it == attrs.end()) return "<missing>";
  const auto* s = std::get_if<std::string>(&it->second);
  return s ? *s : "<not text>";
}

TEST_F(LoggerTest, PlaceholderIsFilledAndConsumed) {
  const auto log = qlog::NewLogger();
  log("文件{{fn}}下载完成", "fn", "a.bin");
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].mesg, "文件a.bin下载完成");
  EXPECT_TRUE(items[0].attrs.empty());
}

TEST_F(LoggerTest, UnfilledPlaceholderStaysAndUnusedPairIsAnAttribute) {
  // Blanks count as part of the name: "{{ host }}" is not filled by "host", so that pair stays an
  // attribute, as does "code", whose 5 is held as the text "5".
  qlog::NewLogger()("get {{what}} from {{ host }}", "host", "orlin", "code", 5);
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].mesg, "get {{what}} from {{ host }}");
  EXPECT_EQ(Str(items[0].attrs, "host"), "orlin");
  EXPECT_EQ(Str(items[0].attrs, "code"), "5");
}

TEST_F(LoggerTest, SamePlaceholderTwiceAndValueOfSeveralLines) {
  const auto log = qlog::NewLogger();
  log("{{a}}-{{a}}", "a", "x");
  log("got {{v}}", "v", "line1\nline2");
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].mesg, "x-x");
  EXPECT_EQ(items[1].mesg, "got line1\nline2");
  EXPECT_NE(items[1].text.find(": |\n  got line1\n  line2\n"), std::string::npos) << items[1].text;
}

TEST_F(LoggerTest, BytesFillAsHexOtherKindsStayButAreConsumed) {
  int n = 3;
  // A pointer has no text to fill in, so {{p}} stays in the message, yet its pair is used up and
  // leaves no attribute.
  qlog::NewLogger()("b={{b}} p={{p}}", "b", qlog::Bytes{0xde, 0xad}, "p", &n);
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].mesg, "b=dead p={{p}}");
  EXPECT_TRUE(items[0].attrs.empty());
}

TEST_F(LoggerTest, NonTextNameStoresBadKeyAndStops) {
  // The walk takes "a" and 1, then finds 42 where a name is due: it stores that one entry and
  // never looks at "b", "c" and 2, hence two attributes.
  qlog::NewLogger()("m", "a", 1, 42, "b", "c", 2);
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].attrs.size(), 2u);
  EXPECT_EQ(Str(items[0].attrs, "a"), "1");
  ASSERT_TRUE(items[0].attrs.contains("!BADKEY"));
  EXPECT_TRUE(std::holds_alternative<qlog::Unconverted>(items[0].attrs.at("!BADKEY")));
  EXPECT_NE(items[0].text.find("  !BADKEY: \n"), std::string::npos);
}

TEST_F(LoggerTest, OddArgumentIsIgnoredAndLaterPairWins) {
  qlog::NewLogger()("m", "a", 1, "a", 2, "dangling");
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].attrs.size(), 1u);
  EXPECT_EQ(Str(items[0].attrs, "a"), "2");
}

TEST_F(LoggerTest, PresetsAreOverriddenOrConsumedForOneCallOnly) {
  const auto log = qlog::NewLogger("site", "s1", "who", "sweep");
  log("m1", "site", "s2");
  // Filling {{who}} uses up the preset for this item only; the logger's own presets stay whole, as
  // the third item shows.
  log("by {{who}}");
  log("m3");
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(Str(items[0].attrs, "site"), "s2");
  EXPECT_EQ(items[1].mesg, "by sweep");
  EXPECT_FALSE(items[1].attrs.contains("who"));
  EXPECT_EQ(Str(items[2].attrs, "site"), "s1");
  EXPECT_EQ(Str(items[2].attrs, "who"), "sweep");
}

TEST_F(LoggerTest, NullAndControlCharacters) {
  // The length 5 is needed because a plain literal would end at the zero byte and lose the "c". In
  // the text the tab becomes a blank and the zero byte is dropped: "a bc".
  qlog::NewLogger()("m", "n", nullptr, "t", std::string("a\tb\0c", 5));
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(items[0].text.find("  n: <nil>\n  t: a bc\n"), std::string::npos) << items[0].text;
}

// A value whose text form throws while being converted.
struct Throws {};
std::ostream& operator<<(std::ostream& os, const Throws&) {
  throw std::runtime_error("no text");
  return os;
}

TEST_F(LoggerTest, DebuggerIsSilentUntilSwitchedOn) {
  const auto debug = qlog::NewDebugger();
  // Off: not even the conversion runs, so a throwing value is harmless.
  debug("hidden {{x}}", "x", Throws{});
  EXPECT_TRUE(captured.items().empty());
  // The switch is read at each call, so a debugger made while it was off starts to log.
  qlog::Debug(true);
  debug("shown");
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].mesg, "shown");
}

TEST_F(LoggerTest, AFailingConversionNeverReachesTheCaller) {
  // The call operator is noexcept, so an exception leaving it would end the process; its own catch
  // stops it first. Gather converts before LogPairs runs, so no item is made.
  EXPECT_NO_THROW(qlog::NewLogger()("m", "x", Throws{}));
  EXPECT_TRUE(captured.items().empty());
}

TEST_F(LoggerTest, ItemTimeComesFromTheLibraryClock) {
  common::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1781582400)));
  qlog::SetClock(&clock);
  qlog::NewLogger()("m");
  // Put back before the first ASSERT, which may leave the function while the library still points
  // at this local clock.
  qlog::SetClock(nullptr);
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  const qlog::Time local = qlog::Time::Local(clock.now());
  qlog::LogItem expected(local, "m", {});
  EXPECT_EQ(items[0].text, expected.Render());
}

// The logger vouches for a message it built from clean pieces, and the
// item is then written without cleaning it again: whatever the template
// and values, the text must be what cleaning the message gives.
TEST_F(LoggerTest, AMessageIsWrittenCleanedWhateverItsPieces) {
  common::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1781582400)));
  qlog::SetClock(&clock);
  // Restores the real clock on every way out, a failed ASSERT in the loop included. Declared after
  // clock, it is destroyed first, so the library is not left with a pointer to a dead clock.
  struct Restore {
    ~Restore() { qlog::SetClock(nullptr); }
  } restore;
  struct Case {
    const char* name;
    std::string tmpl;
    std::string a;
    std::string line;  // the message's line as written
  };
  const Case cases[] = {
      {"clean pieces", "设备[ {{a}} ]", "1", "设备[ 1 ]"},
      {"blank before an empty value at the end", "设备 {{a}}", "", "设备"},
      {"blank closing the template", "设备 {{a}} ", "1", "设备 1"},
      {"tab in the template", "a\t{{a}}", "1", "a 1"},
      {"control character in the template", "\x07x{{a}}", "1", "x1"},
      {"bad byte in the template", "\xff{{a}}", "1", "\ufffd1"},
      {"value cleaned on conversion", "[{{a}}]", "x\ty\x07", "[x y]"},
      {"placeholder left unfilled", "{{zz}} {{a}}", "1", "{{zz}} 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one test, so the items of the case before must go or the count would not be
    // 1.
    captured.Reset();
    qlog::NewLogger()(c.tmpl, "a", c.a);
    const auto items = captured.items();
    ASSERT_EQ(items.size(), 1u);
    qlog::LogItem expected(qlog::Time::Local(clock.now()), items[0].mesg, items[0].attrs);  // checked when written
    EXPECT_EQ(items[0].text, expected.Render());
    // The spelled-out line catches both renderings being off in the same way; the line break after
    // it also catches a blank left at the end.
    EXPECT_NE(items[0].text.find(": " + c.line + "\n"), std::string::npos) << items[0].text;
  }
}

// The logger fills placeholders in one pass where it can; wherever a value
// or the template around it could make a new placeholder it must give what
// replacing name after name gives.
struct FillCase {
  const char* name;
  std::string tmpl;
  // The name "xb" lets a value complete a placeholder: in "{{{{a}}b}} {{xb}}" the value "x" for a
  // gives "{{xb}} {{xb}}", and "y" for xb then gives "y y".
  std::string a, b, c;  // the values of the pairs named "a", "b" and "xb"
  std::string mesg;     // what the message must read
};
// A case shows as its name, in the test list and in failures.
void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

std::map<std::string, std::string> Texts(const qlog::Attrs& attrs) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : attrs) out[name] = Str(attrs, name);
  return out;
}

class FillTable : public LoggerTest, public testing::WithParamInterface<FillCase> {};

TEST_P(FillTable, OnePassAgreesWithReplacingNameAfterName) {
  const auto& tc = GetParam();
  const auto log = qlog::NewLogger("p", "preset");
  log(tc.tmpl, "a", tc.a, "b", tc.b, "xb", tc.c);
  const auto items = captured.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].mesg, tc.mesg);

  qlog::Attrs attrs = qlog::Parse(log.presets(), "a", tc.a, "b", tc.b, "xb", tc.c);
  // Both fill functions remove the pairs they use, so the second needs a copy taken before the
  // first runs.
  qlog::Attrs viaFill = attrs;
  EXPECT_EQ(qlog::detail::FillByReplacing(tc.tmpl, attrs), tc.mesg);
  EXPECT_EQ(qlog::detail::Fill(tc.tmpl, viaFill), tc.mesg);
  EXPECT_EQ(Texts(items[0].attrs), Texts(attrs));  // the same pairs are left as attributes
  EXPECT_EQ(Texts(viaFill), Texts(attrs));
}

// The cases' names become test names, so they must be unique and free of blanks and punctuation.
// In ValueWithBraceHalves, "{" for a leaves "{{{b}}}} {{xb}}"; "{x" for b then makes "{{x}}",
// which no pair names, so it stays and only {{xb}} becomes "w".
INSTANTIATE_TEST_SUITE_P(
    Cases, FillTable,
    testing::Values(
        FillCase{"Plain", "设备[ {{a}} ]的 [ {{b}} ]", "1", "rom", "", "设备[ 1 ]的 [ rom ]"},
        FillCase{"NoPlaceholder", "nothing to fill", "1", "2", "3", "nothing to fill"},
        FillCase{"PresetIsFilledToo", "{{p}}/{{a}}", "1", "", "", "preset/1"},
        FillCase{"Repeated", "{{a}}{{a}}-{{b}}", "x", "y", "", "xx-y"},
        FillCase{"WordCharactersAround", "v{{a}}_{{b}}z", "2", "3", "", "v2_3z"},
        FillCase{"ValueBringsAPlaceholder", "{{a}} {{b}}", "{{b}}", "y", "", "y y"},
        FillCase{"ValueBringsAnUnknownPlaceholder", "{{a}}!", "{{q}}", "", "", "{{q}}!"},
        FillCase{"ValueJoinsTheTemplateIntoAPlaceholder", "{{{{a}}b}} {{xb}}", "x", "", "y", "y y"},
        FillCase{"EmptyValueJoinsTheTemplate", "{{{{a}}xb}} {{xb}}", "", "", "z", "z z"},
        FillCase{"BraceOnOneSideOnly", "{{{a}}}", "x", "", "", "{x}"},
        FillCase{"ValueWithBraceHalves", "{{a}}{{b}}}} {{xb}}", "{", "{x", "w", "{{x}} w"},
        FillCase{"UnknownNameStays", "{{a}} {{zz}} {{ b }}", "1", "2", "", "1 {{zz}} {{ b }}"},
        FillCase{"ManyPlaceholders", "{{a}}{{b}}{{a}}{{b}}{{a}}{{b}}{{a}}{{b}}{{a}}{{b}}", "1", "2", "", "1212121212"}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
