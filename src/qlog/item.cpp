#include "qlog/item.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace qlog {

namespace {

// Writes pieces to a sink until the first failure, which it keeps.
class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(sink) {}
  bool operator()(std::string_view piece) {
    if (err_) return false;
    err_ = sink_.Write(piece);
    return !err_;
  }
  const common::Error& err() const { return err_; }

 private:
  Sink& sink_;
  common::Error err_;
};

// Appends pieces to a text; never fails.
class Appender {
 public:
  explicit Appender(std::string& out) : out_(out) {}
  bool operator()(std::string_view piece) {
    out_.append(piece);
    return true;
  }

 private:
  std::string& out_;
};

void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// "- YYYYmmdd_HHMMSS.mmm" and the zone ("Z" or "+hhmm"), then ": ". The
// part down to the second is worked out once per second, per thread.
std::string_view Head(const Time& t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.tp.time_since_epoch()).count();
  std::int64_t secs = ms / 1000;
  std::int64_t milli = ms % 1000;
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  thread_local std::int64_t lastSecs = -1;
  thread_local int lastOffset = 0;
  thread_local std::array<char, 64> buf{};
  thread_local std::size_t len = 0;
  constexpr std::size_t kMilliAt = 18;  // "- YYYYmmdd_HHMMSS." is 18 bytes
  if (secs != lastSecs || t.offset != lastOffset || len == 0) {
    const std::time_t shifted = static_cast<std::time_t>(secs + t.offset);
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    const int n = std::snprintf(buf.data(), buf.size(), "- %04d%02d%02d_%02d%02d%02d.", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::size_t at = static_cast<std::size_t>(n);
    if (at != kMilliAt) {  // a year beyond four digits: no caching of odd widths
      lastSecs = -1;
      len = 0;
      static thread_local std::string odd;
      odd.assign(buf.data(), at);
      char milliText[4] = {static_cast<char>('0' + milli / 100), 0, 0, 0};
      Put2(milliText + 1, static_cast<int>(milli % 100));
      odd.append(milliText, 3);
      if (t.offset == 0) {
        odd += "Z";
      } else {
        const int off = std::abs(t.offset) / 60;
        char zone[6] = {t.offset < 0 ? '-' : '+', 0, 0, 0, 0, 0};
        Put2(zone + 1, off / 60 % 100);
        Put2(zone + 3, off % 60);
        odd.append(zone, 5);
      }
      odd += ": ";
      return odd;
    }
    at += 3;  // the milliseconds
    if (t.offset == 0) {
      buf[at++] = 'Z';
    } else {
      const int off = std::abs(t.offset) / 60;
      buf[at++] = t.offset < 0 ? '-' : '+';
      Put2(buf.data() + at, off / 60 % 100);
      Put2(buf.data() + at + 2, off % 60);
      at += 4;
    }
    buf[at++] = ':';
    buf[at++] = ' ';
    len = at;
    lastSecs = secs;
    lastOffset = t.offset;
  }
  buf[kMilliAt] = static_cast<char>('0' + milli / 100);
  Put2(buf.data() + kMilliAt + 1, static_cast<int>(milli % 100));
  return std::string_view(buf.data(), len);
}

template <class W>
bool WritePlain(W& w, const Plain& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return w(*s) && w("\n");
  if (const auto* lines = std::get_if<Lines>(&v)) {
    if (!w("|\n")) return false;
    for (const auto& line : *lines)
      if (!(w("    ") && w(line) && w("\n"))) return false;
    return true;
  }
  const auto& bytes = std::get<Bytes>(v);
  if (!w("|\n")) return false;
  for (const auto& line : HexDump(bytes))
    if (!(w("    ") && w(line) && w("\n"))) return false;
  return true;
}

template <class W>
bool WriteValue(W& w, const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return WritePlain(w, *s);
  if (const auto* l = std::get_if<Lines>(&v)) return WritePlain(w, *l);
  if (const auto* b = std::get_if<Bytes>(&v)) return WritePlain(w, *b);
  if (const auto* r = std::get_if<Ref>(&v)) {
    if (!r->render) return w("<nil>\n");
    return WritePlain(w, r->render());
  }
  return w("\n");  // a value left unconverted
}

}  // namespace

Lines HexDump(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (bytes.empty()) return Lines{""};
  Lines out;
  for (std::size_t off = 0; off < bytes.size(); off += 16) {
    std::string line = FormatHex(off, 8) + "  ";
    std::string ascii;
    for (std::size_t i = 0; i < 16; ++i) {
      if (off + i < bytes.size()) {
        const std::uint8_t b = bytes[off + i];
        line += kHex[b >> 4];
        line += kHex[b & 0xF];
        line += ' ';
        ascii += (b >= 0x20 && b <= 0x7e) ? static_cast<char>(b) : '.';
      } else {
        line += "   ";
      }
      if (i == 7) line += ' ';
    }
    out.push_back(line + " |" + ascii + "|");
  }
  return out;
}

// The layout itself, for both a sink and a text: w takes each piece and
// says whether to go on. Throws what rendering a reference or allocating
// throws.
template <class W>
void LogItem::Lay(W& w) const {
  std::shared_lock lock(mu_);
  if (!w(Head(When))) return;

  thread_local std::string line;
  line.clear();
  if (MesgClean || IsClean(Mesg)) {
    if (!(w(Mesg) && w("\n"))) return;
  } else if (CleanOneLine(Mesg, line)) {
    if (!(w(line) && w("\n"))) return;
  } else {
    const Lines mesg = CleanLines(Mesg);
    if (!w("|\n")) return;
    for (const auto& l : mesg)
      if (!(w("  ") && w(l) && w("\n"))) return;
  }

  // A "callstack" that is not a list of frames ends the item quietly
  // after its message.
  const Lines* frames = nullptr;
  if (const auto it = Attr.find("callstack"); it != Attr.end()) {
    frames = std::get_if<Lines>(&it->second);
    if (frames == nullptr) return;
  }

  for (const auto& [name, value] : Attr) {
    if (name == "callstack") continue;
    if (!(w("  ") && w(name) && w(": ") && WriteValue(w, value))) return;
  }

  if (frames != nullptr) {
    if (!frames->empty()) {
      if (!w("  callstack:\n")) return;
      for (const auto& frame : *frames)
        if (!(w("  - ") && w(frame) && w("\n"))) return;
    }
  }
}

common::Error LogItem::Flush(Sink& sink) const noexcept {
  Writer w(sink);
  try {
    Lay(w);
  } catch (...) {
    // Rendering a reference or allocating failed: the item ends here.
  }
  return w.err();
}

void LogItem::AppendTo(std::string& out) const noexcept {
  Appender w(out);
  try {
    Lay(w);
  } catch (...) {
    // Rendering a reference or allocating failed: the item ends here.
  }
}

std::string LogItem::Render() const noexcept {
  std::string out;
  AppendTo(out);
  return out;
}

}  // namespace qlog
