#include "support/container.h"

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ppid and comm of every process, from /proc/<pid>/stat ("pid (comm) state
// ppid ...", comm may hold spaces and parentheses).
std::map<int, std::pair<int, std::string>> Processes() {
  std::map<int, std::pair<int, std::string>> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    std::istringstream rest(stat.substr(close + 1));
    rest >> state >> ppid;
    out[std::stoi(name)] = {ppid, stat.substr(open + 1, close - open - 1)};
  }
  return out;
}

// The container's PID 1: the process named systemd that descends from the
// nspawn started here (nspawn's first child is short-lived; several
// containers of other tests may run at once).
int FindLeader(int root) {
  const auto all = Processes();
  for (const auto& [pid, info] : all) {
    if (info.second != "systemd") continue;
    int up = info.first;
    // Bound: a chain of parents is short; 16 steps reach past nspawn.
    for (int step = 0; step < 16 && up > 1; ++step) {
      if (up == root) return pid;
      const auto it = all.find(up);
      if (it == all.end()) break;
      up = it->second.first;
    }
  }
  return -1;
}

}  // namespace

Container::Container(const fs::path& tree, const fs::path& work, const std::vector<fs::path>& binds) : work_(work) {
  fs::create_directories(work);
  // The machine name only names nspawn's scratch directories, removed at
  // the end.
  const std::string machine = "fwagent-test-" + std::to_string(getpid());
  // timeout: a test that dies leaves no container behind for long.
  std::vector<std::string> argv{"/usr/bin/timeout", "1800", "/usr/bin/env", "SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1",
                                "/usr/bin/systemd-nspawn", "-q", "-D", tree.string(), "-b", "--register=no",
                                "--keep-unit", "--private-network", "--ephemeral", "--machine=" + machine};
  for (const auto& b : binds) argv.push_back("--bind=" + b.string());
  nspawn_ = std::make_unique<BackgroundProcess>(argv, work.string(), (work / "nspawn").string());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Bound: 60 s for systemd to come up and open its private socket.
  while (std::chrono::steady_clock::now() < deadline && nspawn_->running()) {
    const int leader = FindLeader(nspawn_->pid());
    if (leader > 0 && fs::exists("/proc/" + std::to_string(leader) + "/root/run/systemd/private")) {
      leader_ = leader;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (leader_ < 0) {
    const auto r = nspawn_->Stop();
    why_ = "the container did not boot:\n" + r.out + r.err;
    return;
  }
  // "degraded" is still a booted system: the test's own units are what
  // count.
  const auto up = Run({"/usr/bin/systemctl", "is-system-running", "--wait"}, 60s);
  if (up.out != "running\n" && up.out != "degraded\n") {
    why_ = "the container's systemd is " + up.out + up.err + Run({"/usr/bin/systemctl", "--failed"}).out;
    leader_ = -1;
  }
}

Container::~Container() {
  if (leader_ > 0) {
    Run({"/usr/bin/systemctl", "poweroff"}, 10s);
    // Bound: 20 s for an orderly end, then nspawn is stopped by signal.
    for (int i = 0; i < 400 && nspawn_->running(); ++i) std::this_thread::sleep_for(50ms);
  }
  if (nspawn_) nspawn_->Stop();
  // nspawn leaves an empty directory named after the machine under
  // /run/systemd/nspawn/propagate (the host's /run is not always a tmpfs).
  std::error_code ec;
  const std::string machine = "fwagent-test-" + std::to_string(getpid());
  fs::remove(fs::path("/run/systemd/nspawn/propagate") / machine, ec);
}

ProcessResult Container::Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  std::vector<std::string> all{"/usr/bin/nsenter", "-t", std::to_string(leader_), "-a",
                               "/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                               "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0", "DEBIAN_FRONTEND=noninteractive"};
  all.insert(all.end(), argv.begin(), argv.end());
  return RunProcess(all, "", {}, timeout);
}

ProcessResult Container::Sh(const std::string& script, std::chrono::milliseconds timeout) {
  return Run({"/bin/sh", "-c", script}, timeout);
}

std::vector<std::string> Container::InNetwork() const {
  return {"/usr/bin/nsenter", "-t", std::to_string(leader_), "-n"};
}

fs::path Container::Path(const std::string& inside) const {
  return fs::path("/proc/" + std::to_string(leader_) + "/root") / fs::path(inside).relative_path();
}

}  // namespace testsupport
