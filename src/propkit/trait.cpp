/*
 * Turns a YAML catalogue into a table of typed getters and uses it to read and prune a property
 * map. Trait::init has Build parse the text into rows and check them one by one; the two built-in
 * catalogues go through BuiltOnce, so their tables are made once and shared. Trait::value then
 * looks up the key's getter and lets its valuer convert the stored text, while cleanup and Encode
 * drop keys the table lacks. Faults inside the catalogue reader travel as a private exception that
 * Build turns into a returned error. Mismatches and dropped keys are also reported to a
 * process-wide hook guarded by a mutex.
 */
#include "propkit/trait.h"

#include "propkit/rules.h"
#include "propkit/traits.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace propkit {

namespace {

// The package's own raise, caught where a catalogue is read.
struct Raised {
  common::Error err;
};

[[noreturn]] void Raise(common::Error err) { throw Raised{std::move(err)}; }

struct PropDef {
  std::string Key;
  std::string Type;
  std::string Help;
  std::string Getter;
  bool Setter = false;
};

// A missing field gives an invalid node, on which IsNull would throw, so !node has to be tested
// first. Absent and null both read as "". yaml-cpp counts lines from 0, hence the + 1 in the
// message.
std::string ReadText(const YAML::Node& node, const char* field) {
  if (!node || node.IsNull()) return "";
  if (!node.IsScalar()) Raise(common::Errorf("yaml: line %d: cannot read %s as a text", node.Mark().line + 1, field));
  return node.Scalar();
}

bool ReadSetter(const YAML::Node& node) {
  if (!node || node.IsNull()) return false;
  // The tag "?" marks a plain, untagged scalar. A quoted "true" carries another tag and is
  // refused, as are plain words such as yes or on.
  if (node.IsScalar() && (node.Tag() == "?" || node.Tag() == "tag:yaml.org,2002:bool")) {
    const std::string& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  Raise(common::Errorf("yaml: line %d: cannot read setter as a boolean", node.Mark().line + 1));
}

// Only the shape is checked here; Build applies the rules on keys, types and getters. An empty
// text loads as null and gives no rows, which is a valid, empty catalogue.
std::vector<PropDef> ReadRows(std::string_view text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // YAML::Exception is converted here because Build catches Raised alone.
    Raise(common::NewError(e.what()));
  }
  std::vector<PropDef> rows;
  if (doc.IsNull()) return rows;
  if (!doc.IsSequence()) Raise(common::NewError("yaml: the catalogue is not a list of property definitions"));
  for (const auto& node : doc) {
    PropDef row;
    // A null list item still yields a row with all fields at their defaults, which Build then
    // treats as a help row because its key is empty.
    if (!node.IsNull()) {
      if (!node.IsMap())
        Raise(common::Errorf("yaml: line %d: a property definition must be a mapping", node.Mark().line + 1));
      row.Key = ReadText(node["key"], "key");
      row.Type = ReadText(node["type"], "type");
      row.Help = ReadText(node["help"], "help");
      row.Getter = ReadText(node["getter"], "getter");
      row.Setter = ReadSetter(node["setter"]);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// What init makes of a catalogue text: always the same for the same text,
// so the agent's own catalogues are built once and shared.
struct Built {
  std::string help;
  std::shared_ptr<const GetterTable> getters;  // null when the text could not be read
  common::Error fault;
};

// There are two kinds of failure. If the text cannot be read, getters stays null and the trait
// counts as unbuilt. If a row breaks a rule, fault is set but the table with the rows before it is
// still handed out.
Built Build(std::string_view text) {
  Built built;
  std::vector<PropDef> rows;
  try {
    rows = ReadRows(text);
  } catch (const Raised& r) {
    built.fault = r.err;
    return built;
  }
  auto table = std::make_shared<GetterTable>();
  try {
    for (const PropDef& row : rows) {
      if (row.Key.empty()) {
        // A row without a key carries the help text. The test looks at the text collected so far,
        // so an empty first help leaves room for a second: "" then "second" is accepted, "first"
        // then "second" is a fault.
        if (!built.help.empty()) Raise(common::NewError("trait help already defined"));
        built.help = row.Help;
        continue;
      }
      // The order of the checks decides which fault is reported: a second "ab" with a bad type is
      // reported as a duplicate.
      if (table->contains(row.Key)) Raise(common::Errorf("key '%s' already defined", row.Key));
      if (!KeyMatches(row.Key)) Raise(common::Errorf("key must match '^[A-Za-z]\\w{0,31}$' (%s)", row.Key));
      Valuer valuer = nullptr;
      if (row.Type.empty() || row.Type == "string") valuer = &ValueString;
      else if (row.Type == "int64") valuer = &ValueInt64;
      else if (row.Type == "float64") valuer = &ValueFloat64;
      else if (row.Type == "bool") valuer = &ValueBool;
      else Raise(common::Errorf("invalid property type '%s'", row.Type));
      // The key is entered without a getter so that cleanup keeps the property, although value
      // reads it as null. The type has been checked by now, so a bad type is a fault even here.
      if (row.Getter.empty()) {
        (*table)[row.Key] = std::nullopt;
        continue;
      }
      if (!GetterMatches(row.Getter))
        Raise(common::Errorf("getter must match '^[a-z][a-z0-9_]{0,30}[a-z0-9]$' (%s)", row.Getter));
      (*table)[row.Key] = Getter{row.Getter, valuer, row.Setter};
    }
  } catch (const Raised& r) {
    built.fault = r.err;
  }
  built.getters = std::move(table);
  return built;
}

// The text must be one of the two built-in catalogues, since whatever is not the first gets the
// second's table. The first call builds both, and C++ makes concurrent first calls wait for the
// initialisation. The objects are never deleted, so they stay usable while static destructors run.
const Built& BuiltOnce(std::string_view text) {
  static const Built* const neta = new Built(Build(kNetaDeviceSpec));
  static const Built* const netb = new Built(Build(kNetbNodeSpec));
  return text == kNetaDeviceSpec ? *neta : *netb;
}

std::mutex& HookMutex() {
  static auto* const mu = new std::mutex();
  return *mu;
}

TraitErrorHook& Hook() {
  static auto* const hook = new TraitErrorHook();
  return *hook;
}

void CallHook(const TraitError& e) {
  // The hook is copied under the lock and called after its release, so a hook may itself call
  // SetTraitErrorHook without deadlock. It also means that a replaced hook can still be running in
  // another thread after SetTraitErrorHook returns.
  TraitErrorHook hook;
  {
    std::lock_guard lock(HookMutex());
    hook = Hook();
  }
  if (hook) hook(e);
}

common::Error Mismatch(const std::string& key, const std::string& text, const char* type) {
  return common::Errorf("value of '%s' (%s) is not %s", key, text, type);
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only stand between digits, or between a base prefix and
// a digit.
bool UnderscoreOK(std::string_view s) {
  // saw holds the kind of the last character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore and '!' for anything else. An underscore needs '0' before it and a digit
  // after it: "0x_ff" passes, while "1__0" fails at the second underscore and "1_" at the end.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && IsHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Checks the float grammar: decimal digits with an optional point and
// e-exponent, or 0x hex digits with an optional point and a p-exponent.
bool FloatSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 1 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool digits = false;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // Underscores are skipped here; their places are checked by UnderscoreOK, which ValueFloat64
    // calls as well.
    if (c == '_') continue;
    if (c == '.') {
      if (point) return false;
      point = true;
      continue;
    }
    // In hexadecimal, e is a digit and is consumed here, which is why the exponent there starts
    // with p.
    if ((c >= '0' && c <= '9') || (hex && IsHexDigit(c))) {
      digits = true;
      continue;
    }
    break;
  }
  if (!digits) return false;
  if (i == s.size()) return !hex;  // a hexadecimal mantissa needs its p-exponent
  if (Lower(s[i]) != (hex ? 'p' : 'e')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool expDigits = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') continue;
    if (s[i] < '0' || s[i] > '9') return false;
    expDigits = true;
  }
  // At least one exponent digit is required, so "1e" and "1e+" are refused.
  return expDigits;
}

}  // namespace

const common::Error& ErrInvalidTrait() {
  static const auto* const err = new common::Error(common::NewError("invalid trait definition"));
  return *err;
}

const common::Error& ErrUndefinedProperty() {
  static const auto* const err = new common::Error(common::NewError("undefined trait property"));
  return *err;
}

const common::Error& ErrTypeMismatch() {
  static const auto* const err = new common::Error(common::NewError("trait property type mismatch"));
  return *err;
}

void SetTraitErrorHook(TraitErrorHook hook) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(hook);
}

TypedValue ValueString(const std::string&, const std::string& text, common::Error&) { return text; }

// Takes an optional sign, an optional base prefix and digits with underscores. On failure err is
// set and the result is 0, so callers must look at err to tell it from a stored "0".
TypedValue ValueInt64(const std::string& key, const std::string& text, common::Error& err) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    err = Mismatch(key, text, "int64");
    return std::int64_t{0};
  }
  unsigned base = 10;
  // A prefix needs at least one character after it. "0x" alone therefore falls to the octal
  // branch, where x is no digit, and is refused. "010" is octal and gives 8; "0" leaves no digits
  // for the loop, so n stays 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') base = 2, s.remove_prefix(2);
    else if (s.size() >= 3 && Lower(s[1]) == 'o') base = 8, s.remove_prefix(2);
    else if (s.size() >= 3 && Lower(s[1]) == 'x') base = 16, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  std::uint64_t n = 0;
  bool underscores = false;
  bool bad = false;
  for (const char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d = 0;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (Lower(c) >= 'a' && Lower(c) <= 'z') d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    else d = 99;
    // The bound is tested before the multiplication because unsigned arithmetic would wrap
    // unnoticed: n * base + d fits in 64 bits exactly when n is at most (UINT64_MAX - d) / base.
    // The 99 given to other characters exceeds every base.
    if (d >= base || n > (UINT64_MAX - d) / base) {
      bad = true;
      break;
    }
    n = n * base + d;
  }
  // The whole text is passed, since s has lost the prefix after which an underscore is allowed.
  if (underscores && !UnderscoreOK(text)) bad = true;
  // The negative range reaches one further: -9223372036854775808 is accepted, the same digits
  // without the sign are not.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (bad || n > limit) {
    err = Mismatch(key, text, "int64");
    return std::int64_t{0};
  }
  // Negating in unsigned arithmetic avoids signed overflow for 2^63, which converts to INT64_MIN.
  return negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

