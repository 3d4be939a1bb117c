// Stopping on a signal. SIGTERM, SIGINT and SIGHUP end the agent cleanly: a log
// item says it stops, every pending log item is written, and the process
// exits with 0 at once, abandoning whatever request or wait is in flight
// (a download in progress stays a temporary file; the next start resumes
// from what the hub holds). SIGPIPE is ignored, so that a closed standard
// output (the request trace of -debug) or a peer that went away is an
// error of the write, not the end of the process.
//
// Call once, early on the main thread. Never throws.
#pragma once

#include <functional>

namespace agent {

void InstallStopHandlers() noexcept;

// Work done at a stop by signal, before the stop is logged (the last
// state written to the files that show it). Hooks run on the stopping
// thread, in the order they were added; one that throws is skipped. Add
// them before the task loop starts.
void OnStop(std::function<void()> hook);

}  // namespace agent
