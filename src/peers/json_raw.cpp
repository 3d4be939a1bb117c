#include "peers/json_raw.h"

#include "common/utf8.h"

#include <nlohmann/json.hpp>

namespace agent {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view s, std::size_t pos) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  return pos;
}

// pos at the opening quote; returns the position after the closing one.
std::size_t SkipString(std::string_view s, std::size_t pos) {
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    // JSON wants control characters escaped inside strings, so a bare newline or tab makes the
    // whole string malformed.
    if (c < 0x20) return std::string_view::npos;
    if (c == '\\') {
      if (++i >= s.size()) return std::string_view::npos;
      if (s[i] == 'u') {
        // The last hex digit sits at i + 4 and must lie inside the text. Below, i is left on that
        // digit and the loop's own step moves past it.
        if (i + 4 >= s.size()) return std::string_view::npos;
        for (int k = 1; k <= 4; ++k)
          if (!std::isxdigit(static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]))) return std::string_view::npos;
        i += 4;
      } else if (std::string_view("\"\\/bfnrt").find(s[i]) == std::string_view::npos) {
        return std::string_view::npos;
      }
    }
  }
  return std::string_view::npos;
}

// Takes the longest number from i. A leading zero stands by itself: for "01" the result is the
// position of the 1, and inside a container the caller then fails on a digit where a comma or
// closer is due. A dot or an exponent without digits gives npos. In "-0.5e+3," the sign leads to
// 1, the zero to 2, ".5" to 4 and "e+3" to 7.
std::size_t SkipNumber(std::string_view s, std::size_t i) {
  auto digits = [&](std::size_t j) {
    const std::size_t start = j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    return j == start ? std::string_view::npos : j;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    i = digits(i);
    if (i == std::string_view::npos) return i;
  }
  if (i < s.size() && s[i] == '.') {
    i = digits(i + 1);
    if (i == std::string_view::npos) return i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    i = digits(i);
  }
  return i;
}

}  // namespace

std::size_t SkipJsonValue(std::string_view s, std::size_t pos) {
  constexpr auto npos = std::string_view::npos;
  // The closers of the containers the walk is in, innermost last: a loop
  // instead of a call per level, so that no text decides the stack's depth.
  std::string open;
  // After "{" or ",": a member's name and its colon.
  auto memberName = [&](std::size_t i) {
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return npos;
    i = SkipString(s, i);
    if (i == npos) return npos;
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return npos;
    return i + 1;
  };
  // Bound: one pass over the text (every turn moves on), and no more than
  // kMaxJsonDepth levels.
  for (;;) {
    // A value starts here.
    pos = SkipSpace(s, pos);
    if (pos >= s.size()) return npos;
    const char c = s[pos];
    if (c == '{' || c == '[') {
      // Tested before the empty container is recognised, so an empty one at level 513 is refused
      // too. At the 512th level open holds 511 closers, which passes.
      if (open.size() >= static_cast<std::size_t>(common::kMaxJsonDepth)) return npos;
      const char close = c == '{' ? '}' : ']';
      const std::size_t i = SkipSpace(s, pos + 1);
      if (i < s.size() && s[i] == close) {
        pos = i + 1;
      } else {
        open.push_back(close);
        pos = c == '{' ? memberName(pos + 1) : pos + 1;
        if (pos == npos) return npos;
        continue;
      }
    } else if (c == '"') {
      pos = SkipString(s, pos);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      pos = SkipNumber(s, pos);
    } else {
      std::size_t end = npos;
      // substr is cut at the end of the text, so a truncated "nul" compares unequal to "null" and
      // end stays npos.
      for (const std::string_view word : {"true", "false", "null"})
        if (s.substr(pos, word.size()) == word) end = pos + word.size();
      pos = end;
    }
    if (pos == npos) return npos;
    // A value ended here: close what ends with it, or go on to the next
    // element of the innermost container. Bound: at most one turn per open
    // container, each consuming a closer.
    for (;;) {
      if (open.empty()) return pos;
      pos = SkipSpace(s, pos);
      if (pos >= s.size()) return npos;
      if (s[pos] == open.back()) {
        open.pop_back();
        ++pos;
        continue;
      }
      if (s[pos] != ',') return npos;
      // A comma commits to another element: in "[1,]" the outer loop finds ] where a value must
      // start and gives npos.
      pos = open.back() == '}' ? memberName(pos + 1) : pos + 1;
      if (pos == npos) return npos;
      break;
    }
  }
}

