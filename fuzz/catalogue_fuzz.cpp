// A catalogue text, and a record read through it. Invariants: building
// and reading never crash; the encoded record, read through the same
// catalogue again, encodes to the same text (cleaning up is done at once).
#include "fuzz_check.h"
#include "propkit/trait.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // The first line is a property record to read through the trait, the
  // rest the catalogue.
  const std::string input = fuzzing::Text(data, size);
  const auto nl = input.find('\n');
  const std::string record = nl == std::string::npos ? "" : input.substr(0, nl);
  const std::string catalogue = nl == std::string::npos ? input : input.substr(nl + 1);

  propkit::Trait t;
  const common::Error err = t.init(catalogue);
  if (t.props().UnmarshalJSON(record)) return 0;
  for (const auto& [key, text] : std::map<std::string, std::string>(t.props().m)) {
    const auto [value, valueErr] = t.value(key);
    (void)value;
    (void)valueErr;
  }
  if (err) return 0;
  const auto [encoded, encodeErr] = t.Encode();
  if (encodeErr) return 0;
  propkit::Trait again;
  FUZZ_CHECK(!again.init(catalogue));
  FUZZ_CHECK(!again.props().UnmarshalJSON(encoded));
  const auto [twice, twiceErr] = again.Encode();  // nothing more to clean up
  FUZZ_CHECK(!twiceErr);
  FUZZ_CHECK(twice == encoded);
  return 0;
}
