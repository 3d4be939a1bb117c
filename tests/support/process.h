// Runs a program and collects its exit status and output.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int status = -1;  // exit status; 128+signal when killed
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Runs argv (argv[0] is the program's path) in dir (when not empty) with the
// environment plus the given NAME=VALUE entries; kills it after the timeout.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& dir = "",
                         const std::vector<std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A program running beside the test, in a process group of its own;
// stopped with its whole group (SIGTERM, then SIGKILL) when the object
// goes. Its output is collected in files.
class BackgroundProcess {
 public:
  // Where its standard output goes: a file beside the error output, or a
  // pipe whose reading end is already closed (every write fails with
  // EPIPE, or raises SIGPIPE where that is not ignored).
  enum class Stdout { File, ClosedPipe };
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& dir, const std::string& outputPrefix,
                    Stdout out = Stdout::File);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool running();
  int pid() const { return pid_; }
  // Stops it (SIGTERM to its group, SIGKILL after 2 s) and returns what it
  // wrote.
  ProcessResult Stop();
  // Sends sig to the program alone and waits up to `grace` for it to end
  // (then SIGKILL to the group); its exit status tells how it ended.
  ProcessResult Signal(int sig, std::chrono::milliseconds grace);
  // Kills its group at once (SIGKILL), as a crash or a power cut would.
  void Kill();

 private:
  int pid_ = -1;
  std::string out_, err_;
  bool stopped_ = false;
  ProcessResult result_;
};

// libfaketime names a semaphore and a shared memory object after the PID
// of each process it runs in, creates them exclusively and removes them
// only at a normal exit. A process killed leaves them behind, and a later
// process that gets the same PID then cannot start under libfaketime
// ("sem_open: File exists"). Removes those of processes that no longer
// exist; returns how many objects it removed.
std::size_t RemoveStaleFaketimeObjects(const std::filesystem::path& shmDir = "/dev/shm");

}  // namespace testsupport
