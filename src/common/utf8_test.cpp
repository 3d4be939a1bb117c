/*
 * Pins down how malformed UTF-8 is split into replacements, and what the trimming, quoting,
 * cutting and comparing functions do at their edges. The inputs are mostly raw byte strings,
 * chosen so that each one reaches a different branch of the decoder or of a range check.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

std::u32string Runes(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) out += common::DecodeRune(s, i);
  return out;
}

TEST(DecodeRune, ValidSequences) {
  // One character each of one, two, three and four bytes.
  EXPECT_EQ(Runes("a\u00e9\u6587\U0001F600"), (std::u32string{U'a', 0xE9, 0x6587, 0x1F600}));
}

TEST(DecodeRune, EachBadByteIsOneReplacement) {
  const char32_t R = common::kReplacement;
  EXPECT_EQ(Runes("\xff"), (std::u32string{R}));
  // E6 asks for two more bytes and finds one, so it is replaced alone; 96 cannot start a sequence
  // and is replaced in its turn.
  EXPECT_EQ(Runes("\xe6\x96"), (std::u32string{R, R}));               // truncated
  // The literal is split because a hex escape would otherwise take the "A" as a further digit.
  EXPECT_EQ(Runes("\xe6\x96" "A"), (std::u32string{R, R, U'A'}));     // broken in the middle
  // The bits add up to 0, below the 0x800 that a three-byte form must reach.
  EXPECT_EQ(Runes("\xe0\x80\x80"), (std::u32string{R, R, R}));        // overlong
  // Decodes to 0xD800, the first surrogate.
  EXPECT_EQ(Runes("\xed\xa0\x80"), (std::u32string{R, R, R}));        // surrogate
  // Decodes to 0x110000, one past the last code point.
  EXPECT_EQ(Runes("\xf4\x90\x80\x80"), (std::u32string{R, R, R, R}));  // beyond U+10FFFF
}

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(common::TrimSpace(" \t\u3000a b\u00a0\n"), "a b");
  EXPECT_EQ(common::TrimSpace("\u2028\u0085"), "");
  // The bad byte reads as U+FFFD, which is not white space, so it stays, and stays as the raw
  // byte: trimming repairs nothing.
  EXPECT_EQ(common::TrimSpace("\xff "), "\xff");
}

TEST(JsonQuote, EscapesLikeThePeersEncoders) {
  EXPECT_EQ(common::JsonQuote("a\"b\\c\n\t\x01<>&\u2028文"), "\"a\\\"b\\\\c\\n\\t\\u0001\\u003c\\u003e\\u0026\\u2028文\"");
  EXPECT_EQ(common::JsonQuote("\xff"), "\"\ufffd\"");
}

TEST(ValidUtf8, ReplacesOnlyBadBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff文", "a\ufffd文"},
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"文件 \U0001F600 \ufffd", "文件 \U0001F600 \ufffd"},   // valid, a genuine U+FFFD included
      {"\xe6\x96", "\ufffd\ufffd"},                        // cut short: each byte
      {"ok\xc0\xaf" "end", "ok\ufffd\ufffdend"},            // overlong
      {"\xed\xa0\x80x", "\ufffd\ufffd\ufffdx"},             // a surrogate
      {"x\x80", "x\ufffd"},                                  // a stray continuation byte at the end
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(common::ValidUtf8(in), out) << in;
}

TEST(CutForLog, CutsAtACharacterBoundaryAndSaysSo) {
  // A text exactly as long as the limit comes back whole and unmarked.
  EXPECT_EQ(common::CutForLog("short", 5), "short");
  EXPECT_EQ(common::CutForLog("abcdef", 4), "abcd…[cut, 6 bytes in all]");
  // "é" is two bytes: a limit inside it cuts before it.
  EXPECT_EQ(common::CutForLog("ab\xc3\xa9" "cd", 3), "ab…[cut, 6 bytes in all]");
  // Uses the default limit of 1024; the mark is added on top of it.
  EXPECT_EQ(common::CutForLog(std::string(5000, 'x')).size(), 1024 + std::string("…[cut, 5000 bytes in all]").size());
}

}  // namespace

namespace {

TEST(EqualFold, AsciiLettersOnlyMatchWithoutCase) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // '[' and '{', '@' and '`', and the second bytes 84 and A4 all lie 32 apart like letter cases,
  // yet are not ASCII letters.
  for (const Case c : {Case{"Content-Range", "content-range", true}, Case{"ETAG", "ETag", true},
                       Case{"ETag", "ETags", false}, Case{"[", "{", false}, Case{"@", "`", false},
                       Case{"\xc3\x84", "\xc3\xa4", false}, Case{"", "", true}})
    EXPECT_EQ(common::EqualFold(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(TrimBlanks, SpacesTabsAndLineEndsOnly) {
  EXPECT_EQ(common::TrimBlanks(" \t\"v1\" \r\n"), "\"v1\"");
  EXPECT_EQ(common::TrimBlanks("a b"), "a b");
  // Vertical tab and form feed are white space to TrimSpace but not here, so they also shield the
  // spaces behind them.
  EXPECT_EQ(common::TrimBlanks("\v x \f"), "\v x \f");
  EXPECT_EQ(common::TrimBlanks(" \r\n"), "");
}

}  // namespace
