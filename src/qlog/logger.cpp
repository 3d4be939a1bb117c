#include "qlog/logger.h"

#include "common/fdio.h"

#include <unistd.h>

#include <atomic>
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
  InstalledHandlers().push_back(handler);
  g_handler.store(handler.get());
}

void Debug(bool on) { g_debug.store(on); }
bool DebugOn() { return g_debug.load(std::memory_order_relaxed); }

void SetClock(const common::Clock* clock) { g_clock.store(clock); }

const common::Clock& GetClock() {
  const common::Clock* c = g_clock.load();
  return c ? *c : common::RealClock::Instance();
}

namespace detail {

std::string Fill(std::string_view tmpl, Attrs& attrs) {
  // The placeholders are found in the template first; each is then
  // replaced everywhere in the message built so far.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl.compare(i, 2, "{{") == 0) {
      std::size_t j = i + 2;
      while (j < tmpl.size() && IsWordChar(tmpl[j])) ++j;
      if (j > i + 2 && tmpl.compare(j, 2, "}}") == 0) {
        names.emplace_back(tmpl.substr(i + 2, j - i - 2));
        i = j + 2;
        continue;
      }
    }
    ++i;
  }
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
