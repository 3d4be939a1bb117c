// common::Error: the error value of the whole agent.
//
// An error is an immutable object shared by reference: copying an Error
// copies the reference, and two Errors compare equal only when they are the
// very same object (so a caller can test for a known error such as the
// database's no-row answer by identity). A default-constructed Error is
// "none". Components may derive from ErrorValue to carry more than a text
// (a database error number, say) and recover it with `as<T>()`.
//
// Thread-safe: errors are immutable. Nothing here throws except on memory
// exhaustion (and Errorf on a malformed format).
#pragma once

#include <fmt/printf.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace common {

class ErrorValue {
 public:
  explicit ErrorValue(std::string message) : message_(std::move(message)) {}
  virtual ~ErrorValue() = default;
  ErrorValue(const ErrorValue&) = delete;
  ErrorValue& operator=(const ErrorValue&) = delete;

  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: "return nullptr" reads as "no error"
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  explicit operator bool() const { return value_ != nullptr; }

  // The error's text; the empty text for none.
  const std::string& message() const;

  // The derived error value, or nullptr when this error is none or of
  // another kind.
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(value_.get());
  }

  const ErrorValue* get() const { return value_.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }
  friend bool operator==(const Error& a, std::nullptr_t) { return !a.value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// A new error with the given text.
Error NewError(std::string message);

// A new error whose text is a printf-style format filled with the values.
template <class... Args>
Error Errorf(const std::string& format, const Args&... args) {
  return NewError(fmt::sprintf(format, args...));
}

// A new error of a derived kind: MakeError<DbError>(text, number).
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace common
