#include "dbhelpers/record.h"

#include <limits>

namespace dbhelpers {

std::string Record::Str(const std::string& name) const {
  const auto it = cols.find(name);
  if (it == cols.end() || !it->second) return "";
  return *it->second;
}

std::int64_t Record::Int(const std::string& name) const {
  const std::string s = Str(name);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return 0;
  // Accumulate as a negative number, which reaches the minimum exactly.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    const int d = s[i] - '0';
    if (acc < (kMin + d) / 10) overflow = true;
    if (!overflow) acc = acc * 10 - d;
  }
  if (overflow) return negative ? kMin : std::numeric_limits<std::int64_t>::max();
  if (negative) return acc;
  if (acc == kMin) return std::numeric_limits<std::int64_t>::max();
  return -acc;
}

void FetchRow(Rows rows, const std::function<bool(const Record&)>& fn) {
  const std::vector<std::string> columns = rows.Columns();
  std::vector<Value> values;
  while (rows.Next(values)) {
    Record record;
    for (std::size_t i = 0; i < columns.size(); ++i) record.cols[columns[i]] = std::move(values[i]);
    if (!fn(record)) break;
  }
  // The whole result was read when the query ran, so the walk itself
  // cannot end in an error; rows is closed on the way out.
}

namespace detail {

void ScanFail(std::size_t index, const std::string& column, const std::string& why) {
  qlog::Raise(common::Errorf("sql: Scan error on column index %d, name \"%s\": %s", static_cast<int>(index), column, why));
}

}  // namespace detail

}  // namespace dbhelpers
