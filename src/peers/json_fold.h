// Decoding JSON objects into records the way the peers' replies need:
// member names match field names without regard to letter case (an exact
// match preferred), later members win, members without a field are
// ignored, null leaves a field as it was, and a value of the wrong kind is
// an error.
//
// Thread-safe (pure functions). The Read* functions raise (qlog::Failure)
// on a value of the wrong kind.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

using Json = nlohmann::ordered_json;

// One field of a record: its name and how to read a member into it.
struct JsonField {
  std::string_view name;
  std::function<void(const Json&)> read;
};

// Reads the object's members into the fields. A non-object other than null
// is an error naming `what`.
void ReadObject(const Json& value, const std::vector<JsonField>& fields, std::string_view what);

void ReadString(const Json& value, std::string& out, std::string_view field);
// Adds the members of an object of texts; null does nothing.
void ReadMap(const Json& value, std::map<std::string, std::string>& out, std::string_view field);
// Calls each for every element of an array; null does nothing.
void ReadList(const Json& value, const std::function<void(const Json&)>& each, std::string_view field);
void ReadInt(const Json& value, std::int64_t& out, std::string_view field);
void ReadUint(const Json& value, std::uint64_t& out, std::string_view field);

// The same rules read from the text of a well-formed value (as a reply's
// data is), for values too large to hold whole as a document: each field is
// handed the raw text of its member's value, each element of a list its
// own. Repeated members count as in a document: once, at the first place,
// with the last value.
struct RawJsonField {
  std::string_view name;
  std::function<void(std::string_view raw)> read;
};
void ReadRawObject(std::string_view value, const std::vector<RawJsonField>& fields, std::string_view what);
void ReadRawList(std::string_view value, const std::function<void(std::string_view raw)>& each,
                 std::string_view field);
// The number of elements of a well-formed array text; 0 for another value.
std::size_t RawListSize(std::string_view value);

// Parses the first JSON value of the text (what follows it is ignored).
// Raises the reader's error (cut to 1 KiB), or "json: nesting deeper than
// 512 levels" for a value nested deeper.
Json ParseFirst(const std::string& text);
// The same, except that the values of the top object's members whose names
// `leaveOut` accepts are read (and checked as above) but left out of the
// document, with their names.
Json ParseFirst(const std::string& text, const std::function<bool(const std::string& name)>& leaveOut);

}  // namespace agent
