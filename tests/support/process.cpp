/*
 * Starts programs with fork and exec and gathers their exit status and output, in two ways.
 * RunProcess blocks and reads both streams through pipes until they close or time runs out.
 * BackgroundProcess returns at once, lets the program write to files, and reads those back in
 * Stop. Its other methods learn of the program's end through running(), which reaps it and stores
 * the status, so the process is waited for once. The last function clears shared memory entries
 * whose names carry the PID of a dead process.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

extern char** environ;

namespace testsupport {

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& dir,
                         const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
  ProcessResult r;
  int out[2], err[2];
  // The program keeps no pipe ends beyond its stdout and stderr: dup2 copies drop the
  // close-on-exec flag. A failure here leaves status at -1.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;

  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  for (const auto& e : env) envStrings.push_back(e);
  // Pointers are taken only once the string vectors are complete, since growth would move the
  // strings. All of it is built before the fork, so the child need not allocate.
  std::vector<char*> envp, args;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // While the parent held these write ends, the reads below would never see end of file.
  close(out[1]);
  close(err[1]);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both pipes are watched together, so a program that fills one cannot block while the other is
  // being read.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupting signal goes back to the deadline check.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A timed-out program killed above gives 128 + 9 = 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& dir,
                                     const std::string& outputPrefix, Stdout out)
    : out_(outputPrefix + ".out"), err_(outputPrefix + ".err") {
  std::vector<std::string> argvCopy = argv;
  std::vector<char*> args;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // A group of its own: Stop must reach whatever the program started
    // too.
    setpgid(0, 0);
    int o = -1;
    if (out == Stdout::ClosedPipe) {
      int p[2];
      if (pipe(p) != 0) _exit(126);
      // With the only reading end closed before the exec, even the first write fails.
      close(p[0]);
      o = p[1];
    } else {
      o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

bool BackgroundProcess::running() {
  if (stopped_ || pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // Once reaped, the PID must not be waited for again; later calls return early on this flag.
  stopped_ = true;
  result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

void BackgroundProcess::Kill() {
  if (pid_ > 0) kill(-pid_, SIGKILL);
  while (running()) usleep(10000);
}

ProcessResult BackgroundProcess::Signal(int sig, std::chrono::milliseconds grace) {
  if (running()) {
    kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (running() && std::chrono::steady_clock::now() < deadline) usleep(10000);
  }
  // A program that outlasts the grace still gets Stop's SIGTERM and its 2 s before SIGKILL.
  return Stop();
}

ProcessResult BackgroundProcess::Stop() {
  if (running()) {
    kill(-pid_, SIGTERM);
    // 100 naps of 20 ms make the 2 s.
    for (int i = 0; i < 100 && running(); ++i) usleep(20000);
    if (running()) {
      kill(-pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      result_.status = 128 + SIGKILL;
      stopped_ = true;
    }
  }
  // Reached also when the program ended by itself, as its children may live on.
  if (pid_ > 0) kill(-pid_, SIGKILL);  // whatever the group still holds
  auto slurp = [](const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
  };
  result_.out = slurp(out_);
  result_.err = slurp(err_);
  return result_;
}

std::size_t RemoveStaleFaketimeObjects(const std::filesystem::path& shmDir) {
  std::size_t removed = 0;
  std::error_code ec;
  // With ec, a directory that cannot be opened yields no entries instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(shmDir, ec)) {
    const std::string name = entry.path().filename().string();
    std::string_view pidText;
    for (const std::string_view prefix : {"faketime_shm_", "sem.faketime_sem_"})
      if (name.starts_with(prefix)) pidText = std::string_view(name).substr(prefix.size());
    long pid = 0;
    const auto [end, err] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
    // The whole rest of the name must be a positive number: "faketime_shm_123" gives 123,
    // "faketime_shm_12x" is skipped.
    if (pidText.empty() || err != std::errc() || end != pidText.data() + pidText.size() || pid <= 0) continue;
    // Signal 0 sends nothing and only tests existence; EPERM means the process exists.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive (or not ours to judge)
    std::error_code removeError;
    if (std::filesystem::remove(entry.path(), removeError)) ++removed;
  }
  return removed;
}

}  // namespace testsupport
