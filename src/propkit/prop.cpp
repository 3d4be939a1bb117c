#include "propkit/prop.h"

#include "common/utf8.h"
#include "propkit/rules.h"

#include <nlohmann/json.hpp>

#include <algorithm>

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

// Whether normalising leaves the value as it is: valid UTF-8, no comma (that
// fails), no white space but single inner spaces.
bool Normalised(std::string_view v) {
  if (PlainNormalised(v)) return true;
  bool prevSpace = true;  // nothing may start with a space
  for (std::size_t i = 0; i < v.size();) {
    const std::size_t start = i;
    const char32_t c = common::DecodeRune(v, i);
    if (c == ',' || (c == common::kReplacement && i - start == 1)) return false;
    if (common::IsSpace(c)) {
      if (c != ' ' || prevSpace) return false;
      prevSpace = true;
    } else {
      prevSpace = false;
    }
  }
  return !prevSpace;  // nor end with one
}

// Whether every key is well-formed, so that normalising leaves the keys,
// and with them the order, as they are.
bool KeysMatch(const std::map<std::string, std::string>& m) {
  return std::all_of(m.begin(), m.end(), [](const auto& kv) { return KeyMatches(kv.first); });
}

// The value part of normalize.
common::Error normalizeValue(std::string& value) {
  if (Normalised(value)) return nullptr;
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

// The members of a JSON object as the property reader takes them: texts
// (null reads as the empty text) and, by type name, members of any other
// kind; a later member of the same name replaces an earlier one. Read
// without building the document.
class MemberReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::map<std::string, std::string> texts;
  std::map<std::string, const char*> others;
  const char* top = "object";  // the document's own kind
  std::string error;

  bool null() override { return Text(nullptr, "null"); }
  bool boolean(bool) override { return Other("boolean"); }
  bool number_integer(number_integer_t) override { return Other("number"); }
  bool number_unsigned(number_unsigned_t) override { return Other("number"); }
  bool number_float(number_float_t, const string_t&) override { return Other("number"); }
  bool string(string_t& v) override { return Text(&v, "string"); }
  bool binary(binary_t&) override { return Other("binary"); }
  bool start_object(std::size_t) override { return Open("object"); }
  bool start_array(std::size_t) override { return Open("array"); }
  bool end_object() override { return --depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  bool Text(string_t* v, const char* type) {
    if (depth_ == 0) {
      top = type;
    } else if (depth_ == 1) {
      others.erase(key_);
      // Members usually come in ascending order: the end is the place.
      texts.insert_or_assign(texts.end(), std::move(key_), v != nullptr ? std::move(*v) : std::string());
    }
    return true;
  }
  bool Other(const char* type) {
    if (depth_ == 0) {
      top = type;
    } else if (depth_ == 1) {
      texts.erase(key_);
      others.insert_or_assign(std::move(key_), type);
    }
    return true;
  }
  bool Open(const char* type) {
    if (depth_ >= common::kMaxJsonDepth) {
      error = common::JsonTooDeep();
      return false;  // ends the reading
    }
    if (depth_ == 0 && type != std::string_view("object")) top = type;
    if (depth_ == 1) Other(type);
    ++depth_;
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

}  // namespace

common::Error normalize(std::string& key, std::string& value) {
  if (!KeyMatches(key)) {  // a well-formed key needs no trimming
    key = std::string(common::TrimSpace(key));
    if (!KeyMatches(key)) return ErrKeyFormat();
  }
  return normalizeValue(value);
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
  if (!KeysMatch(m)) {  // keys change, and with them the order: Export first
    auto [exported, err] = Export();
    if (err) return {"", err};
    return exported.MarshalJSON();
  }
  // Keys stay as they are: each value is normalised on its own, and only
  // when it would change.
  std::string text = "{";
  std::string fixed;
  for (const auto& [k, v] : m) {  // std::map: ascending byte order
    std::string_view value = v;
    if (!Normalised(v)) {
      fixed = v;
      if (auto err = normalizeValue(fixed)) return {"", err};
      value = fixed;
    }
    if (value.empty()) continue;
    if (text.size() > 1) text += ',';
    common::AppendJsonQuoted(text, k);
    text += ':';
    common::AppendJsonQuoted(text, value);
  }
  text += '}';
  return {text, nullptr};
}

common::Error Prop::UnmarshalJSON(std::string_view bytes) {
  MemberReader doc;
  // Bad UTF-8 inside a text reads as U+FFFD, as the record's writers
  // would have read it.
  if (!nlohmann::json::sax_parse(common::ValidUtf8(bytes), &doc)) return common::NewError(doc.error);
  if (doc.top == std::string_view("null")) return nullptr;
  if (doc.top != std::string_view("object"))
    return common::Errorf("json: cannot unmarshal %s into a property map", doc.top);
  // Every member is read before anything is normalised, so that a value of
  // the wrong kind is reported first (the first by name), as the reader
  // reports it.
  if (!doc.others.empty())
    return common::Errorf("json: cannot unmarshal %s into the text value of \"%s\"", doc.others.begin()->second,
                          doc.others.begin()->first);
  std::map<std::string, std::string> normalised;
  if (KeysMatch(doc.texts)) {  // the usual case: keys stay as they are, values in place
    for (auto& [k, v] : doc.texts)
      if (auto err = normalizeValue(v)) return err;
    normalised = std::move(doc.texts);
  } else {
    for (auto& [dk, dv] : doc.texts) {
      std::string k = dk;
      std::string v = std::move(dv);
      if (auto err = normalize(k, v)) return err;
      normalised.insert_or_assign(std::move(k), std::move(v));
    }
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
