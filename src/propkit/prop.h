// Prop: a device's properties, a flat map of text keys to text values,
// with the normalisation every entry passes and the JSON form stored in
// the database.
//
// Normalisation: the key is trimmed and must be an ASCII letter followed by
// at most 31 letters, digits or underscores; the value may hold no comma,
// its white-space runs become one space and it is trimmed (bad UTF-8 bytes
// read as U+FFFD).
//
// Not thread-safe: a Prop belongs to one thread. Nothing here logs or
// throws (beyond memory exhaustion): failures are returned.
#pragma once

#include "common/error.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace propkit {

// "key format error"
const common::Error& ErrKeyFormat();
// "key contains comma" (the value held the comma)
const common::Error& ErrKeyComma();

// Normalises key and value in place. The key is trimmed even when it then
// fails; the value is replaced only on success.
common::Error normalize(std::string& key, std::string& value);

class Prop {
 public:
  std::map<std::string, std::string> m;

  // A normalised copy without empty values; this map is unchanged.
  std::pair<Prop, common::Error> Export() const;
  // The JSON form of Export: compact, keys in ascending byte order.
  std::pair<std::string, common::Error> MarshalJSON() const;
  // Adds the normalised entries of a JSON object of text (or null) values.
  // On any failure the map is unchanged.
  common::Error UnmarshalJSON(std::string_view bytes);
  // Adds or replaces entries; answers whether anything changed. On a
  // failure nothing is stored.
  std::pair<bool, common::Error> Merge(const std::map<std::string, std::string>& other);
};

}  // namespace propkit
