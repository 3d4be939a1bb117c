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
};

// Installs the handler unless err is set; with err nothing changes and
// nothing is said (items keep going where they went before).
void Setup(std::shared_ptr<Handler> handler, const common::Error& err);
inline void Setup(std::pair<std::shared_ptr<Handler>, common::Error> made) {
  Setup(std::move(made.first), made.second);
}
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
// Makes the item and hands it to the handler or standard error.
void Deliver(LogItem& item) noexcept;
void Log(std::string_view tmpl, Attrs attrs) noexcept;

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
      detail::Log(tmpl, Parse(presets_, std::forward<Args>(args)...));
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
