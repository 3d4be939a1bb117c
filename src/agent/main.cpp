// fwagent: the firmware-upgrade agent of a field site.
#include "agent/config.h"
#include "agent/flags.h"
#include "agent/stop.h"
#include "agent/task_loop.h"
#include "agent/version.h"
#include "agent/version_sweep.h"
#include "common/fdio.h"

#include <fmt/printf.h>
#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  const agent::FlagResult parsed = agent::ParseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.exit >= 0) {
    (void)common::WriteAll(STDERR_FILENO, parsed.message);
    return parsed.exit;
  }
  if (parsed.flags.version) {
    fmt::printf("V%s.%s\n", agent::kBuildNumber, agent::kRevision);
    return 0;
  }

  agent::InstallStopHandlers();

  // Built once here, only read from now on, and never destroyed: the sweep
  // thread reads it until the process ends.
  static agent::Context ctx;
  ctx.trace = parsed.flags.debug;
  if (agent::loadConfig(parsed.flags.conf, ctx)) return 1;  // logged where it failed

  agent::startStationVersionQuery(ctx);
  agent::StartProcess(ctx);
}
