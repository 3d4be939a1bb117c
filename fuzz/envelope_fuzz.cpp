// The reply envelope and the data records decoded from it (task list, task
// detail, device lookup). Invariants: the envelope's data is a piece of the
// body that reads as the JSON value of the document's "data" member; each
// record list has one entry per element of the list it was read from; the
// task detail read from its text agrees with the same rules applied to the
// whole document (the same records, or the same error).
#include "fuzz_check.h"
#include "peers/device_lookup.h"
#include "peers/service_client.h"
#include "road/task_loop.h"

#include <nlohmann/json.hpp>

namespace {

// The task detail read with the document rules, as a reply's data was read
// before its text was read piece by piece.
std::vector<agent::taskDetail> DetailsOfDocument(const agent::Json& d) {
  using agent::Json;
  std::vector<agent::taskDetail> details;
  agent::ReadList(d, [&](const Json& e) {
    agent::taskDetail td;
    agent::ReadObject(e,
                      {{"device", [&](const Json& list) {
                          td.UpdDevices.clear();
                          agent::ReadList(list, [&](const Json& dev) {
                            agent::updDevice u;
                            agent::ReadObject(dev,
                                              {{"id", [&](const Json& v) { agent::ReadInt(v, u.ID, "id"); }},
                                               {"serial", [&](const Json& v) { agent::ReadString(v, u.Serial, "serial"); }},
                                               {"status", [&](const Json& v) { agent::ReadInt(v, u.Status, "status"); }}},
                                              "device");
                            td.UpdDevices.push_back(std::move(u));
                          }, "device");
                        }},
                       {"download", [&](const Json& v) { agent::ReadString(v, td.Download, "download"); }},
                       {"network", [&](const Json& v) { agent::ReadString(v, td.Network, "network"); }},
                       {"prod", [&](const Json& v) { agent::ReadString(v, td.Prod, "prod"); }}},
                      "taskDetail");
    details.push_back(std::move(td));
  }, "taskDetail");
  return details;
}

// The records, or the error's text.
template <class F>
std::string Outcome(F&& read) {
  try {
    std::string out;
    for (const auto& td : read()) {
      out += td.Download + "|" + td.Network + "|" + td.Prod + "|";
      for (const auto& u : td.UpdDevices)
        out += std::to_string(u.ID) + "," + u.Serial + "," + std::to_string(u.Status) + ";";
      out += "\n";
    }
    return out;
  } catch (const qlog::Failure& f) {
    return "error: " + f.error().message();
  }
}

}  // namespace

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
  if (fuzzing::Runs([&] { details = agent::DecodeTaskDetails(env.data); }) && value.is_array())
    FUZZ_CHECK(details.size() == value.size());
  FUZZ_CHECK(Outcome([&] { return agent::DecodeTaskDetails(env.data); }) ==
             Outcome([&] { return DetailsOfDocument(value); }));
  std::vector<agent::TeskIDEntry> entries;
  if (fuzzing::Runs([&] { entries = agent::DecodeTeskIDList(value); }) && value.is_object() &&
      value.contains("List") && value["List"].is_array())
    FUZZ_CHECK(entries.size() == value["List"].size());
  return 0;
}
