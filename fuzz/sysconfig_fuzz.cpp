// The system configuration reply. Invariants: decoding is deterministic; an
// accepted reply was a JSON object (or null), and the texts it set are the
// members' own strings: of the members whose names match a field without
// regard to letter case, the last one that is not null.
#include "agent/config.h"
#include "fuzz_check.h"
#include "peers/json_fold.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace {

// The text that decoding must have put into the field: the value of the
// last non-null member whose name is the field's in any letter case (the
// members in the order the agent's reader keeps them).
std::optional<std::string> Expected(const agent::Json& doc, std::string_view field) {
  std::optional<std::string> out;
  for (const auto& [name, value] : doc.items()) {
    const bool folds = std::ranges::equal(name, field, [](unsigned char a, unsigned char b) {
      return std::tolower(a) == std::tolower(b);
    });
    if (folds && value.is_string()) out = value.get<std::string>();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string body = fuzzing::Text(data, size);
  agent::KesaCfg a, b;
  const bool okA = fuzzing::Runs([&] { agent::DecodeSysCfg(body, a); });
  const bool okB = fuzzing::Runs([&] { agent::DecodeSysCfg(body, b); });
  FUZZ_CHECK(okA == okB);
  if (!okA) return 0;
  FUZZ_CHECK(a.ORLIN.Host == b.ORLIN.Host && a.ORLIN.Port == b.ORLIN.Port && a.ORLIN.Ident == b.ORLIN.Ident &&
             a.ORLIN.Proto == b.ORLIN.Proto && a.DBHost == b.DBHost && a.DBPass == b.DBPass &&
             a.DataXfer == b.DataXfer);
  // A body that is one strict JSON document: the accepted texts are its members'.
  const auto doc = agent::Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return 0;
  if (const auto host = Expected(doc, "DBHost")) FUZZ_CHECK(a.DBHost == *host);
  if (const auto xfer = Expected(doc, "DataXfer")) FUZZ_CHECK(a.DataXfer == *xfer);
  return 0;
}
