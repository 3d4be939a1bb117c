// Loggers and debuggers: templated messages with name/value pairs.
//
//   auto log = qlog::NewLogger();
//   log("文件{{fn}}下载完成", "fn", name, "size", 1024);
//
// Pairs are walked two at a time: a text name and a value (converted by the
// table of value.h; a later pair wins over an earlier one and over a
// preset). A name that is not text stores that argument under "!BADKEY"
// and ends the walk; a last argument without partner is ignored. Every
// "{{name}}" placeholder of the template is filled from the pairs (the pair
// is then no attribute any more); what is left becomes the item's
// attributes. The item goes to the installed handler, or else to standard
// error.
//
// A debugger is a logger that does nothing, not even convert its
// arguments, while the debug switch is off.
//
// Thread-safe: loggers may be called from any number of threads. Setup and
// Debug are meant for start-up. A logger call never throws.
#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "qlog/item.h"
#include "qlog/value.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qlog {

class Handler {
 public:
  virtual ~Handler() = default;
  // Takes the item and writes it somewhere; never throws, reports its own
  // failures.
  virtual void Emit(LogItem& item) noexcept = 0;
  // Returns once every item emitted before has been handed to the system.
  virtual void Sync() noexcept {}
};

// Installs the handler unless err is set; with err nothing changes and
// nothing is said (items keep going where they went before).
void Setup(std::shared_ptr<Handler> handler, const common::Error& err);
inline void Setup(std::pair<std::shared_ptr<Handler>, common::Error> made) {
  Setup(std::move(made.first), made.second);
}
// Syncs every handler ever installed (see Handler::Sync). Runs by itself at
// normal process exit once a handler has been installed.
void Sync();
// Sets the debug switch.
void Debug(bool on);
bool DebugOn();

// The clock that stamps items and names rotated files; the real clock
// unless a test sets another (nullptr restores the real one).
void SetClock(const common::Clock* clock);
const common::Clock& GetClock();

namespace detail {

inline void Pair(Attrs&) {}

template <class V>
void Pair(Attrs&, V&&) {}  // a last argument without a partner is ignored

template <class K, class V, class... Rest>
void Pair(Attrs& attrs, K&& name, V&& value, Rest&&... rest) {
  if constexpr (Text<K>) {
    attrs.insert_or_assign(std::string(TextOf(name)), Convert(value));
    Pair(attrs, std::forward<Rest>(rest)...);
  } else {
    attrs.insert_or_assign("!BADKEY", Value(Unconverted{TypeName<Bare<K>>()}));
  }
}

// Fills the template's placeholders from attrs (removing what they take).
std::string Fill(std::string_view tmpl, Attrs& attrs);
// Fill by its general rule, every placeholder replaced everywhere in the
// message built so far, one name after the other. Fill and the logger take
// shortcuts that give the same result whenever no value can make or hide
// another placeholder.
std::string FillByReplacing(std::string_view tmpl, Attrs& attrs);
// Makes the item and hands it to the handler or standard error.
void Deliver(LogItem& item) noexcept;
void Log(std::string_view tmpl, Attrs attrs) noexcept;

// A logger call's pairs, gathered on the stack before any map is built:
// most calls fill all their pairs into the message and leave no attribute.
struct Named {
  std::string_view name;
  Value value;
};

template <std::size_t N, class... Rest>
void Gather(std::array<Named, N>&, std::size_t&) {}

template <std::size_t N, class V>
void Gather(std::array<Named, N>&, std::size_t&, V&&) {}  // a last argument without a partner is ignored

template <std::size_t N, class K, class V, class... Rest>
void Gather(std::array<Named, N>& out, std::size_t& n, K&& name, V&& value, Rest&&... rest) {
  if constexpr (Text<K>) {
    out[n++] = Named{TextOf(name), Convert(value)};
    Gather(out, n, std::forward<Rest>(rest)...);
  } else {
    out[n++] = Named{"!BADKEY", Value(Unconverted{TypeName<Bare<K>>()})};
  }
}

// Log for gathered pairs: the same item as Log(tmpl, Parse(presets,
// pairs...)) would make.
void LogPairs(std::string_view tmpl, const Attrs& presets, Named* pairs, std::size_t n) noexcept;

}  // namespace detail

// Pairs the arguments over the presets (see above).
template <class... Args>
Attrs Parse(const Attrs& presets, Args&&... args) {
  Attrs attrs = presets;
  detail::Pair(attrs, std::forward<Args>(args)...);
  return attrs;
}

class Logger {
 public:
  Logger() = default;
  Logger(Attrs presets, bool debugger) : presets_(std::move(presets)), debugger_(debugger) {}

  template <class... Args>
  void operator()(std::string_view tmpl, Args&&... args) const noexcept {
    if (debugger_ && !DebugOn()) return;
    try {
      std::array<detail::Named, sizeof...(Args) / 2 + 1> pairs;
      std::size_t n = 0;
      detail::Gather(pairs, n, std::forward<Args>(args)...);
      detail::LogPairs(tmpl, presets_, pairs.data(), n);
    } catch (...) {
      // A logger never throws into its caller.
    }
  }

  const Attrs& presets() const { return presets_; }

 private:
  Attrs presets_;
  bool debugger_ = false;
};

template <class... Args>
Logger NewLogger(Args&&... presets) {
  return Logger(Parse(Attrs{}, std::forward<Args>(presets)...), false);
}

template <class... Args>
Logger NewDebugger(Args&&... presets) {
  return Logger(Parse(Attrs{}, std::forward<Args>(presets)...), true);
}

}  // namespace qlog