std::vector<std::pair<std::string, std::string_view>> JsonMembers(std::string_view object) {
  std::vector<std::pair<std::string, std::string_view>> out;
  std::size_t i = SkipSpace(object, 0);
  if (i >= object.size() || object[i] != '{') return out;
  ++i;
  for (;;) {
    i = SkipSpace(object, i);
    if (i >= object.size() || object[i] != '"') return out;
    const std::size_t nameEnd = SkipString(object, i);
    if (nameEnd == std::string_view::npos) return out;
    // Without an escape the name is its text between the quotes, which is
    // also what a name the reader refuses (bytes that are not UTF-8) is
    // kept as.
    const std::string_view quoted = object.substr(i + 1, nameEnd - i - 2);
    std::string name;
    if (quoted.find('\\') == std::string_view::npos) {
      name = std::string(quoted);
    } else {
      try {
        name = nlohmann::json::parse(object.substr(i, nameEnd - i)).get<std::string>();
      } catch (const nlohmann::json::exception&) {
        name = std::string(quoted);
      }
    }
    i = SkipSpace(object, nameEnd);
    if (i >= object.size() || object[i] != ':') return out;
    const std::size_t start = SkipSpace(object, i + 1);
    const std::size_t end = SkipJsonValue(object, start);
    if (end == std::string_view::npos) return out;
    out.emplace_back(std::move(name), object.substr(start, end - start));
    i = SkipSpace(object, end);
    if (i >= object.size() || object[i] != ',') return out;
    ++i;
  }
}

std::string CompactJson(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsSpace(c)) continue;
    if (c != '"') {
      out += c;
      continue;
    }
    const std::size_t end = SkipString(raw, i);
    // A string SkipString refuses is taken to run to the end, so the rest is copied as string
    // text, white space included.
    const std::string_view str = raw.substr(i, (end == std::string_view::npos ? raw.size() : end) - i);
    for (std::size_t k = 0; k < str.size(); ++k) {
      const char d = str[k];
      if (d == '\\' && k + 1 < str.size()) {
        out += d;
        out += str[++k];
      } else if (d == '<') {
        out += "\\u003c";
      } else if (d == '>') {
        out += "\\u003e";
      } else if (d == '&') {
        out += "\\u0026";
      } else if (str.substr(k, 3) == "\xe2\x80\xa8") {
        out += "\\u2028";
        // The match is three UTF-8 bytes long: two are skipped here, the third by the loop.
        k += 2;
      } else if (str.substr(k, 3) == "\xe2\x80\xa9") {
        out += "\\u2029";
        k += 2;
      } else {
        out += d;
      }
    }
    i += str.size() - 1;
  }
  return out;
}

std::string IndentJson(std::string_view s, std::string_view indent) {
  std::string out;
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    for (int d = 0; d < depth; ++d) out += indent;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      const std::size_t end = SkipString(s, i);
      const std::size_t stop = end == std::string_view::npos ? s.size() : end;
      out.append(s.substr(i, stop - i));
      i = stop - 1;
    } else if (c == '{' || c == '[') {
      out += c;
      const char close = c == '{' ? '}' : ']';
      // Looks just one byte ahead, so "[ ]" with a space inside would be opened up over several
      // lines instead of kept as [].
      if (i + 1 < s.size() && s[i + 1] == close) {
        out += close;
        ++i;
      } else {
        ++depth;
        newline();
      }
    } else if (c == '}' || c == ']') {
      // Lowered before the line break, so that the closer lines up with the line that opened it.
      --depth;
      newline();
      out += c;
    } else if (c == ',') {
      out += c;
      newline();
    } else if (c == ':') {
      out += ": ";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace agent
