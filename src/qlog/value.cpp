#include "qlog/value.h"

#include "common/utf8.h"

#include <cxxabi.h>
#include <utf8proc.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace qlog {

namespace {

// Letters, marks, numbers, punctuation and symbols (and the plain space,
// which IsSpace has already turned into itself).
bool IsPrintSlow(std::int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// For the Basic Multilingual Plane, one bit per code point (8 KiB), worked
// out once: whether cleaning keeps the rune as it is, that is whether it is
// printable and not white space. The category lookup is otherwise the
// dearest step of cleaning a message.
class KeepTable {
 public:
  KeepTable() {
    for (std::int32_t c = 0; c < 0x10000; ++c)
      if (IsPrintSlow(c) && !common::IsSpace(static_cast<char32_t>(c)))
        bits_[static_cast<std::size_t>(c) >> 6] |= std::uint64_t{1} << (c & 63);
  }
  static const KeepTable& Get() {
    static const KeepTable table;
    return table;
  }
  // Whether a rune of 0x80 or above stays as it is.
  bool Keeps(char32_t c) const {
    if (c < 0x10000) return (bits_[c >> 6] >> (c & 63)) & 1;
    return IsPrintSlow(static_cast<std::int32_t>(c));  // no white space up there
  }

 private:
  std::array<std::uint64_t, 0x10000 / 64> bits_{};
};

// Appends the rune that DecodeRune read from s[start, end): the bytes
// themselves when they were valid, U+FFFD's when they were not.
void AppendRead(std::string& out, std::string_view s, std::size_t start, std::size_t end, char32_t c) {
  if (c == 0xFFFD) {
    out += "\xEF\xBF\xBD";
  } else {
    out.append(s.data() + start, end - start);
  }
}

std::string_view TrimTrailingBreaks(std::string_view text) {
  while (!text.empty()) {
    const char c = text.back();
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    text.remove_suffix(1);
  }
  return text;
}

// Cleans one line of text into out: printable runes are kept, white space
// becomes a blank, everything else is dropped. Stops at a line break and
// returns the position after it (CR LF counting as one), or npos at the end.
// Runs of runes that stay as they are (printable ASCII, the blank, valid
// printable runes beyond ASCII) are copied in one piece.
std::size_t CleanLine(std::string_view text, std::size_t i, std::string& out) {
  const KeepTable& keep = KeepTable::Get();
  std::size_t run = i;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = common::DecodeRune(text, i);  // a bad byte reads as U+FFFD
    if (c >= 0x80 && keep.Keeps(c) && !(c == common::kReplacement && i - start == 1)) continue;  // not a bad byte
    out.append(text.data() + run, start - run);
    run = i;
    if (c == '\r' && i < text.size() && text[i] == '\n') run = ++i;  // CR LF is one break
    if (c == '\r' || c == '\n') return i;
    if (common::IsSpace(c)) {
      out += ' ';
    } else if (IsPrintSlow(static_cast<std::int32_t>(c))) {  // U+FFFD; the rest was kept above or is dropped
      AppendRead(out, text, start, i, c);
    }
  }
  out.append(text.data() + run, i - run);
  return std::string_view::npos;
}

// The length of the prefix of text that cleaning keeps as it is.
std::size_t CleanPrefix(std::string_view text) {
  const KeepTable& keep = KeepTable::Get();
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f) {
      ++i;
      continue;
    }
    // Most of a Chinese message: a lead byte E1..EC and two continuation
    // bytes are always a valid rune of U+1000..U+CFFF (neither overlong nor
    // a surrogate), read here without DecodeRune's general checks.
    if (b >= 0xE1 && b <= 0xEC && i + 2 < text.size()) {
      const unsigned char b1 = static_cast<unsigned char>(text[i + 1]);
      const unsigned char b2 = static_cast<unsigned char>(text[i + 2]);
      if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
        const char32_t c = (char32_t{b & 0x0Fu} << 12) | (char32_t{b1 & 0x3Fu} << 6) | (b2 & 0x3Fu);
        if (!keep.Keeps(c)) return i;
        i += 3;
        continue;
      }
    }
    const std::size_t start = i;
    const char32_t c = common::DecodeRune(text, i);
    if (c >= 0x80 && keep.Keeps(c) && !(c == common::kReplacement && i - start == 1)) continue;  // not a bad byte
    return start;
  }
  return i;
}

