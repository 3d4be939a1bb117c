// Raw JSON text: finding the extent of values, reading an object's
// members as raw texts, and writing JSON the way the trace shows it
// (compacted, <, > and & escaped inside strings, indented).
//
// Thread-safe (pure functions). Nothing here throws except on memory
// exhaustion; malformed input gives npos or an empty result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent {

// The position after the JSON value that starts at pos (white space before
// it skipped), or npos when no well-formed value starts there or it nests
// deeper than 512 levels.
std::size_t SkipJsonValue(std::string_view s, std::size_t pos);

// The members of a well-formed object text, in document order: the name
// (unescaped) and the raw text of the value.
std::vector<std::pair<std::string, std::string_view>> JsonMembers(std::string_view object);

// A well-formed value without insignificant white space, with <, >, &,
// U+2028 and U+2029 inside strings written as \u escapes.
std::string CompactJson(std::string_view raw);

// A compact value indented by `indent` per level, ": " after names, empty
// objects and arrays kept as {} and [].
std::string IndentJson(std::string_view compact, std::string_view indent = "    ");

}  // namespace agent
