// Values of log items: the kinds an attribute can hold and the conversion
// of any C++ value into one of them.
//
// A logger converts every preset and argument value when it is called (a
// pointer excepted: it is kept and followed only when the item is written).
// The conversion table, first match wins:
//   nullptr, a null Error                -> "<nil>"
//   common::Error, std::exception        -> its message, cleaned into lines
//   text (string, string_view, char*)    -> cleaned into lines
//   Hex8/16/32/64, Addr                  -> zero-padded lower-case hex
//   bool                                 -> "true" / "false"
//   integers of any width (char too)     -> decimal
//   float, double                        -> shortest round-trip decimal
//   std::complex                         -> "(re+imi)"
//   Bytes (vector/span of bytes)         -> the bytes, unchanged
//   qlog::Time, system_clock time_point  -> RFC 3339 with fraction
//   std::chrono::duration                -> 1h2m3.5s style
//   T* (not char)                        -> a reference (Ref)
//   other enums                          -> decimal of the underlying value
//   anything with operator<<             -> what it streams
//   anything else                        -> "<type name>"
// One cleaned line is stored as text, several as Lines.
//
// Thread-safe: pure functions. Conversions throw only on memory exhaustion.
#pragma once

#include "common/error.h"

#include <chrono>
#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

namespace qlog {

// Numbers that are logged in hexadecimal: qlog::Hex16{0x1f} -> "001f".
enum class Hex8 : std::uint8_t {};
enum class Hex16 : std::uint16_t {};
enum class Hex32 : std::uint32_t {};
enum class Hex64 : std::uint64_t {};
// A memory address, logged as 16 hexadecimal digits.
enum class Addr : std::uintptr_t {};

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// A point in time together with the zone offset it is shown in.
struct Time {
  std::chrono::system_clock::time_point tp;
  int offset = 0;  // seconds east of UTC

