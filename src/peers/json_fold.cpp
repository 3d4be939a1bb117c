#include "peers/json_fold.h"

#include "common/utf8.h"
#include "peers/json_raw.h"
#include "qlog/failure.h"

#include <unordered_map>

namespace agent {

namespace {

std::string_view KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

// The kind of a well-formed value's text.
std::string_view KindOfRaw(std::string_view raw) {
  const std::size_t i = raw.find_first_not_of(" \t\r\n");
  switch (i == std::string_view::npos ? 'n' : raw[i]) {
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case '[': return "array";
    case '{': return "object";
    case 'n': return "null";
    default: return "number";
  }
}

// The field a member's name is read into: the one of that exact name, or
// else the first whose name differs only in letter case.
template <class Field>
const Field* FieldFor(const std::vector<Field>& fields, std::string_view name) {
  const Field* match = nullptr;
  for (const auto& f : fields) {
    if (f.name == name) return &f;
    if (match == nullptr && common::EqualFold(f.name, name)) match = &f;
  }
  return match;
}

[[noreturn]] void Mismatch(std::string_view kind, std::string_view field, std::string_view type) {
  qlog::Raise(common::Errorf("json: cannot unmarshal %s into field %s of type %s", std::string(kind), std::string(field),
                             std::string(type)));
}

[[noreturn]] void Mismatch(const Json& v, std::string_view field, std::string_view type) {
  Mismatch(KindOf(v), field, type);
}

}  // namespace

void ReadObject(const Json& value, const std::vector<JsonField>& fields, std::string_view what) {
  if (value.is_null()) return;
  if (!value.is_object()) Mismatch(value, what, "object");
  for (const auto& [name, member] : value.items()) {
    const JsonField* match = FieldFor(fields, name);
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
    if (u > static_cast<std::uint64_t>(INT64_MAX)) Mismatch(value, field, "int");
    out = static_cast<std::int64_t>(u);
    return;
  }
  if (!value.is_number_integer()) Mismatch(value, field, "int");
  out = value.get<std::int64_t>();
}

void ReadUint(const Json& value, std::uint64_t& out, std::string_view field) {
  if (value.is_null()) return;
  if (!value.is_number_unsigned()) Mismatch(value, field, "uint");
  out = value.get<std::uint64_t>();
}

void ReadRawObject(std::string_view value, const std::vector<RawJsonField>& fields, std::string_view what) {
  const std::string_view kind = KindOfRaw(value);
  if (kind == "null") return;
  if (kind != "object") Mismatch(kind, what, "object");
  // As a document holds the members: a repeated name once, at its first
  // place, with its last value.
  auto members = JsonMembers(value);
  std::unordered_map<std::string_view, std::size_t> first;
  std::vector<bool> repeated(members.size(), false);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto [at, isNew] = first.emplace(members[i].first, i);
    if (isNew) continue;
    members[at->second].second = members[i].second;
    repeated[i] = true;
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (repeated[i]) continue;
    const auto& [name, member] = members[i];
    const RawJsonField* match = FieldFor(fields, name);
    if (match != nullptr && KindOfRaw(member) != "null") match->read(member);
  }
}

void ReadRawList(std::string_view value, const std::function<void(std::string_view raw)>& each,
                 std::string_view field) {
  const std::string_view kind = KindOfRaw(value);
  if (kind == "null") return;
  if (kind != "array") Mismatch(kind, field, "list");
  std::size_t i = value.find('[') + 1;
  // Bound: each turn moves past one element of the text; it ends at the
  // closing bracket (or at the end of a text that is not well-formed).
  for (;;) {
    const std::size_t end = SkipJsonValue(value, i);
    if (end == std::string_view::npos) return;  // ] (or a text that is not well-formed)
    const std::size_t start = value.find_first_not_of(" \t\r\n", i);
    each(value.substr(start, end - start));
    i = value.find_first_not_of(" \t\r\n", end);
    if (i == std::string_view::npos || value[i] != ',') return;
    ++i;
  }
}

std::size_t RawListSize(std::string_view value) {
  if (KindOfRaw(value) != "array") return 0;
  std::size_t n = 0;
  ReadRawList(value, [&](std::string_view) { ++n; }, "");
  return n;
}

// What a stream read (`in >> value`) does, without building a stream: the
// reader stops after the first value (not strict about what follows).
namespace {

// The document reader with a bound on nesting: past kMaxJsonDepth it stops
// (and says so) instead of building on.
class BoundedDom {
 public:
  using LeaveOut = std::function<bool(const std::string&)>;
  BoundedDom(Json& root, const LeaveOut* leaveOut) : dom_(root, true), leaveOut_(leaveOut) {}

  bool null() { return Skipped() || dom_.null(); }
  bool boolean(bool v) { return Skipped() || dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return Skipped() || dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Skipped() || dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return Skipped() || dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return Skipped() || dom_.string(v); }
  bool binary(Json::binary_t& v) { return Skipped() || dom_.binary(v); }
  bool start_object(std::size_t n) { return Deeper() && (skipAt_ != 0 || dom_.start_object(n)); }
  bool key(Json::string_t& k) {
    if (skipAt_ != 0) return true;
    if (depth_ == 1 && leaveOut_ != nullptr && (*leaveOut_)(k)) {
      skipAt_ = 1;
      return true;
    }
    return dom_.key(k);
  }
  bool end_object() { return --depth_, Skipped() || dom_.end_object(); }
  bool start_array(std::size_t n) { return Deeper() && (skipAt_ != 0 || dom_.start_array(n)); }
  bool end_array() { return --depth_, Skipped() || dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& e) {
    return dom_.parse_error(pos, token, e);
  }

  bool tooDeep = false;

 private:
  bool Deeper() {
    tooDeep = ++depth_ > common::kMaxJsonDepth;
    return !tooDeep;
  }
  // Whether the event (a scalar, or a container's end) belongs to a value
  // being left out; the value ends with it when it is at the member's depth.
  bool Skipped() {
    if (skipAt_ == 0) return false;
    if (depth_ == skipAt_) skipAt_ = 0;
    return true;
  }
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const LeaveOut* leaveOut_;
  int depth_ = 0;
  int skipAt_ = 0;  // the depth of the member being left out, 0 for none
};

Json ParseWith(const std::string& text, const BoundedDom::LeaveOut* leaveOut) {
  Json value;
  BoundedDom dom(value, leaveOut);
  try {
    Json::sax_parse(text.begin(), text.end(), &dom, Json::input_format_t::json, false);
  } catch (const Json::exception& e) {
    // The reader's message quotes what it last read: a reply's text, cut.
    qlog::Raise(common::NewError(common::CutForLog(e.what())));
  }
  if (dom.tooDeep) qlog::Raise(common::JsonTooDeep());
  return value;
}

}  // namespace

Json ParseFirst(const std::string& text) { return ParseWith(text, nullptr); }

Json ParseFirst(const std::string& text, const std::function<bool(const std::string& name)>& leaveOut) {
  return ParseWith(text, &leaveOut);
}

}  // namespace agent
