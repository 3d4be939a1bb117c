// Start-up: the configuration file, the system configuration that the
// station server hands out, the log, and the shared database.
//
// loadConfig runs once on the main thread before any other thread of the
// agent exists; the Context it fills is read-only afterwards. loadConfig
// returns its failure (already logged at its capture point); ParseConfig
// and getSysCfg raise (qlog::Failure).
#pragma once

#include "common/error.h"
#include "view/context.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace agent {

// Reads the first YAML document of the text into cfg over what cfg holds
// (later documents are not read). Unknown keys are ignored and listed in
// cfg.UnknownKeys; no document, a key given twice, a value of the wrong
// kind, a kesa_port outside 1..65535, a max_package_bytes or
// download_min_rate below 1, a ver_query_time without exactly two
// elements and a parallel setting outside its range are errors.
void ParseConfig(const std::string& text, Config& cfg);

// The configuration file (none: the defaults, with the working directory
// as cfg.file) read into cfg over the defaults, with the log's settings
// filled in and its directory made absolute. Raises (qlog::Failure) when
// the file cannot be read or holds an error.
void ReadConfigFile(const std::string& path, Config& cfg);

// path unchanged when absolute, else joined to the directory of cfg.file
// and cleaned.
std::string absPath(const Config& cfg, const std::string& path);

// Where the system configuration is asked for: the abstract socket name
// (without its leading NUL), and how long its answer may take. Tests use
// names of their own.
struct StartOptions {
  std::string sysCfgSocket = "kesa:admin";
  std::chrono::milliseconds sysCfgTimeout{std::chrono::seconds(30)};
};

// Sets the station server's base URL and fetches the system configuration
// into ctx.cfg.kesa over the abstract socket. The peer must be root, the
// agent's own user or the configured kesa_uid.
void getSysCfg(Context& ctx, const StartOptions& opts = {});
// The system configuration reply's body into k; raises (qlog::Failure)
// when it is not JSON or a member has the wrong type.
void DecodeSysCfg(const std::string& body, KesaCfg& k);

// Loads and checks the configuration, installs the rotating log, makes the
// logger and debugger, fetches the system configuration and opens the
// database. Every failure is logged once here and returned.
common::Error loadConfig(const std::string& path, Context& ctx, const StartOptions& opts = {});

}  // namespace agent