// The digits of v / 10^prec with the fraction's trailing zeros (and the
// point, when nothing is left) removed.
std::string Frac(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

Time Time::Local(std::chrono::system_clock::time_point tp) {
  // The zone's offset is asked once per second of time stamped, per thread:
  // items come in bursts within one second, and localtime_r takes a lock.
  thread_local std::time_t lastSecs = -1;
  thread_local int lastOffset = 0;
  const std::time_t secs = std::chrono::system_clock::to_time_t(tp);
  if (secs != lastSecs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    lastOffset = static_cast<int>(tm.tm_gmtoff);
    lastSecs = secs;
  }
  return Time{tp, lastOffset};
}

Lines CleanLines(std::string_view text) {
  text = TrimTrailingBreaks(text);
  Lines lines(1);
  for (std::size_t i = 0; (i = CleanLine(text, i, lines.back())) != std::string_view::npos;) lines.emplace_back();
  return lines;
}


bool IsClean(std::string_view text) {
  if (!text.empty()) {
    const char last = text.back();
    if (last == ' ') return false;
  }
  return CleanPrefix(text) == text.size();
}

bool CleanOneLine(std::string_view text, std::string& out) {
  text = TrimTrailingBreaks(text);
  const std::size_t mark = out.size();
  if (CleanLine(text, 0, out) == std::string_view::npos) return true;
  out.resize(mark);
  return false;
}

Plain CleanText(std::string_view text) {
  if (IsClean(text)) return std::string(text);
  std::string line;
  if (CleanOneLine(text, line)) return line;
  Lines lines = CleanLines(text);
  if (lines.size() == 1) return std::move(lines.front());
  return lines;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string sci(buf.data(), res.ptr);
  const auto epos = sci.find('e');
  const int exp = std::atoi(sci.c_str() + epos + 1);
  if (exp < -4 || exp > 5) return sci;

  std::string sign;
  std::string digits;
  for (std::size_t k = 0; k < epos; ++k) {
    if (sci[k] == '-') sign = "-";
    else if (sci[k] != '.') digits += sci[k];
  }
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
  if (dp >= nd) return sign + digits + std::string(static_cast<std::size_t>(dp - nd), '0');
  return sign + digits.substr(0, static_cast<std::size_t>(dp)) + "." +
         digits.substr(static_cast<std::size_t>(dp));
}

std::string FormatComplex(double re, double im) {
  std::string imag = FormatFloat(im);
  if (imag[0] != '+' && imag[0] != '-') imag.insert(0, "+");
  return "(" + FormatFloat(re) + imag + "i)";
}

std::string FormatDuration(std::int64_t d) {
  if (d == 0) return "0s";
  const bool neg = d < 0;
  const std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
  std::string out;
  if (u < 1'000'000'000) {
    if (u < 1'000) out = std::to_string(u) + "ns";
    else if (u < 1'000'000) out = Frac(u, 3) + "\u00b5s";
    else out = Frac(u, 6) + "ms";
  } else {
    const std::uint64_t secs = u / 1'000'000'000;
    const std::uint64_t h = secs / 3600;
    const std::uint64_t m = secs / 60 % 60;
    if (h > 0) out += std::to_string(h) + "h";
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += Frac(u % 60'000'000'000, 9) + "s";
  }
  return neg ? "-" + out : out;
}

std::string FormatTime(const Time& t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.tp.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  const std::time_t shifted = static_cast<std::time_t>(secs + t.offset);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  std::array<char, 96> buf{};
  std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf.data();
  if (frac != 0) {
    std::snprintf(buf.data(), buf.size(), "%09lld", static_cast<long long>(frac));
    std::string digits = buf.data();
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  if (t.offset == 0) return out + "Z";
  const int off = std::abs(t.offset) / 60;
  std::snprintf(buf.data(), buf.size(), "%c%02d:%02d", t.offset < 0 ? '-' : '+', off / 60, off % 60);
  return out + buf.data();
}

std::string FormatHex(std::uint64_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kHex[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  if (static_cast<int>(out.size()) < digits) out.insert(0, static_cast<std::size_t>(digits) - out.size(), '0');
  return out;
}

std::string Demangle(const char* mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return mangled;
  std::string out = name;
  std::free(name);
  return out;
}

}  // namespace qlog
