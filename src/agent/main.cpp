// fwagent: the firmware-upgrade agent of a field site.
#include "agent/config.h"
#include "agent/flags.h"
#include "agent/settings.h"
#include "agent/status_file.h"
#include "agent/stop.h"
#include "agent/version.h"
#include "common/fdio.h"
#include "common/progress.h"
#include "road/flights.h"
#include "road/task_loop.h"
#include "road/version_sweep.h"
#include "view/paced_file.h"
#include "view/service_notify.h"

#include <fmt/printf.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>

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
  // An operator's -check and -status look at the service's own file
  // unless told otherwise (the agent itself, without -conf, runs on the
  // defaults beside the working directory).
  const std::string shown = parsed.flags.conf.empty() ? agent::kPackagedConfig : parsed.flags.conf;
  if (parsed.flags.check) return agent::CheckConfiguration(shown, std::cout, std::cerr);
  if (parsed.flags.metricsFile) return agent::PrintMetricsFile(shown, std::cout, std::cerr);
  if (parsed.flags.status) return agent::ShowStatus(shown, std::cout, std::cerr);

  agent::InstallStopHandlers();

  // Built once here, only read from now on, and never destroyed: the sweep
  // and watchdog threads read it until the process ends. Every wait of the
  // agent is announced to the watchdog through the clock.
  static const common::ProgressClock clock(common::RealClock::Instance());
  static agent::Context ctx;
  ctx.clock = &clock;
  ctx.trace = parsed.flags.debug;
  if (agent::loadConfig(parsed.flags.conf, ctx)) return 1;  // logged where it failed
  if (ctx.cfg.Parallel.Devices > 0) {
    ctx.flights = std::make_shared<agent::Flights>(static_cast<std::size_t>(ctx.cfg.Parallel.Devices),
                                                    static_cast<std::size_t>(ctx.cfg.Parallel.Relays),
                                                    static_cast<int>(ctx.cfg.Parallel.StationCalls));
    if (ctx.cfg.Parallel.StationCalls > 1) {
      ctx.stationPause = [flights = ctx.flights](const agent::Context& c, common::Clock::duration d) {
        flights->Pause(c, d);
      };
    }
  }

  if (const auto interval = agent::WatchdogInterval()) {
    (new agent::Watchdog(ctx, common::Progress::Process(), *interval))->Start();  // lives with the process
  }
  agent::startStationVersionQuery(ctx);
  common::Progress::Process().Enroll("loop");
  // status.json in the log directory follows the rollout's changes of a
  // task or a device within its pace, and the manager's status line every
  // change (only a changed line is sent). The file is rewritten every 30
  // seconds besides, which brings it what only shows the loop moving on
  // (the device it works, the hub's last contact) and through a long wait
  // (a 72-hour watch) shows the agent alive in its "updated": on a site
  // whose devices are on target the loop checks one every ten seconds, and
  // a file rewritten for each would cost more than the check itself.
  const auto started = clock.now();
  const long pid = ::getpid();
  static agent::PacedFile statusFile(
      clock, ctx.cfg.Logging.Path + "/" + agent::kStatusFileName,
      [started, pid](std::string& text) {
        // Straight from the rollout, under its lock: a task of 10,000
        // devices is not copied for each write.
        ctx.rollout->Visit([&](const agent::RolloutView& view) {
          agent::AppendStatusJson(text, view, pid, started, ctx.clock->now());
        });
      },
      std::chrono::seconds(1), std::chrono::seconds(30));
  statusFile.WriteNow();
  statusFile.Start();
  // The metrics file, when one is configured, follows the counters and
  // the rollout, written at most every 10 seconds.
  static std::unique_ptr<agent::PacedFile> metricsFile;
  if (!ctx.cfg.MetricsFile.empty()) {
    metricsFile = std::make_unique<agent::PacedFile>(
        clock, ctx.cfg.MetricsFile,
        [started] {
          return ctx.metrics->Render(ctx.rollout->View(), agent::kBuildNumber, agent::kRevision, started);
        },
        std::chrono::seconds(10));
    metricsFile->WriteNow();
    metricsFile->Start();
    ctx.metrics->Listen([] { metricsFile->Changed(); });
  }
  // A stop leaves both files with the last state.
  agent::OnStop([] {
    statusFile.WriteNow();
    if (metricsFile) metricsFile->WriteNow();
  });
  const bool managed = std::getenv("NOTIFY_SOCKET") != nullptr;
  ctx.rollout->Listen([managed, last = std::string()](const agent::Rollout& r, agent::Rollout::Change change) mutable {
    if (change == agent::Rollout::Change::State) statusFile.Changed();
    if (metricsFile) metricsFile->Changed();
    if (!managed) return;
    std::string line = r.Line();
    if (line == last) return;
    agent::NotifyStatus(line);
    last = std::move(line);
  });
  agent::NotifyReady("started");
  agent::StartProcess(ctx);
}
