/*
 * Pins down the exact text of a log item and what happens when its sink fails. Most tests build an
 * item at a fixed instant through the Render helper and compare the whole text, so a change of
 * spacing, order or line feeds in the layout shows up here. The others keep the item, to alter a
 * referenced value before writing, to compare Flush with AppendTo, or to count the writes a
 * failing sink receives.
 */
#include "qlog/item.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-06-16 04:00:00.0429 UTC
const system_clock::time_point kWhen = system_clock::time_point(std::chrono::seconds(1781582400)) + 42900us;

std::string Render(qlog::Time when, std::string mesg, qlog::Attrs attrs = {}) {
  qlog::LogItem item(when, std::move(mesg), std::move(attrs));
  return item.Render();
}

TEST(Flush, HeadCarriesMillisecondsAndZone) {
  // The 42.9 milliseconds are cut to 042, not rounded.
  EXPECT_EQ(Render({kWhen, 0}, "hi"), "- 20260616_040000.042Z: hi\n");
  EXPECT_EQ(Render({kWhen, 8 * 3600}, "hi"), "- 20260616_120000.042+0800: hi\n");
  // The offset is -12600 seconds: 04:00 moves back to 00:30, and 210 minutes give the zone 03 and
  // 30. All three calls share one second, so the cached head must also be rebuilt when only the
  // offset changes.
  EXPECT_EQ(Render({kWhen, -(3 * 3600 + 1800)}, "hi"), "- 20260616_003000.042-0330: hi\n");
}

TEST(Flush, EmptyMessageEndsTheHeadLine) { EXPECT_EQ(Render({kWhen, 0}, ""), "- 20260616_040000.042Z: \n"); }

TEST(Flush, MessageOfSeveralLinesIsABlock) {
  // The carriage return is dropped, and the closing line feed adds no empty line.
  EXPECT_EQ(Render({kWhen, 0}, "one\ntwo\r\nthree\n"),
            "- 20260616_040000.042Z: |\n"
            "  one\n"
            "  two\n"
            "  three\n");
}

// Byte order puts '!' before capitals, capitals before '_', and '_' before small letters. By name
// alone "callstack" would come between "_u" and "lines".
TEST(Flush, AttributesInByteOrderCallStackLast) {
  qlog::Attrs attrs;
  attrs["callstack"] = qlog::Lines{"(a.cpp:1) f()", "(b.cpp:2) main"};
  attrs["zeta"] = std::string("z");
  attrs["Alpha"] = std::string("A");
  attrs["lines"] = qlog::Lines{"x", "y", "z"};
  attrs["_u"] = std::string("u");
  // An unconverted value has no text to write, so its line ends after the name.
  attrs["!BADKEY"] = qlog::Unconverted{"int"};
  EXPECT_EQ(Render({kWhen, 0}, "m", std::move(attrs)),
            "- 20260616_040000.042Z: m\n"
            "  !BADKEY: \n"
            "  Alpha: A\n"
            "  _u: u\n"
            "  lines: |\n"
            "    x\n"
            "    y\n"
            "    z\n"
            "  zeta: z\n"
            "  callstack:\n"
            "  - (a.cpp:1) f()\n"
            "  - (b.cpp:2) main\n");
}

TEST(Flush, EmptyCallStackIsLeftOut) {
  EXPECT_EQ(Render({kWhen, 0}, "m", {{"callstack", qlog::Lines{}}}), "- 20260616_040000.042Z: m\n");
}

TEST(Flush, CallStackThatIsNoListEndsTheItemAfterItsMessage) {
  // "a" sorts before "callstack" but is lost as well, because the layout checks the stack before
  // it writes any attribute.
  EXPECT_EQ(Render({kWhen, 0}, "m", {{"a", std::string("1")}, {"callstack", std::string("oops")}}),
            "- 20260616_040000.042Z: m\n");
}

TEST(Flush, BytesAreAHexDump) {
  const std::string text = "0123456789abcdef0123";
  // Twenty bytes make a row of 16 and a row of 4, the second at offset 0x10. Empty bytes still
  // give one empty line, which shows as the bare indent.
  EXPECT_EQ(Render({kWhen, 0}, "m", {{"b", qlog::Bytes(text.begin(), text.end())}, {"e", qlog::Bytes{}}}),
            "- 20260616_040000.042Z: m\n"
            "  b: |\n"
            "    00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "    00000010  30 31 32 33                                       |0123|\n"
            "  e: |\n"
            "    \n");
}

