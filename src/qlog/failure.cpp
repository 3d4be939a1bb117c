#define BOOST_STACKTRACE_USE_BACKTRACE
#include "qlog/failure.h"

#include "common/fdio.h"

#include <unistd.h>

#include <boost/stacktrace.hpp>


namespace qlog {

namespace {

// Frames worth showing: our own code. Left out are frames without an
// absolute source path (the C library, the run time's start-up and
// unwinding), the system's headers (std:: templates) and the logging
// library itself, whose own tests excepted.
bool Shown(const std::string& file) {
  // This file's directory as the compiler names it, so that a build that
  // maps its source paths elsewhere (the Debian package) still matches.
  static const std::string kOwn = [] {
    const std::string self = __FILE__;
    return self.substr(0, self.rfind('/') + 1);
  }();
  if (file.empty() || file[0] != '/') return false;
  if (file.starts_with("/usr/include/") || file.starts_with("/usr/lib/")) return false;
  if (file.starts_with(kOwn) && !file.ends_with("_test.cpp")) return false;
  return true;
}

// The function's qualified name without its parameter list (and a
// trailing const): "agent::orlinGet", "main::{lambda()#1}::operator()".
std::string ShortName(std::string name) {
  if (name.ends_with(" const")) name.resize(name.size() - 6);
  if (name.empty() || name.back() != ')') return name;
  int depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) return i == 0 ? name : name.substr(0, i);
  }
  return name;
}

}  // namespace

std::shared_ptr<const Stack> Stack::Capture() {
  auto stack = std::make_shared<Stack>();
  for (const auto& frame : boost::stacktrace::stacktrace()) stack->addrs_.push_back(frame.address());
  return stack;
}

Lines Stack::Frames() const {
  Lines out;
  for (std::size_t i = 0; i < addrs_.size(); ++i) {
    // Outer frames hold return addresses, which point just after the call
    // and may belong to the next line: look the call itself up.
    const auto* addr = static_cast<const char*>(addrs_[i]);
    const boost::stacktrace::frame frame(i == 0 ? addr : addr - 1);
    std::string file = frame.source_file();
    if (!Shown(file)) continue;
    out.push_back("(" + file + ":" + std::to_string(frame.source_line()) + ") " + ShortName(frame.name()));
  }
  return out;
}

Failure::Failure(common::Error err) : err_(std::move(err)), stack_(Stack::Capture()) {}

void Raise(const common::Error& err) { throw Failure(err); }

void Raise(std::string text) { throw Failure(common::NewError(std::move(text))); }

Lines trace() { return Stack::Capture()->Frames(); }

bool onErr(const common::Error& err) noexcept {
  if (!err) return false;
  try {
    std::string text = "ERROR: qlog: " + err.message() + "\n";
    for (const auto& frame : trace()) text += "   " + frame + "\n";
    (void)common::WriteAll(STDERR_FILENO, text);
  } catch (...) {
  }
  return true;
}

namespace detail {

void LogCaught(const Caught& caught, Attrs attrs) noexcept {
  try {
    if (!caught.frames.empty()) attrs.insert_or_assign("callstack", Value(caught.frames));
    LogItem item(Time::Local(GetClock().now()), caught.err.message(), std::move(attrs));
    Deliver(item);
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace qlog
