#include "qlog/logger.h"

#include "common/fdio.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace qlog {

namespace {

std::atomic<bool> g_debug{false};
std::atomic<Handler*> g_handler{nullptr};
std::atomic<const common::Clock*> g_clock{nullptr};

// Every handler ever installed stays alive: another thread may still be
// emitting through one that was just replaced.
std::vector<std::shared_ptr<Handler>>& InstalledHandlers() {
  static auto* const handlers = new std::vector<std::shared_ptr<Handler>>();
  return *handlers;
}

std::mutex& SetupMutex() {
  static auto* const mu = new std::mutex();
  return *mu;
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// find_first_of("{}") in one pass: the library's asks memchr about each
// character in turn.
bool HasBrace(std::string_view s) {
  for (const char c : s)
    if (c == '{' || c == '}') return true;
  return false;
}

// Names are a few characters long, and a call compares each of its pairs'
// names with each placeholder's: compared here in line, not by memcmp.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string Join(const Lines& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string HexOf(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace

void Setup(std::shared_ptr<Handler> handler, const common::Error& err) {
  if (err || !handler) return;
  std::lock_guard lock(SetupMutex());
  if (InstalledHandlers().empty()) {
    std::atexit([] { Sync(); });
    // A failure that escapes every capture point ends the process through
    // std::terminate: what was logged before it reaches the files first.
    static const std::terminate_handler previous = std::set_terminate([] {
      static std::atomic<bool> synced{false};
      if (!synced.exchange(true)) Sync();
      if (previous != nullptr) previous();
      std::abort();
    });
  }
  InstalledHandlers().push_back(handler);
  g_handler.store(handler.get());
}

void Sync() {
  std::vector<std::shared_ptr<Handler>> handlers;
  {
    std::lock_guard lock(SetupMutex());
    handlers = InstalledHandlers();
  }
  for (const auto& h : handlers) h->Sync();
}

void Debug(bool on) { g_debug.store(on); }
bool DebugOn() { return g_debug.load(std::memory_order_relaxed); }

void SetClock(const common::Clock* clock) { g_clock.store(clock); }

const common::Clock& GetClock() {
  const common::Clock* c = g_clock.load();
  return c ? *c : common::RealClock::Instance();
}

namespace detail {

namespace {

// Calls f(start, end, name) for each "{{name}}" of the template, left to
// right; a match is skipped over as a whole.
template <class F>
void EachPlaceholder(std::string_view tmpl, F&& f) {
  std::size_t i = 0;
  while ((i = tmpl.find("{{", i)) != std::string_view::npos) {
    std::size_t j = i + 2;
    while (j < tmpl.size() && IsWordChar(tmpl[j])) ++j;
    if (j > i + 2 && j + 1 < tmpl.size() && tmpl[j] == '}' && tmpl[j + 1] == '}') {
      f(i, j + 2, tmpl.substr(i + 2, j - i - 2));
      i = j + 2;
    } else {
      ++i;
    }
  }
}

struct Hole {
  std::size_t start, end;
  std::string name;
  // A value filled in here could join with the word characters and braces
  // of the template around it into a new placeholder.
  bool risky;
};

struct Parsed {
  std::string tmpl;
  std::vector<Hole> holes;
  // Cleaning leaves the template as it is. Its pieces between placeholders
  // are then clean too: a placeholder's braces never split a rune.
  bool clean = false;
};

// The placeholders of a template, found once per template and thread:
// templates are nearly always literals, met again and again. The slots are
// made by a thread's first log line: held in the thread's own storage they
// would be 4 KiB that every thread of the process (most never log)
// zeroes, and keeps resident, on its stack's top when it starts.
const Parsed& ParseTemplate(std::string_view tmpl) {
  constexpr std::size_t kSlots = 64;
  thread_local std::unique_ptr<std::array<Parsed, kSlots>> slots;
  if (!slots) slots = std::make_unique<std::array<Parsed, kSlots>>();
  auto& cache = *slots;
  // Slots by address: a literal always comes from the same place. The text
  // is compared all the same, since a template built at run time may
  // reuse the address of an earlier one.
  const std::size_t slot = ((reinterpret_cast<std::uintptr_t>(tmpl.data()) >> 3) ^ tmpl.size()) % kSlots;
  Parsed& p = cache[slot];
  if (p.tmpl == tmpl && !p.tmpl.empty()) return p;
  p.tmpl.assign(tmpl);
  p.holes.clear();
  p.clean = IsClean(tmpl);
  EachPlaceholder(tmpl, [&](std::size_t start, std::size_t end, std::string_view name) {
    std::size_t l = start;
    while (l > 0 && IsWordChar(tmpl[l - 1])) --l;
    std::size_t r = end;
    while (r < tmpl.size() && IsWordChar(tmpl[r])) ++r;
    const bool risky = (l > 0 && tmpl[l - 1] == '{') || (r < tmpl.size() && tmpl[r] == '}');
    p.holes.push_back(Hole{start, end, std::string(name), risky});
  });
  return p;
}

}  // namespace

std::string FillByReplacing(std::string_view tmpl, Attrs& attrs) {
  std::vector<std::string> names;
  EachPlaceholder(tmpl, [&](std::size_t, std::size_t, std::string_view name) { names.emplace_back(name); });
  std::string mesg(tmpl);
  for (const auto& name : names) {
    const auto it = attrs.find(name);
    if (it == attrs.end()) continue;
    const std::string placeholder = "{{" + name + "}}";
    if (const auto* s = std::get_if<std::string>(&it->second)) {
      ReplaceAll(mesg, placeholder, *s);
    } else if (const auto* l = std::get_if<Lines>(&it->second)) {
      ReplaceAll(mesg, placeholder, Join(*l));
    } else if (const auto* b = std::get_if<Bytes>(&it->second)) {
      ReplaceAll(mesg, placeholder, HexOf(*b));
    }
    attrs.erase(it);
  }
  return mesg;
}

std::string Fill(std::string_view tmpl, Attrs& attrs) {
  // The common case in one pass: every value filled in is a text without
  // braces, and none sits where it could form a new placeholder with the
  // template around it. Then no replacement can make or hide another
  // placeholder and the result is the same as replacing name after name.
  const Parsed& parsed = ParseTemplate(tmpl);
  if (parsed.holes.empty()) return std::string(tmpl);
  constexpr std::size_t kMaxHoles = 8;
  if (parsed.holes.size() > kMaxHoles) return FillByReplacing(tmpl, attrs);
  std::array<Attrs::iterator, kMaxHoles> found;
  for (std::size_t k = 0; k < parsed.holes.size(); ++k) {
    const Hole& hole = parsed.holes[k];
    found[k] = attrs.find(hole.name);
    if (found[k] == attrs.end()) continue;
    if (hole.risky) return FillByReplacing(tmpl, attrs);
    if (const auto* s = std::get_if<std::string>(&found[k]->second)) {
      if (HasBrace(*s)) return FillByReplacing(tmpl, attrs);
    } else if (std::holds_alternative<Lines>(found[k]->second) || std::holds_alternative<Bytes>(found[k]->second)) {
      return FillByReplacing(tmpl, attrs);
    }
  }

  std::string mesg;
  mesg.reserve(tmpl.size() + 32);
  std::size_t copied = 0;
  for (std::size_t k = 0; k < parsed.holes.size(); ++k) {
    if (found[k] == attrs.end()) continue;
    const Hole& hole = parsed.holes[k];
    mesg.append(tmpl.substr(copied, hole.start - copied));
    if (const auto* s = std::get_if<std::string>(&found[k]->second)) {
      mesg += *s;
    } else {
      mesg.append(tmpl.substr(hole.start, hole.end - hole.start));  // taken but not filled in
    }
    copied = hole.end;
  }
  mesg.append(tmpl.substr(copied));
  std::size_t unique = 0;  // the same name twice is erased once
  for (std::size_t k = 0; k < parsed.holes.size(); ++k) {
    if (found[k] == attrs.end()) continue;
    if (std::find(found.begin(), found.begin() + unique, found[k]) == found.begin() + unique) found[unique++] = found[k];
  }
  for (std::size_t k = 0; k < unique; ++k) attrs.erase(found[k]);
  return mesg;
}

void LogPairs(std::string_view tmpl, const Attrs& presets, Named* pairs, std::size_t n) noexcept {
  try {
    // A name's value: its last pair, else its preset.
    const auto lookup = [&](std::string_view name) -> const Value* {
      for (std::size_t k = n; k-- > 0;)
        if (SameName(pairs[k].name, name)) return &pairs[k].value;
      if (presets.empty()) return nullptr;
      const auto it = presets.find(std::string(name));
      return it == presets.end() ? nullptr : &it->second;
    };

    const Parsed& parsed = ParseTemplate(tmpl);
    constexpr std::size_t kMaxHoles = 8;
    bool simple = parsed.holes.size() <= kMaxHoles;
    std::array<const Value*, kMaxHoles> found{};
    for (std::size_t k = 0; simple && k < parsed.holes.size(); ++k) {
      const Hole& hole = parsed.holes[k];
      found[k] = lookup(hole.name);
      if (found[k] == nullptr) continue;
      if (const auto* s = std::get_if<std::string>(found[k])) {
        simple = !hole.risky && !HasBrace(*s);
      } else {
        simple = !hole.risky && !std::holds_alternative<Lines>(*found[k]) && !std::holds_alternative<Bytes>(*found[k]);
      }
    }
    if (!simple) {  // the general rule, on the map
      Attrs attrs = presets;
      for (std::size_t k = 0; k < n; ++k) attrs.insert_or_assign(std::string(pairs[k].name), std::move(pairs[k].value));
      Log(tmpl, std::move(attrs));
      return;
    }

    // The message is built in a text kept by the thread from call to call:
    // a line costs no allocation.
    thread_local std::string kept;
    std::string mesg = std::move(kept);
    mesg.clear();
    // Clean pieces make a clean message, save for a blank at its end (a
    // blank before an empty value closing the template).
    bool clean = parsed.clean;
    std::size_t copied = 0;
    for (std::size_t k = 0; k < parsed.holes.size(); ++k) {
      if (found[k] == nullptr) continue;
      const Hole& hole = parsed.holes[k];
      mesg.append(tmpl.substr(copied, hole.start - copied));
      if (const auto* s = std::get_if<std::string>(found[k])) {
        mesg += *s;
        clean = clean && IsClean(*s);
      } else {
        mesg.append(tmpl.substr(hole.start, hole.end - hole.start));  // taken but not filled in
      }
      copied = hole.end;
    }
    mesg.append(tmpl.substr(copied));
    clean = clean && (mesg.empty() || mesg.back() != ' ');

    // What no placeholder took stays as attributes, a later pair winning.
    const auto taken = [&](std::string_view name) {
      for (std::size_t k = 0; k < parsed.holes.size(); ++k)
        if (found[k] != nullptr && SameName(parsed.holes[k].name, name)) return true;
      return false;
    };
    Attrs attrs;
    for (const auto& [name, value] : presets)
      if (!taken(name)) attrs.emplace(name, value);
    for (std::size_t k = 0; k < n; ++k)
      if (!taken(pairs[k].name)) attrs.insert_or_assign(std::string(pairs[k].name), std::move(pairs[k].value));

    LogItem item(Time::Local(GetClock().now()), std::move(mesg), std::move(attrs));
    item.MesgClean = clean;
    Deliver(item);
    constexpr std::size_t kKept = 4096;  // a rare long message does not stay for the thread's life
    if (item.Mesg.capacity() <= kKept) kept = std::move(item.Mesg);
  } catch (...) {
  }
}

void Deliver(LogItem& item) noexcept {
  if (Handler* h = g_handler.load()) {
    h->Emit(item);
    return;
  }
  // One write per item keeps concurrent items from interleaving on the
  // terminal; the outcome is of no interest.
  (void)common::WriteAll(STDERR_FILENO, item.Render());
}

void Log(std::string_view tmpl, Attrs attrs) noexcept {
  try {
    std::string mesg = Fill(tmpl, attrs);
    LogItem item(Time::Local(GetClock().now()), std::move(mesg), std::move(attrs));
    Deliver(item);
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace qlog
