// UTF-8 decoding, the Unicode white-space set, and JSON string quoting as
// the peers and stored records expect it.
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
char32_t DecodeRune(std::string_view s, std::size_t& i);

void AppendRune(std::string& out, char32_t c);

// Unicode White_Space: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t c);

// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// s with every invalid UTF-8 byte replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);

// s as a JSON string, quotes included, escaped the way the hub's and the
// station server's own encoders write it: \" \\ \n \r \t, other control
// characters and U+2028/U+2029 as \uXXXX, and <, > and & as \u003c,
// \u003e and \u0026. Invalid UTF-8 becomes U+FFFD.
std::string JsonQuote(std::string_view s);

}  // namespace common
