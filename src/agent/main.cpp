// fwagent: the firmware-upgrade agent of a field site.
#include "agent/version.h"

#include <fmt/printf.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-version" || arg == "--version") {
      fmt::printf("V%s.%s\n", agent::kBuildNumber, agent::kRevision);
      return 0;
    }
  }
  std::fputs("usage: fwagent -version\n", stderr);
  return 2;
}
