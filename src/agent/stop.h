// Stopping on a signal. SIGTERM and SIGINT end the agent cleanly: a log
// item says it stops, every pending log item is written, and the process
// exits with 0 at once, abandoning whatever request or wait is in flight
// (a download in progress stays a temporary file; the next start resumes
// from what the hub holds). SIGPIPE is ignored, so that a closed standard
// output (the request trace of -debug) or a peer that went away is an
// error of the write, not the end of the process.
//
// Call once, early on the main thread. Never throws.
#pragma once

namespace agent {

void InstallStopHandlers() noexcept;

}  // namespace agent
