// The reply envelope and the data records decoded from it (task list, task
// detail, device lookup). Invariants: the envelope's data is a piece of the
// body that reads as the JSON value of the document's "data" member; each
// record list has one entry per element of the list it was read from.
#include "fuzz_check.h"
#include "peers/device_lookup.h"
#include "peers/service_client.h"
#include "road/task_loop.h"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string body = fuzzing::Text(data, size);
  agent::Envelope env;
  const bool ok = fuzzing::Runs([&] { env = agent::DecodeEnvelope(body); });
  if (!ok) return 0;
  if (env.hasData) FUZZ_CHECK(body.find(env.data) != std::string::npos);

  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object() && doc.contains("data")) {
    FUZZ_CHECK(env.hasData);
    const auto value = nlohmann::json::parse(env.data, nullptr, false);
    FUZZ_CHECK(!value.is_discarded());
    FUZZ_CHECK(value == doc["data"]);
  }
  if (!env.hasData) return 0;

  agent::Json value;
  try {
    value = agent::Json::parse(env.data);
  } catch (const agent::Json::exception&) {
    return 0;
  }
  std::vector<agent::task> tasks;
  if (fuzzing::Runs([&] { tasks = agent::DecodeTaskList(value); }) && value.is_array())
    FUZZ_CHECK(tasks.size() == value.size());
  std::vector<agent::taskDetail> details;
  if (fuzzing::Runs([&] { details = agent::DecodeTaskDetails(value); }) && value.is_array())
    FUZZ_CHECK(details.size() == value.size());
  std::vector<agent::TeskIDEntry> entries;
  if (fuzzing::Runs([&] { entries = agent::DecodeTeskIDList(value); }) && value.is_object() &&
      value.contains("List") && value["List"].is_array())
    FUZZ_CHECK(entries.size() == value["List"].size());
  return 0;
}
