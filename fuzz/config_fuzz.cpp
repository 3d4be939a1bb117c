// The configuration file. Invariants: reading is deterministic, and what
// was accepted, written out again as YAML, reads back to the same settings.
#include "agent/config.h"
#include "common/utf8.h"
#include "fuzz_check.h"

#include <yaml-cpp/yaml.h>

namespace {

// Two configurations match when the settings that Emit writes are equal; an unset KesaUID equals
// only another unset one. A setting compared here but not written by Emit would make the round
// trip fail for values other than the default.
bool Same(const agent::Config& a, const agent::Config& b) {
  return a.KESAPort == b.KESAPort && a.KESAProto == b.KESAProto && a.VersQueryTime == b.VersQueryTime &&
         a.KesaUID == b.KesaUID && a.Logging.Debug == b.Logging.Debug && a.Logging.Path == b.Logging.Path &&
         a.Logging.Split == b.Logging.Split && a.Logging.Keep == b.Logging.Keep &&
         a.MaxPackageBytes == b.MaxPackageBytes && a.DownloadMinRate == b.DownloadMinRate &&
         a.MetricsFile == b.MetricsFile;
}

std::string Emit(const agent::Config& c) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "kesa_port" << YAML::Value << c.KESAPort;
  // Quoting keeps a value such as ~ a text: unquoted, YAML reads it as null, and ParseConfig skips
  // nulls.
  out << YAML::Key << "kesa_proto" << YAML::Value << YAML::DoubleQuoted << c.KESAProto;
  // ParseConfig insists on a sequence of exactly two elements, written here as [1, 5].
  out << YAML::Key << "ver_query_time" << YAML::Value << YAML::Flow << YAML::BeginSeq << c.VersQueryTime[0]
      << c.VersQueryTime[1] << YAML::EndSeq;
  // Left out when unset, so that reading back leaves it unset too.
  if (c.KesaUID) out << YAML::Key << "kesa_uid" << YAML::Value << *c.KesaUID;
  out << YAML::Key << "max_package_bytes" << YAML::Value << c.MaxPackageBytes;
  out << YAML::Key << "download_min_rate" << YAML::Value << c.DownloadMinRate;
  if (!c.MetricsFile.empty())
    out << YAML::Key << "metrics_file" << YAML::Value << YAML::DoubleQuoted << c.MetricsFile;
  out << YAML::Key << "logging" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "debug" << YAML::Value << c.Logging.Debug;
  out << YAML::Key << "path" << YAML::Value << YAML::DoubleQuoted << c.Logging.Path;
  out << YAML::Key << "split" << YAML::Value << c.Logging.Split;
  out << YAML::Key << "keep" << YAML::Value << c.Logging.Keep;
  out << YAML::EndMap << YAML::EndMap;
  return out.c_str();
}

bool ValidUtf8(const std::string& s) { return common::ValidUtf8(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string text = fuzzing::Text(data, size);
  agent::Config a, b;
  // Runs catches only qlog::Failure; an exception of another type escapes and ends the fuzz run.
  const bool okA = fuzzing::Runs([&] { agent::ParseConfig(text, a); });
  const bool okB = fuzzing::Runs([&] { agent::ParseConfig(text, b); });
  FUZZ_CHECK(okA == okB);
  if (!okA) return 0;
  FUZZ_CHECK(Same(a, b));
  // The emitter escapes only valid UTF-8; other bytes cannot be written back.
  if (!ValidUtf8(a.KESAProto) || !ValidUtf8(a.Logging.Path) || !ValidUtf8(a.MetricsFile)) return 0;
  // Starts from a fresh Config, as a did, so a setting that Emit leaves out has the same default
  // on both sides.
  agent::Config again;
  const std::string written = Emit(a);
  // The text was built from accepted settings, so a refusal here breaks the invariant.
  FUZZ_CHECK(fuzzing::Runs([&] { agent::ParseConfig(written, again); }));
  FUZZ_CHECK(Same(a, again));
  return 0;
}
