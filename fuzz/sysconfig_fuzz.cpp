// The system configuration reply. Invariants: decoding is deterministic; an
// accepted reply was a JSON object (or null), and the texts it set are the
// members' own strings.
#include "agent/config.h"
#include "fuzz_check.h"

#include <nlohmann/json.hpp>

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
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return 0;
  if (doc.contains("DBHost") && doc["DBHost"].is_string()) FUZZ_CHECK(a.DBHost == doc["DBHost"].get<std::string>());
  if (doc.contains("DataXfer") && doc["DataXfer"].is_string())
    FUZZ_CHECK(a.DataXfer == doc["DataXfer"].get<std::string>());
  return 0;
}
