// The configuration's keys as one table, and what an operator's -check
// does with a file: every key the agent reads, with the default that
// applies when the file leaves it out. The unknown-key warnings, -check's
// listing and the documents (docs/configuration.md, the man page and the
// packaged file, which a test holds to this table) all follow it.
//
// Thread-safe (the table is constant). CheckSettings raises
// (qlog::Failure); the rest throws only on memory exhaustion.
#pragma once

#include "view/context.h"

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace agent {

// The file -check and -status read when no -conf is given: the package's.
inline constexpr const char* kPackagedConfig = "/etc/fwagent/fwagent.yaml";

struct SettingKey {
  std::string_view key;  // dotted: "parallel.devices"
  std::string_view def;  // the default as the documents write it ("none": not set)
};

std::span<const SettingKey> SettingKeys();

// What start-up checks of the settings beyond the file's syntax, with the
// same messages: the sweep's hours (before the log directory is touched),
// then the station server's scheme (lower-cased, "http" when not given;
// checked once the log is open, so that its refusal is logged there).
void CheckHours(const Config& cfg);
void CheckProto(Config& cfg);

// The effective settings as a YAML document that reads back to the same
// settings: every key, defaults filled in, paths made absolute.
std::string EffectiveSettings(const Config& cfg);

// -check: reads and checks the file as start-up does, names each unknown
// key in a warning on err, prints the effective settings on out. Returns
// the exit status: 0 when the file would start, 1 (the error on err) when
// not.
int CheckConfiguration(const std::string& path, std::ostream& out, std::ostream& err);

// fwagent -metrics-file: the metrics file that the configuration at path
// names, read as start-up reads it (the first document only, a relative
// path taken from the file's directory), on a line of its own; nothing
// when it names none. The package's removal deletes this file. 0, or 1
// (the reason on err) when the file cannot be read.
int PrintMetricsFile(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace agent
