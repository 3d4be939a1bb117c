/*
 * Converts text between bytes and code points, and trims, compares, repairs and escapes it for
 * JSON, logs and terminals. The functions that need whole characters walk the input with
 * DecodeRune, which moves the index on by at least one byte, so their loops end on malformed input
 * too. A bad byte comes back as U+FFFD with a step of one, while a genuine U+FFFD takes three
 * bytes, and that step tells them apart.
 */
#include "common/utf8.h"

#include <cstdio>

namespace common {

// c must be a code point up to U+10FFFF and no surrogate; this is not checked here. The first byte
// carries the length and the top bits, each later byte six more: 0x20AC gives E2 82 AC.
void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero width space, lies just past this range and does not count.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result is a view into the caller's text, which must outlive it.
std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!IsSpace(DecodeRune(s, next))) break;
    start = next;
  }
  // DecodeRune only goes forward, so the scan remembers where the last non-space rune stopped. For
  // " a b " start is 1 and end moves to 2, then 4, which leaves "a b".
  std::size_t end = start;  // one past the last non-space rune
  for (std::size_t i = start; i < s.size();) {
    if (!IsSpace(DecodeRune(s, i))) end = i;
  }
  return s.substr(start, end - start);
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Valid stretches are copied whole; only a bad byte breaks them.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = DecodeRune(s, i);
    // run is the first byte not yet copied. For the bytes 61 FF 62 this copies 61, adds U+FFFD and
    // sets run to 2; the append after the loop brings 62.
    if (c == kReplacement && i - start == 1) {
      out.append(s.substr(run, start - run));
      AppendRune(out, c);
      run = i;
    }
  }
  out.append(s.substr(run));
  return out;
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonQuoted(out, s);
  return out;
}

void AppendJsonQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Plain ASCII that needs no escape is copied as it is.
  bool plain = true;
  for (const char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and meet c < 0x20; where it is
    // unsigned they meet c > 0x7E.
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = DecodeRune(s, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029) {
      out += "\\u";
      // Four digits are enough, as no value above 0x2029 gets here: 0x2028 yields 2, 0, 2, 8.
      out += kHex[(c >> 12) & 0xF];
      out += kHex[(c >> 8) & 0xF];
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else if (c == kReplacement && i - start == 1) {
      AppendRune(out, kReplacement);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

std::string JsonTooDeep() { return "json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

std::string CutForLog(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // s is longer than limit here, so s[end] exists and is the first byte to be dropped.
  std::size_t end = limit;
  // Back to the first byte of the character that the limit splits.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "…[cut, " + std::to_string(s.size()) + " bytes in all]";
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    // ASCII cases lie 32 apart ('A' is 65, 'a' is 97); the range checks keep other pairs at that
    // distance unequal.
    if (x != y && !(x >= 'A' && x <= 'Z' && x + 32 == y) && !(y >= 'A' && y <= 'Z' && y + 32 == x)) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string ForTerminal(std::string_view s, std::size_t limit) {
  std::string out;
  std::size_t shown = 0;
  // Bound: each turn consumes at least one byte of s.
  for (std::size_t i = 0; i < s.size();) {
    // Tested only while input remains, so a text of exactly limit characters gets no mark.
    if (shown == limit) {
      out += "…";
      break;
    }
    const char32_t c = DecodeRune(s, i);
    // An escape counts as one character, though it prints as four or six.
    ++shown;
    if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(c));
      out += esc;
    } else if (c >= 0x80 && c <= 0x9F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out += esc;
    } else {
      AppendRune(out, c);
    }
  }
  return out;
}

}  // namespace common
