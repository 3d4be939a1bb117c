// Assert and Catch: the error style of the agent.
//
// Code checks each outcome with Assert, which raises a Failure when the
// outcome is bad. A function that must not let a failure escape runs the
// rest of its body inside Catch, its capture point:
//
//   common::Error GetFile(...) {
//     common::Error err;
//     qlog::Catch(&err, [&] {
//       ...
//       qlog::Assert(ok, "bad length %d", n);
//     });
//     return err;
//   }
//
// Catch stops a failure raised in the body, turns it into an error and
// applies its handler:
//   nullptr             the error is logged and dropped;
//   common::Error*      the error is stored into that slot (an error the
//                       body returns normally is stored there too, unlogged);
//   Error(Error) func   called in every case (with none when nothing was
//                       raised); what it returns is logged.
// The logged item's message is the error's text, unfilled; the name/value
// pairs after the body become its attributes, and the frames recorded where
// the failure was raised its "callstack". A handler of another kind does not
// compile. Library exceptions (std::exception) are converted at the capture
// point: their message becomes the error's text.
//
// Thread-safe. Assert throws Failure; Catch throws only what its handler
// throws; trace and onErr never throw.
#pragma once

#include "common/error.h"
#include "qlog/logger.h"
#include "qlog/value.h"

#include <cxxabi.h>

#include <concepts>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qlog {

// The frames of a call stack, recorded cheaply and rendered on demand.
class Stack {
 public:
  // Records the current stack.
  static std::shared_ptr<const Stack> Capture();
  // Frame texts "(file:line) function", innermost first, without frames of
  // the logging library and of the language's run time.
  Lines Frames() const;

 private:
  std::vector<const void*> addrs_;
};

// A raised failure: an error plus the stack where it was raised.
class Failure : public std::exception {
 public:
  explicit Failure(common::Error err);
  const common::Error& error() const { return err_; }
  const char* what() const noexcept override { return err_.message().c_str(); }
  Lines frames() const { return stack_ ? stack_->Frames() : Lines{}; }

 private:
  common::Error err_;
  std::shared_ptr<const Stack> stack_;
};

// Raises the error itself (identity is kept).
[[noreturn]] void Raise(const common::Error& err);
// Raises a plain text.
[[noreturn]] void Raise(std::string text);

// The current call stack, from the caller of the function that asks,
// filtered as Stack::Frames.
Lines trace();
// Reports a failure of the logging library itself on standard error:
// "ERROR: qlog: <text>" and the frames of trace, each indented by three
// spaces. Returns whether there was an error to report.
bool onErr(const common::Error& err) noexcept;

// --- Assert ---------------------------------------------------------------

// An error that is not none is raised unchanged; further arguments are not used.
inline void Assert(const common::Error& err) {
  if (err) Raise(err);
}
template <class... Ignored>
void Assert(const common::Error& err, Ignored&&...) {
  if (err) Raise(err);
}
// False raises "assertion failed".
inline void Assert(bool ok) {
  if (!ok) Raise(common::NewError("assertion failed"));
}
// False raises the text verbatim (a per-cent sign stays).
inline void Assert(bool ok, std::string_view message) {
  if (!ok) Raise(common::NewError(std::string(message)));
}
// False raises the printf-style format filled with the values.
template <class A, class... Args>
void Assert(bool ok, std::string_view format, const A& first, const Args&... rest) {
  if (!ok) Raise(common::NewError(fmt::sprintf(format, first, rest...)));
}
// Only an error or a truth value can be asserted.
template <class T, class... Args>
  requires(!std::same_as<std::remove_cvref_t<T>, bool> &&
           !std::same_as<std::remove_cvref_t<T>, common::Error>)
void Assert(T&&, Args&&...) = delete;

// --- Catch ----------------------------------------------------------------

namespace detail {

struct Caught {
  common::Error err;
  Lines frames;
};

// Logs a caught error as one item; never fails.
void LogCaught(const Caught& caught, Attrs attrs) noexcept;

template <class H>
constexpr bool kNoHandler = std::same_as<std::remove_cvref_t<H>, std::nullptr_t>;
template <class H>
constexpr bool kSlot = std::same_as<std::remove_cvref_t<H>, common::Error*>;
template <class H>
constexpr bool kMapper = !kNoHandler<H> && !kSlot<H> && std::is_invocable_r_v<common::Error, H, common::Error>;

}  // namespace detail

template <class H, class Body, class... Pairs>
void Catch(H&& handler, Body&& body, Pairs&&... pairs) {
  static_assert(detail::kNoHandler<H> || detail::kSlot<H> || detail::kMapper<H>,
                "qlog.Catch: invalid handler (nullptr, common::Error* or Error(Error))");
  using Result = std::invoke_result_t<Body>;
  static_assert(std::is_void_v<Result> || (std::same_as<Result, common::Error> && detail::kSlot<H>),
                "a capture body returns nothing, or an error into an error-result slot");
  detail::Caught caught;
  try {
    if constexpr (std::is_void_v<Result>) {
      std::forward<Body>(body)();
    } else {
      *handler = std::forward<Body>(body)();
    }
  } catch (const Failure& f) {
    caught = detail::Caught{f.error(), f.frames()};
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must go on
  } catch (const std::exception& e) {
    caught = detail::Caught{common::NewError(e.what()), trace()};
  } catch (...) {
    caught = detail::Caught{common::NewError("unknown exception"), trace()};
  }
  if constexpr (detail::kSlot<H>) {
    if (caught.err) *handler = caught.err;
  } else if constexpr (detail::kMapper<H>) {
    const bool raised = static_cast<bool>(caught.err);
    caught.err = handler(caught.err);
    if (!raised && caught.err) caught.frames = trace();
  }
  if (caught.err) detail::LogCaught(caught, Parse(Attrs{}, std::forward<Pairs>(pairs)...));
}

}  // namespace qlog
