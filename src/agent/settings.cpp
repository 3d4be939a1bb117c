#include "agent/settings.h"

#include "agent/config.h"
#include "qlog/failure.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <fmt/format.h>

namespace agent {

namespace {

constexpr std::array kKeys{
    SettingKey{"kesa_port", "2271"},
    SettingKey{"kesa_proto", "http"},
    SettingKey{"kesa_uid", "none"},
    SettingKey{"logging.path", "logs"},
    SettingKey{"logging.debug", "false"},
    SettingKey{"logging.split", "1048576"},
    SettingKey{"logging.keep", "10"},
    SettingKey{"ver_query_time", "[1, 5]"},
    SettingKey{"max_package_bytes", "2147483648"},
    SettingKey{"download_min_rate", "1024"},
    SettingKey{"metrics_file", "none"},
    SettingKey{"parallel.devices", "0"},
    SettingKey{"parallel.relays", "64"},
    SettingKey{"parallel.station_calls", "1"},
};

// A text as a double-quoted YAML scalar, which reads back as the same
// bytes whatever they are.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    // As a signed char, a byte from 0x80 up would be negative and pass the test for control
    // characters. UTF-8 text goes through unchanged, while a tab becomes \x09.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::span<const SettingKey> SettingKeys() { return kKeys; }

void CheckHours(const Config& cfg) {
  // Unsigned comparisons, so that a negative hour is out of range too.
  const auto first = static_cast<std::uint64_t>(cfg.VersQueryTime[0]);
  const auto end = static_cast<std::uint64_t>(cfg.VersQueryTime[1]);
  qlog::Assert(first <= 23, "开始时间格式不对,取值范围[0-23]");
  qlog::Assert(end <= 23, "结束时间格式不对,取值范围[0-23]");
  // Equal hours are refused as well: [5, 5] fails, and [0, 23] is the widest range.
  qlog::Assert(end > first, "开始时间应该小于结束时间");
}

void CheckProto(Config& cfg) {
  // Lower-cased in place, so "HTTPS" passes the check and later readers of cfg see "https".
  std::transform(cfg.KESAProto.begin(), cfg.KESAProto.end(), cfg.KESAProto.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (cfg.KESAProto.empty()) cfg.KESAProto = "http";
  qlog::Assert(cfg.KESAProto == "http" || cfg.KESAProto == "https", "'kesa_proto' must be 'http' or 'https'");
}

std::string EffectiveSettings(const Config& cfg) {
  std::string out;
  out += fmt::format("kesa_port: {}\n", cfg.KESAPort);
  // The empty case matters for a Config that has not been through CheckProto.
  out += fmt::format("kesa_proto: {}\n", Quoted(cfg.KESAProto.empty() ? "http" : cfg.KESAProto));
  out += cfg.KesaUID ? fmt::format("kesa_uid: {}\n", *cfg.KesaUID) : "kesa_uid: ~  # none\n";
  out += "logging:\n";
  out += fmt::format("  path: {}\n", Quoted(cfg.Logging.Path));
  out += fmt::format("  debug: {}\n", cfg.Logging.Debug ? "true" : "false");
  out += fmt::format("  split: {}\n", cfg.Logging.Split);
  out += fmt::format("  keep: {}\n", cfg.Logging.Keep);
  out += fmt::format("ver_query_time: [{}, {}]\n", cfg.VersQueryTime[0], cfg.VersQueryTime[1]);
  out += fmt::format("max_package_bytes: {}\n", cfg.MaxPackageBytes);
  out += fmt::format("download_min_rate: {}\n", cfg.DownloadMinRate);
  out += cfg.MetricsFile.empty() ? "metrics_file: \"\"  # none\n"
                                 : fmt::format("metrics_file: {}\n", Quoted(cfg.MetricsFile));
  out += "parallel:\n";
  out += fmt::format("  devices: {}\n", cfg.Parallel.Devices);
  out += fmt::format("  relays: {}\n", cfg.Parallel.Relays);
  out += fmt::format("  station_calls: {}\n", cfg.Parallel.StationCalls);
  return out;
}

namespace {

// Runs read (which raises) on the configuration at path; false, with the
// failure on err as start-up words it (the file named once), when it
// raises.
bool Reported(const std::string& path, std::ostream& err, const std::function<void()>& read) {
  try {
    read();
    return true;
  } catch (const qlog::Failure& f) {
    // A message that already holds the path, such as "open <path>: ...", is left alone; one that
    // names only a key gets the path in front.
    const std::string& why = f.error().message();
    err << "fwagent: " << (why.find(path) == std::string::npos ? path + ": " : "") << why << "\n";
    return false;
  }
}

}  // namespace

int CheckConfiguration(const std::string& path, std::ostream& out, std::ostream& err) {
  Config cfg;
  if (!Reported(path, err, [&] {
        ReadConfigFile(path, cfg);
        // The warnings come before the checks, so a file refused for its hours or scheme still has
        // its unknown keys named.
        for (const std::string& key : cfg.UnknownKeys)
          err << "fwagent: warning: " << path << ": unknown key \"" << key << "\" ignored\n";
        CheckHours(cfg);
        CheckProto(cfg);
      }))
    return 1;
  out << "# the effective settings of " << cfg.file << "\n" << EffectiveSettings(cfg);
  return 0;
}

int PrintMetricsFile(const std::string& path, std::ostream& out, std::ostream& err) {
  Config cfg;
  // The hours and the scheme are not checked, so a file that fails -check on those alone still
  // gives its metrics path.
  if (!Reported(path, err, [&] { ReadConfigFile(path, cfg); })) return 1;
  if (!cfg.MetricsFile.empty()) out << cfg.MetricsFile << "\n";
  return 0;
}

}  // namespace agent
