// LogItem: one log record (time, message, attributes) and its layout.
//
// Flush writes an item as a YAML-like block:
//   - 20261216_055000.042+0800: message
//     name: value
//     lines: |
//         first
//         second
//     callstack:
//     - (file:line) function
// Attributes are written in byte order of their names, the call stack last.
//
// Thread-safe: Flush and AppendTo hold the item's lock shared; code that
// edits an item takes it with Lock/Unlock. Neither throws; Flush returns
// the first write failure of its sink.
#pragma once

#include "common/error.h"
#include "qlog/value.h"

#include <shared_mutex>
#include <string>
#include <string_view>

namespace qlog {

// Where an item is written to. Write returns the failure of the write, or none.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual common::Error Write(std::string_view bytes) = 0;
};

// A sink that collects everything in a text.
class StringSink final : public Sink {
 public:
  common::Error Write(std::string_view bytes) override {
    text.append(bytes);
    return nullptr;
  }
  std::string text;
};

struct LogItem {
  LogItem() = default;
  LogItem(Time when, std::string mesg, Attrs attr)
      : When(when), Mesg(std::move(mesg)), Attr(std::move(attr)) {}
  LogItem(const LogItem&) = delete;
  LogItem& operator=(const LogItem&) = delete;

  Time When;
  std::string Mesg;
  Attrs Attr;
  // Set by the logger when it has built Mesg from a template and values
  // that cleaning leaves as they are: writing the item then skips the scan
  // of the message, a tenth of a line's cost. Whoever changes Mesg
  // afterwards clears it.
  bool MesgClean = false;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // Writes the item to the sink piece by piece; stops at and returns the
  // first failed write.
  common::Error Flush(Sink& sink) const noexcept;

  // Appends the item's whole text, as Flush writes it, to out: a text
  // kept from item to item costs no allocation once it is large enough.
  void AppendTo(std::string& out) const noexcept;

  // The item's whole text, as Flush writes it.
  std::string Render() const noexcept;

 private:
  template <class W>
  void Lay(W& w) const;

  mutable std::shared_mutex mu_;
};

// The lines of `hexdump -C` for the bytes, without the closing offset line
// and without trailing white space.
Lines HexDump(const Bytes& bytes);

}  // namespace qlog
