#include "peers/json_fold.h"

#include "common/utf8.h"
#include "qlog/failure.h"

namespace agent {

namespace {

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
      if (match == nullptr && common::EqualFold(f.name, name)) match = &f;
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

// What a stream read (`in >> value`) does, without building a stream: the
// reader stops after the first value (not strict about what follows).
namespace {

// The document reader with a bound on nesting: past kMaxJsonDepth it stops
// (and says so) instead of building on.
class BoundedDom {
 public:
  explicit BoundedDom(Json& root) : dom_(root, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return Deeper() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool end_object() { return --depth_, dom_.end_object(); }
  bool start_array(std::size_t n) { return Deeper() && dom_.start_array(n); }
  bool end_array() { return --depth_, dom_.end_array(); }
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
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
};

}  // namespace

Json ParseFirst(const std::string& text) {
  Json value;
  BoundedDom dom(value);
  try {
    Json::sax_parse(text.begin(), text.end(), &dom, Json::input_format_t::json, false);
  } catch (const Json::exception& e) {
    // The reader's message quotes what it last read: a reply's text, cut.
    qlog::Raise(common::NewError(common::CutForLog(e.what())));
  }
  if (dom.tooDeep) qlog::Raise(common::JsonTooDeep());
  return value;
}

}  // namespace agent
