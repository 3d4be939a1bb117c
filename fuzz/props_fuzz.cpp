// A device record's properties. Invariants: what was read is normalised
// (normalising it again changes nothing); the encoded record reads back to
// the same map, and encodes to the same text again.
#include "fuzz_check.h"
#include "propkit/prop.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string text = fuzzing::Text(data, size);
  propkit::Prop p;
  if (p.UnmarshalJSON(text)) {
    FUZZ_CHECK(p.m.empty());  // a failure leaves the map unchanged
    return 0;
  }
  for (const auto& [key, value] : p.m) {
    std::string k = key, v = value;
    FUZZ_CHECK(!propkit::normalize(k, v));
    FUZZ_CHECK(k == key && v == value);
  }
  const auto [encoded, err] = p.MarshalJSON();
  FUZZ_CHECK(!err);
  propkit::Prop back;
  FUZZ_CHECK(!back.UnmarshalJSON(encoded));
  const auto [exported, exportErr] = p.Export();
  FUZZ_CHECK(!exportErr);
  FUZZ_CHECK(back.m == exported.m);
  const auto [again, againErr] = back.MarshalJSON();
  FUZZ_CHECK(!againErr);
  FUZZ_CHECK(again == encoded);
  return 0;
}
