// The command line: -conf FILE, -debug, -check, -metrics-file, -status,
// -version.
//
// A flag is its name after one or two dashes; conf takes a value joined by
// "=" or as the next argument; the switches take no value or "=true" /
// "=false". Parsing stops at the first argument that is not a flag and
// after "--". -h and -help ask for the usage.
//
// Thread-safe (pure). Nothing here throws except on memory exhaustion.
#pragma once

#include <string>
#include <vector>

namespace agent {

struct Flags {
  std::string conf;
  bool debug = false;
  bool version = false;
  bool status = false;  // print the status view and exit
  bool check = false;   // check the configuration, print the effective settings and exit
  bool metricsFile = false;  // print the metrics file the configuration names and exit
};

struct FlagResult {
  Flags flags;
  // -1: go on; otherwise the process ends with this status after writing
  // `message` to standard error.
  int exit = -1;
  std::string message;
};

// Parses the arguments after the program name.
FlagResult ParseFlags(const std::vector<std::string>& args);

// The usage text.
std::string Usage();

}  // namespace agent
