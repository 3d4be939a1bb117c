/*
 * Copies parsed JSON into typed variables, matching object keys to fields without regard to letter
 * case. ReadObject finds the field for a member and calls its read function, while the scalar, map
 * and list readers check one value's kind before taking it. A null value leaves the target as it
 * was, and a wrong kind raises through Mismatch with the field's name.
 */
#include "agent/json_fold.h"

#include "qlog/failure.h"

namespace agent {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for a negative argument, which a UTF-8 byte can be as a plain
    // char.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

[[noreturn]] void Mismatch(const Json& v, std::string_view field, std::string_view type) {
  qlog::Raise(common::Errorf("json: cannot unmarshal %s into field %s of type %s", KindOf(v), std::string(field),
                             std::string(type)));
}

}  // namespace

void ReadObject(const Json& value, const std::vector<JsonField>& fields, std::string_view what) {
  if (value.is_null()) return;
  if (!value.is_object()) Mismatch(value, what, "object");
  for (const auto& [name, member] : value.items()) {
    const JsonField* match = nullptr;
    for (const auto& f : fields) {
      if (f.name == name) {
        match = &f;
        break;
      }
      // Only the first case-insensitive match is kept, and the loop goes on because a later exact
      // name replaces it. With fields "ID" and "id", the member "id" picks "ID" first and then
      // settles on "id". A member without a match is ignored.
      if (match == nullptr && EqualFold(f.name, name)) match = &f;
    }
    if (match != nullptr && !member.is_null()) match->read(member);
  }
}

void ReadString(const Json& value, std::string& out, std::string_view field) {
  if (value.is_null()) return;
  if (!value.is_string()) Mismatch(value, field, "string");
  out = value.get<std::string>();
}

void ReadMap(const Json& value, std::map<std::string, std::string>& out, std::string_view field) {
  if (value.is_null()) return;
  if (!value.is_object()) Mismatch(value, field, "map");
  for (const auto& [k, v] : value.items()) {
    std::string text;
    // A null entry leaves text empty, so its key is still stored, with "". A wrong kind is
    // reported with the key appended, as in "labels.a".
    ReadString(v, text, std::string(field) + "." + k);
    out[k] = text;
  }
}

void ReadList(const Json& value, const std::function<void(const Json&)>& each, std::string_view field) {
  if (value.is_null()) return;
  if (!value.is_array()) Mismatch(value, field, "list");
  for (const auto& element : value) each(element);
}

void ReadInt(const Json& value, std::int64_t& out, std::string_view field) {
  if (value.is_null()) return;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // The cast below would turn 9223372036854775808 into a negative number, so it is refused.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) Mismatch(value, field, "int");
    out = static_cast<std::int64_t>(u);
    return;
  }
  if (!value.is_number_integer()) Mismatch(value, field, "int");
  out = value.get<std::int64_t>();
}

void ReadUint(const Json& value, std::uint64_t& out, std::string_view field) {
  if (value.is_null()) return;
  // The parser stores non-negative integers as unsigned, so -1 and 1.0 both fail here.
  if (!value.is_number_unsigned()) Mismatch(value, field, "uint");
  out = value.get<std::uint64_t>();
}

// What a stream read (`in >> value`) does, without building a stream: the
// reader stops after the first value (not strict about what follows).
Json ParseFirst(const std::string& text) {
  Json value;
  try {
    nlohmann::detail::json_sax_dom_parser<Json> dom(value, true);
    Json::sax_parse(text.begin(), text.end(), &dom, Json::input_format_t::json, false);
  } catch (const Json::exception& e) {
    qlog::Raise(common::NewError(e.what()));
  }
  return value;
}

}  // namespace agent