  // tp in the process's local time zone.
  static Time Local(std::chrono::system_clock::time_point tp);
};

// A value as it is written: one line, several lines, or bytes.
using Plain = std::variant<std::string, Lines, Bytes>;
// A reference to a value, rendered only when the item is written.
struct Ref {
  std::function<Plain()> render;
};
// What pairing stores under "!BADKEY": the argument that stood where a name
// was expected. It is written as an empty value.
struct Unconverted {
  std::string type;
};

using Value = std::variant<std::string, Lines, Bytes, Ref, Unconverted>;
using Attrs = std::map<std::string, Value>;

// Cleans a text into lines (see the layout rules): trailing " \t\r\n"
// removed, CR LF and lone CR or LF end a line, other white space becomes a
// space, unprintable characters are dropped, invalid UTF-8 becomes U+FFFD.
// Always at least one line.
Lines CleanLines(std::string_view text);
// CleanLines for the common case of a single line: appends the line to out
// and returns true; when the text has several lines, leaves out as it was
// and returns false.
bool CleanOneLine(std::string_view text, std::string& out);
// Whether cleaning leaves the text as it is (one line, nothing to drop or
// replace, no trailing white space).
bool IsClean(std::string_view text);
// CleanLines as a value: text for one line, Lines for several.
Plain CleanText(std::string_view text);

std::string FormatFloat(double v);
std::string FormatComplex(double re, double im);
// Go-style duration text: 1h2m3.5s, 1.5ms, 0s.
std::string FormatDuration(std::int64_t nanoseconds);
// RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string FormatTime(const Time& t);
std::string FormatHex(std::uint64_t v, int digits);
std::string Demangle(const char* mangled);

namespace detail {

template <class T>
using Bare = std::remove_cvref_t<T>;

template <class T>
concept Text = std::same_as<Bare<T>, std::string> || std::same_as<Bare<T>, std::string_view> ||
               std::same_as<std::decay_t<T>, const char*> || std::same_as<std::decay_t<T>, char*>;

template <class T>
std::string_view TextOf(const T& t) {
  if constexpr (std::is_array_v<T>) {
    return std::string_view(t);
  } else if constexpr (std::is_pointer_v<T>) {
    return t ? std::string_view(t) : std::string_view();
  } else {
    return std::string_view(t);
  }
}

template <class T>
struct IsComplex : std::false_type {};
template <class F>
struct IsComplex<std::complex<F>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept ByteRange =
    std::same_as<T, Bytes> || std::same_as<T, std::vector<std::byte>> ||
    std::same_as<T, std::span<const std::uint8_t>> || std::same_as<T, std::span<std::uint8_t>> ||
    std::same_as<T, std::span<const std::byte>> || std::same_as<T, std::span<std::byte>>;

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

template <class T>
concept HexType = std::same_as<T, Hex8> || std::same_as<T, Hex16> || std::same_as<T, Hex32> ||
                  std::same_as<T, Hex64>;

// Whether a value of type T converts by one of the table's own rows, so
// that a pointer to it is followed when written.
template <class T>
constexpr bool kTableKind =
    Text<T> || std::same_as<T, common::Error> || std::is_base_of_v<std::exception, T> ||
    std::same_as<T, std::nullptr_t> || HexType<T> || std::same_as<T, Addr> ||
    std::is_arithmetic_v<T> || IsComplex<T>::value || ByteRange<T> || std::same_as<T, Time> ||
    std::same_as<T, std::chrono::system_clock::time_point> || IsDuration<T>::value;

template <class T>
std::string TypeName() {
  return Demangle(typeid(T).name());
}

}  // namespace detail

// Converts a value by the table, without the reference row.
template <class T>
Plain ToPlain(const T& v) {
  using B = detail::Bare<T>;
  if constexpr (std::same_as<B, std::nullptr_t>) {
    return std::string("<nil>");
  } else if constexpr (std::same_as<B, common::Error>) {
    if (!v) return std::string("<nil>");
    return CleanText(v.message());
  } else if constexpr (std::is_base_of_v<std::exception, B>) {
    return CleanText(v.what());
  } else if constexpr (detail::Text<T>) {
    if constexpr (std::is_pointer_v<B>) {
      if (v == nullptr) return std::string("<nil>");
    }
    return CleanText(detail::TextOf(v));
  } else if constexpr (detail::HexType<B>) {
    return FormatHex(static_cast<std::uint64_t>(v), static_cast<int>(2 * sizeof(B)));
  } else if constexpr (std::same_as<B, Addr>) {
    return FormatHex(static_cast<std::uint64_t>(v), 16);
  } else if constexpr (std::same_as<B, bool>) {
    return std::string(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<B>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<B>) {
    return FormatFloat(static_cast<double>(v));
  } else if constexpr (detail::IsComplex<B>::value) {
    return FormatComplex(static_cast<double>(v.real()), static_cast<double>(v.imag()));
  } else if constexpr (detail::ByteRange<B>) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
    return Bytes(p, p + v.size());
  } else if constexpr (std::same_as<B, Time>) {
    return FormatTime(v);
  } else if constexpr (std::same_as<B, std::chrono::system_clock::time_point>) {
    return FormatTime(Time::Local(v));
  } else if constexpr (detail::IsDuration<B>::value) {
    return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (std::is_pointer_v<B>) {
    // A pointer as a plain value: its address.
    return "0x" + FormatHex(reinterpret_cast<std::uintptr_t>(v), 0);
  } else if constexpr (std::is_enum_v<B>) {
    return std::to_string(static_cast<std::underlying_type_t<B>>(v));
  } else if constexpr (detail::Streamable<B>) {
    std::ostringstream os;
    os << v;
    return CleanText(os.str());
  } else {
    return "<" + detail::TypeName<B>() + ">";
  }
}

// Converts a value by the whole table: pointers become references that are
// followed when the item is written; a null pointer is written as "<nil>".
template <class T>
Value Convert(const T& v) {
  if constexpr (std::is_pointer_v<std::decay_t<T>> && !detail::Text<T>) {
    using P = std::decay_t<T>;
    using Pointee = std::remove_cv_t<std::remove_pointer_t<P>>;
    const P p = v;
    return Ref{[p]() -> Plain {
      if (p == nullptr) return std::string("<nil>");
      if constexpr (detail::kTableKind<Pointee>) {
        return ToPlain(*p);
      } else {
        return ToPlain(static_cast<const void*>(p));
      }
    }};
  } else {
    // The commonest values, a text that cleaning keeps and an integer, are
    // made straight into the value: the same text as the table's, without
    // its Plain in between.
    using B = detail::Bare<T>;
    if constexpr (detail::Text<T> && !std::is_pointer_v<B>) {
      const std::string_view text = detail::TextOf(v);
      if (IsClean(text)) return Value(std::in_place_index<0>, text);
    } else if constexpr (std::is_integral_v<B> && !std::same_as<B, bool>) {
      return Value(std::in_place_index<0>, std::to_string(v));
    }
    return std::visit([](auto&& x) -> Value { return std::move(x); }, ToPlain(v));
  }
}

}  // namespace qlog
