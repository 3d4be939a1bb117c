#include "propkit/prop.h"

#include "common/utf8.h"
#include "propkit/rules.h"

#include <nlohmann/json.hpp>

namespace propkit {

const common::Error& ErrKeyFormat() {
  static const auto* const err = new common::Error(common::NewError("key format error"));
  return *err;
}

const common::Error& ErrKeyComma() {
  static const auto* const err = new common::Error(common::NewError("key contains comma"));
  return *err;
}

namespace {

// Whether the value is already normalised and plain ASCII: printable
// characters, single inner spaces, no comma. Most stored values are.
bool PlainNormalised(std::string_view v) {
  if (v.empty()) return true;
  if (v.front() == ' ' || v.back() == ' ') return false;
  char prev = 0;
  for (const char c : v) {
    if (c < 0x20 || c > 0x7E || c == ',' || (c == ' ' && prev == ' ')) return false;
    prev = c;
  }
  return true;
}

}  // namespace

common::Error normalize(std::string& key, std::string& value) {
  if (!KeyMatches(key)) {  // a well-formed key needs no trimming
    key = std::string(common::TrimSpace(key));
    if (!KeyMatches(key)) return ErrKeyFormat();
  }
  if (PlainNormalised(value)) return nullptr;
  std::string out;
  out.reserve(value.size());
  bool prevSpace = false;
  for (std::size_t i = 0; i < value.size();) {
    const char32_t c = common::DecodeRune(value, i);
    if (c == ',') return ErrKeyComma();
    if (common::IsSpace(c)) {
      if (!prevSpace) out += ' ';
      prevSpace = true;
    } else {
      common::AppendRune(out, c);
      prevSpace = false;
    }
  }
  value = std::string(common::TrimSpace(out));
  return nullptr;
}

std::pair<Prop, common::Error> Prop::Export() const {
  Prop out;
  for (const auto& [k, v] : m) {
    std::string key = k;
    std::string value = v;
    if (auto err = normalize(key, value)) return {Prop{}, err};
    if (!value.empty()) out.m[key] = value;
  }
  return {out, nullptr};
}

std::pair<std::string, common::Error> Prop::MarshalJSON() const {
  auto [exported, err] = Export();
  if (err) return {"", err};
  std::string text = "{";
  bool first = true;
  for (const auto& [k, v] : exported.m) {  // std::map: ascending byte order
    if (!first) text += ',';
    first = false;
    text += common::JsonQuote(k) + ":" + common::JsonQuote(v);
  }
  return {text + "}", nullptr};
}

common::Error Prop::UnmarshalJSON(std::string_view bytes) {
  nlohmann::json doc;
  try {
    // Bad UTF-8 inside a text reads as U+FFFD, as the record's writers
    // would have read it.
    doc = nlohmann::json::parse(common::ValidUtf8(bytes));
  } catch (const nlohmann::json::exception& e) {
    return common::NewError(e.what());
  }
  if (doc.is_null()) return nullptr;
  if (!doc.is_object()) return common::Errorf("json: cannot unmarshal %s into a property map", doc.type_name());
  // Every member is read before anything is normalised, so that a value of
  // the wrong kind is reported first, as the reader reports it.
  for (const auto& [k, v] : doc.items()) {
    if (!v.is_null() && !v.is_string())
      return common::Errorf("json: cannot unmarshal %s into the text value of \"%s\"", v.type_name(), k);
  }
  std::map<std::string, std::string> normalised;
  for (auto& [dk, dv] : doc.items()) {
    std::string k = dk;
    std::string v = dv.is_null() ? std::string() : std::move(dv.get_ref<std::string&>());
    if (auto err = normalize(k, v)) return err;
    normalised.insert_or_assign(std::move(k), std::move(v));
  }
  if (m.empty()) {
    m = std::move(normalised);
  } else {
    for (auto& [k, v] : normalised) m.insert_or_assign(k, std::move(v));
  }
  return nullptr;
}

std::pair<bool, common::Error> Prop::Merge(const std::map<std::string, std::string>& other) {
  std::map<std::string, std::string> normalised;
  for (const auto& [ok, ov] : other) {
    std::string k = ok;
    std::string v = ov;
    if (auto err = normalize(k, v)) return {false, err};
    normalised[k] = v;
  }
  bool changed = false;
  for (auto& [k, v] : normalised) {
    const auto it = m.find(k);
    if (it != m.end() && it->second == v) continue;
    m[k] = std::move(v);
    changed = true;
  }
  return {changed, nullptr};
}

}  // namespace propkit