TypedValue ValueFloat64(const std::string& key, const std::string& text, common::Error& err) {
  std::string_view s = text;
  std::string_view unsigned_ = s;
  double sign = 1;
  if (!unsigned_.empty() && (unsigned_[0] == '+' || unsigned_[0] == '-')) {
    sign = unsigned_[0] == '-' ? -1 : 1;
    unsigned_.remove_prefix(1);
  }
  // The words for infinity and NaN hold no digits and would fail FloatSyntax, so they are handled
  // first.
  if (EqualFold(unsigned_, "inf") || EqualFold(unsigned_, "infinity")) return sign * HUGE_VAL;
  if (EqualFold(unsigned_, "nan")) return std::nan("");
  // strtod alone would be too lenient: it skips leading white space and takes "0x1" without an
  // exponent.
  if (!FloatSyntax(s) || (s.find('_') != std::string_view::npos && !UnderscoreOK(s))) {
    err = Mismatch(key, text, "float64");
    return 0.0;
  }
  std::string clean;
  for (const char c : s)
    if (c != '_') clean += c;
  // strtod sets errno on a range error but does not clear it on success. Only overflow is refused:
  // "1e400" is a mismatch, while "1e-400" underflows and is kept as 0.
  errno = 0;
  char* end = nullptr;
  // strtod reads the C locale's decimal point, which is the agent's locale.
  const double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size() || (errno == ERANGE && std::isinf(v))) {
    err = Mismatch(key, text, "float64");
    return 0.0;
  }
  return v;
}