TEST(HexDump, MatchesHexdumpC) {
  EXPECT_EQ(qlog::HexDump(qlog::Bytes{'h', 'e', 'l', 'l', 'o', '\n'}),
            qlog::Lines{"00000000  68 65 6c 6c 6f 0a                                 |hello.|"});
  // Only 0x20 to 0x7e appear as themselves, so 0x7f and 0x80 become dots while the blank stays.
  // The ninth byte follows the wider gap.
  EXPECT_EQ(qlog::HexDump(qlog::Bytes{0, 0x7f, 0x80, 'a', ' ', 0xff, 1, 2, 3}),
            qlog::Lines{"00000000  00 7f 80 61 20 ff 01 02  03                       |...a ....|"});
}

TEST(Flush, ReferenceIsRenderedAtWriteTime) {
  int n = 1;
  const std::string text = "p\nq";
  qlog::LogItem item({kWhen, 0}, "m", {{"n", qlog::Convert(&n)}, {"t", qlog::Convert(&text)}});
  // Changed after the item was made: the output must show 2, so n has to outlive the item.
  n = 2;
  EXPECT_EQ(item.Render(),
            "- 20260616_040000.042Z: m\n"
            "  n: 2\n"
            "  t: |\n"
            "    p\n"
            "    q\n");
  // A null pointer and a Ref without a render function are written alike.
  int* none = nullptr;
  EXPECT_EQ(Render({kWhen, 0}, "m", {{"p", qlog::Convert(none)}, {"r", qlog::Ref{}}}),
            "- 20260616_040000.042Z: m\n"
            "  p: <nil>\n"
            "  r: <nil>\n");
}

// The handler renders with AppendTo, a sink gets Flush: both give the
// same text, and AppendTo keeps what the text held.
TEST(Flush, AppendToAddsWhatFlushWrites) {
  const int n = 7;
  struct Case {
    const char* name;
    std::string mesg;
    qlog::Attrs attrs;
  };
  Case cases[] = {
      {"plain", "m", {}},
      {"unclean message", "a\tb \x07", {}},
      {"several lines", "one\ntwo", {{"a", std::string("1")}}},
      {"every kind", "m",
       {{"s", std::string("x")}, {"l", qlog::Lines{"p", "q"}}, {"b", qlog::Bytes{1, 2}}, {"r", qlog::Convert(&n)},
        {"u", qlog::Unconverted{"int"}}, {"callstack", qlog::Lines{"(a.cpp:1) f()"}}}},
      {"call stack that is no list", "m", {{"callstack", std::string("oops")}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    qlog::LogItem item({kWhen, 8 * 3600}, c.mesg, std::move(c.attrs));
    qlog::StringSink sink;
    ASSERT_FALSE(item.Flush(sink));
    // Text already present shows that AppendTo adds to it and does not overwrite.
    std::string text = "kept";
    item.AppendTo(text);
    EXPECT_EQ(text, "kept" + sink.text);
    EXPECT_EQ(item.Render(), sink.text);
  }
}

// A sink that fails from its n-th write on.
class FailingSink : public qlog::Sink {
 public:
  explicit FailingSink(int ok) : ok_(ok) {}
  common::Error Write(std::string_view bytes) override {
    ++calls;
    // With ok 3, the first three writes pass and the fourth finds the count at 0; all later ones
    // fail too.
    if (ok_-- <= 0) return err;
    text.append(bytes);
    return nullptr;
  }
  const common::Error err = common::NewError("disk full");
  std::string text;
  int calls = 0;

 private:
  int ok_;
};

TEST(Flush, StopsAtTheFirstFailedWriteAndReturnsIt) {
  qlog::LogItem item({kWhen, 0}, "m", {{"a", std::string("1")}, {"b", std::string("2")}});
  FailingSink sink(3);
  const common::Error err = item.Flush(sink);
  EXPECT_EQ(err, sink.err);
  // The fourth write is the indent before "a". The count includes the failed call, so 4 proves
  // that nothing was tried after it.
  EXPECT_EQ(sink.calls, 4);
  EXPECT_EQ(sink.text, "- 20260616_040000.042Z: m\n");  // head, message, line feed
}

TEST(Flush, ReturnsNoneWhenAllWritesSucceed) {
  qlog::LogItem item({kWhen, 0}, "m", {});
  // The limit lies far above the three writes this item needs.
  FailingSink sink(100);
  EXPECT_FALSE(item.Flush(sink));
}

}  // namespace
