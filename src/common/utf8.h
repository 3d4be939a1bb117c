// UTF-8 decoding, the Unicode white-space set, JSON string quoting as the
// peers and stored records expect it, and the bounds put on outside text
// (JSON nesting, what of a reply reaches the log).
//
// Thread-safe (pure functions). Nothing here throws except on memory
// exhaustion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

inline constexpr char32_t kReplacement = 0xFFFD;

// The code point at s[i], advancing i past it. A byte that does not start
// a valid sequence is read as U+FFFD and i advances by one.
inline char32_t DecodeRune(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return char32_t{0xFFFD};
  }
  if (i + static_cast<std::size_t>(need) >= s.size()) {
    ++i;
    return char32_t{0xFFFD};
  }
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return char32_t{0xFFFD};
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return char32_t{0xFFFD};
  }
  i += static_cast<std::size_t>(need) + 1;
  return c;
}

void AppendRune(std::string& out, char32_t c);

// Unicode White_Space: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t c);

// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// a and b alike but for the case of ASCII letters (an HTTP field's name, a
// JSON member matched without case).
bool EqualFold(std::string_view a, std::string_view b);
// s without leading and trailing spaces, tabs, CRs and LFs: an HTTP
// field's optional white space and its line's end.
std::string_view TrimBlanks(std::string_view s);

// s with every invalid UTF-8 byte replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);

// s as a JSON string, quotes included, escaped the way the hub's and the
// station server's own encoders write it: \" \\ \n \r \t, other control
// characters and U+2028/U+2029 as \uXXXX, and <, > and & as \u003c,
// \u003e and \u0026. Invalid UTF-8 becomes U+FFFD.
std::string JsonQuote(std::string_view s);
// The same, appended to out.
void AppendJsonQuoted(std::string& out, std::string_view s);

// s for a terminal: every control character (C0, DEL, C1, ESC among them)
// shown as a visible escape ("\x1b", "\u009b"), invalid UTF-8 as U+FFFD,
// and at most `limit` characters, the rest cut and marked with "…": an
// outside text can neither move the cursor, nor recolour, nor flood the
// screen.
std::string ForTerminal(std::string_view s, std::size_t limit);

// How deep outside JSON (peer replies, stored records) may nest. A reader
// refuses anything deeper: nothing outside decides how deep the agent's
// stack goes.
inline constexpr int kMaxJsonDepth = 512;
// The error of a text nested deeper than kMaxJsonDepth.
std::string JsonTooDeep();

// s for the log: at most `limit` bytes (cut at a character boundary) and
// then a mark that says how much was cut.
std::string CutForLog(std::string_view s, std::size_t limit = 1024);

}  // namespace common