TypedValue ValueBool(const std::string& key, const std::string& text, common::Error& err) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  err = Mismatch(key, text, "bool");
  return false;
}

common::Error Trait::init(std::string_view text) {
  if (getters_) return nullptr;
  const bool ours = text == kNetaDeviceSpec || text == kNetbNodeSpec;
  // Copying Built copies the pointer to the table, not the table, so traits of one built-in
  // catalogue share it.
  const Built built = ours ? BuiltOnce(text) : Build(text);
  if (built.getters) {
    help_ = built.help;
    getters_ = built.getters;
    // Building empties the property map, so init has to come before the properties are filled in.
    props_ = Prop{};
  }
  if (built.fault) return common::MakeError<TraitError>(ErrInvalidTrait(), built.fault, std::string(text));
  return nullptr;
}

std::pair<TypedValue, common::Error> Trait::value(const std::string& key) const {
  if (!getters_) return {std::monostate{}, nullptr};
  const auto it = getters_->find(key);
  if (it == getters_->end() || !it->second) return {std::monostate{}, nullptr};
  const auto stored = props_.m.find(key);
  // A property that is not stored reads as an empty text: fine for a string, a mismatch for the
  // other types.
  const std::string text = stored == props_.m.end() ? "" : stored->second;
  common::Error err;
  TypedValue v = it->second->exec(key, text, err);
  // The hook receives the general mismatch error with the detailed one in Ref; the caller gets the
  // detailed one directly.
  if (err) CallHook(TraitError(ErrTypeMismatch(), err, nullptr));
  return {std::move(v), err};
}

void Trait::cleanup() {
  // Keys are compared exactly as stored, without trimming. On an unbuilt trait there is no table,
  // so every property counts as undefined and is removed.
  std::vector<std::string> undefined;
  for (const auto& [k, v] : props_.m)
    if (!getters_ || !getters_->contains(k)) undefined.push_back(k);
  if (undefined.empty()) return;
  // The JSON is taken before the erasure so that the hook sees the dropped values; it is empty if
  // the map cannot be marshalled.
  auto [before, err] = props_.MarshalJSON();
  CallHook(TraitError(ErrUndefinedProperty(), undefined, err ? std::string() : before));
  for (const auto& k : undefined) props_.m.erase(k);
}

std::pair<std::string, common::Error> Trait::Encode() {
  // The removal stays in effect even if the marshalling after it fails.
  cleanup();
  auto [text, err] = props_.MarshalJSON();
  if (err) return {"", err};
  return {text, nullptr};
}

}  // namespace propkit
