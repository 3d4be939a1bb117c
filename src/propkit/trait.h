// Traits: typed schemas over a property map, built from a catalogue text
// (a YAML list of property definitions).
//
// Through a trait a caller reads a property as a value of its declared type
// (value), and before a map is written back the trait drops the properties
// its catalogue does not define (cleanup, Encode). A fresh trait is built
// for every use; the catalogue texts the agent uses are parsed only once
// per process and every trait built from them shares the parsed table.
//
// Not thread-safe: a trait belongs to one thread (the shared tables are
// immutable). Nothing here logs or throws (beyond memory exhaustion).
#pragma once

#include "common/error.h"
#include "propkit/prop.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace propkit {

// "invalid trait definition", "undefined trait property",
// "trait property type mismatch"
const common::Error& ErrInvalidTrait();
const common::Error& ErrUndefinedProperty();
const common::Error& ErrTypeMismatch();

// A typed property value; monostate is null.
using TypedValue = std::variant<std::monostate, std::string, std::int64_t, double, bool>;

// Reads a stored text as its declared type; the key names the property in
// the mismatch error.
using Valuer = TypedValue (*)(const std::string& key, const std::string& text, common::Error& err);

struct Getter {
  std::string name;
  Valuer exec = nullptr;
  bool set = false;
  friend bool operator==(const Getter&, const Getter&) = default;
};

// Every defined key; a key whose row names no getter maps to nullopt.
using GetterTable = std::map<std::string, std::optional<Getter>>;

// The detail of a trait failure: Err is one of the three errors above and
// gives the text; Ref and Src say more.
using TraitDetail = std::variant<std::nullptr_t, std::string, common::Error, std::vector<std::string>>;
class TraitError : public common::ErrorValue {
 public:
  TraitError(common::Error err, TraitDetail ref, TraitDetail src)
      : ErrorValue(err.message()), Err(std::move(err)), Ref(std::move(ref)), Src(std::move(src)) {}
  common::Error Err;
  TraitDetail Ref;
  TraitDetail Src;
};

// An observer of trait failures; none is installed unless a program
// installs one.
using TraitErrorHook = std::function<void(const TraitError&)>;
void SetTraitErrorHook(TraitErrorHook hook);

// The valuers of the declared types.
TypedValue ValueString(const std::string& key, const std::string& text, common::Error& err);
TypedValue ValueInt64(const std::string& key, const std::string& text, common::Error& err);
TypedValue ValueFloat64(const std::string& key, const std::string& text, common::Error& err);
TypedValue ValueBool(const std::string& key, const std::string& text, common::Error& err);

class Trait {
 public:
  // Builds the getters table from the catalogue text. Does nothing when
  // the trait is already built. A faulty catalogue gives a TraitError
  // (Ref: the particular fault, Src: the text); the rows before the fault
  // stay entered.
  common::Error init(std::string_view text);

  // The property read as its declared type; null for an undefined key or a
  // key without getter. A malformed text gives the type's zero value and a
  // mismatch error.
  std::pair<TypedValue, common::Error> value(const std::string& key) const;

  // Removes the properties the catalogue does not define.
  void cleanup();
  // cleanup, then the JSON form of the properties.
  std::pair<std::string, common::Error> Encode();

  const std::string& help() const { return help_; }
  const GetterTable* getters() const { return getters_.get(); }
  Prop& props() { return props_; }
  const Prop& props() const { return props_; }

 private:
  std::string help_;
  std::shared_ptr<const GetterTable> getters_;
  Prop props_;
};

}  // namespace propkit
