// Reading query results: FetchRow walks rows as name-to-text records, Scan
// reads a single row into typed destinations.
//
// Thread-safe as far as their arguments are. FetchRow and Scan raise
// (qlog::Failure) the client's errors unchanged; Scan tolerates no row.
#pragma once

#include "dbhelpers/db.h"
#include "qlog/failure.h"

#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

namespace dbhelpers {

// One result row: column name to text, nullopt for NULL.
class Record {
 public:
  std::map<std::string, Value> cols;

  // The column's text; empty when missing or NULL.
  std::string Str(const std::string& name) const;
  // Str read as a decimal integer with an optional sign; anything else
  // (empty text too) is 0, a number beyond 64 bits the nearest limit.
  std::int64_t Int(const std::string& name) const;
};

// Calls fn with a fresh Record for each row, in the server's order, until
// fn answers false. The result is closed when FetchRow is left, whatever
// way it is left.
void FetchRow(Rows rows, const std::function<bool(const Record&)>& fn);

namespace detail {

[[noreturn]] void ScanFail(std::size_t index, const std::string& column, const std::string& why);

template <class T>
void ScanValue(const Value& v, T& dest, std::size_t index, const std::string& column) {
  if constexpr (std::is_same_v<T, Value>) {
    dest = v;
  } else {
    if (!v) ScanFail(index, column, "converting NULL to a value is unsupported");
    if constexpr (std::is_same_v<T, std::string>) {
      dest = *v;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (*v == "1" || *v == "true") dest = true;
      else if (*v == "0" || *v == "false") dest = false;
      else ScanFail(index, column, "\"" + *v + "\" is not a truth value");
    } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
      T out{};
      const auto r = std::from_chars(v->data(), v->data() + v->size(), out);
      if (r.ec != std::errc() || r.ptr != v->data() + v->size() || v->empty())
        ScanFail(index, column, "\"" + *v + "\" does not fit the destination");
      dest = out;
    } else {
      static_assert(std::is_same_v<T, std::string>, "unsupported Scan destination");
    }
  }
}

}  // namespace detail

// Reads the row into the destinations (std::string, std::optional<
// std::string> for a column that may be NULL, integers, floating point,
// bool). No row: the destinations keep their values and nothing is
// raised. Any other error, a NULL into a destination that cannot hold it,
// a text that does not fit and a count mismatch are raised.
template <class... Dest>
void Scan(const Row& row, Dest&... dests) {
  if (row.err == ErrNoRows()) return;
  qlog::Assert(row.err);
  if (row.values.size() != sizeof...(Dest)) {
    qlog::Raise(common::Errorf("sql: expected %d destination arguments in Scan, not %d",
                               static_cast<int>(row.values.size()), static_cast<int>(sizeof...(Dest))));
  }
  std::size_t i = 0;
  ((detail::ScanValue(row.values[i], dests, i, row.columns[i]), ++i), ...);
}

}  // namespace dbhelpers
