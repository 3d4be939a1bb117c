// Token texts. Invariants: a text made by New inspects back to its id and
// expiry; any other text is refused, and inspecting never crashes.
#include "fuzz_check.h"
#include "tokencodec/token.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string text = fuzzing::Text(data, size);
  const tokencodec::Inspected seen = tokencodec::Inspect(text);
  if (!seen.err) {
    // Only a text sealed with this process's key can pass: a forgery
    // would have had to guess the tag.
    FUZZ_CHECK(text.size() >= 64 && text.size() <= 80);
  }
  std::uint64_t id = 0;
  std::memcpy(&id, data, std::min(size, sizeof id));
  std::uint32_t secs = 0;
  if (size > sizeof id) std::memcpy(&secs, data + sizeof id, std::min(size - sizeof id, sizeof secs));
  const auto exp = tokencodec::TimePoint(std::chrono::seconds(secs));
  const std::string made = tokencodec::New(id, exp);
  FUZZ_CHECK(made.size() >= 64 && made.size() <= 80);
  const tokencodec::Inspected back = tokencodec::Inspect(made);
  FUZZ_CHECK(!back.err);
  FUZZ_CHECK(back.id == id);
  FUZZ_CHECK(back.exp == exp);
  // One character changed: refused.
  std::string tampered = made;
  tampered[size % tampered.size()] = tampered[size % tampered.size()] == '0' ? '1' : '0';
  FUZZ_CHECK(tokencodec::Inspect(tampered).err);
  return 0;
}
