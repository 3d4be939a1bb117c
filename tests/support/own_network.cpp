/*
 * Moves the calling process into a fresh network namespace and runs a private database server in
 * it. EnterOwnNetwork checks the environment, unshares, brings up loopback, copies the template
 * data directory and forks the server, then retries OpenTestDb until a connection succeeds. The
 * server's pid and paths sit in file-scope variables because StopServer, run by atexit, takes no
 * arguments.
 */
#include "support/own_network.h"

#include "support/testdb.h"

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

namespace {

namespace fs = std::filesystem;

std::runtime_error Failed(const std::string& what) { return std::runtime_error("own network: " + what); }

void LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Failed(std::string("no socket: ") + std::strerror(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) throw Failed(std::string("cannot bring lo up: ") + std::strerror(err));
}

pid_t server = -1;
fs::path serverDir;
std::string outsideSocket;

void StopServer() {
  if (server > 0) {
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    server = -1;
  }
  std::error_code ec;
  fs::remove_all(serverDir, ec);
  // The socket in /tmp lies outside serverDir, so remove_all does not reach it.
  if (!outsideSocket.empty()) fs::remove(outsideSocket, ec);
}

}  // namespace

void EnterOwnNetwork() {
  const DbEnv db = TestDbEnv();
  const std::string& tmpl = db.templateDir;
  const std::string& options = db.options;
  if (!db.ok || tmpl.empty() || options.empty())
    throw Failed("FWAGENT_TEST_DB_* (with _TEMPLATE and _OPTIONS) is not set: run the tests through scripts/test.sh");
  if (::unshare(CLONE_NEWNET) != 0)
    throw Failed(std::string("unshare(CLONE_NEWNET) failed (") + std::strerror(errno) +
                 "); these tests were registered to run side by side, which needs root: "
                 "configure with -DFWAGENT_TEST_NETNS=OFF to run them one after the other");
  LoopbackUp();

  // Beside the template, so that a run's leftovers go with the next run's
  // fresh server directory.
  serverDir = fs::path(tmpl).parent_path() / "own" / std::to_string(::getpid());
  std::error_code ec;
  // Pids get reused: a directory left by an earlier process with this number would mix with the
  // fresh copy.
  fs::remove_all(serverDir, ec);
  fs::create_directories(serverDir);
  fs::copy(tmpl, serverDir / "data", fs::copy_options::recursive);
  // A socket's path holds 107 bytes; a checkout deep in the file system
  // gets one in /tmp (the server replaces a stale one there).
  std::string socket = (serverDir / "mysqld.sock").string();
  if (socket.size() > 100) outsideSocket = socket = "/tmp/fwagent-own-" + std::to_string(::getpid()) + ".sock";
  // The server accepts --defaults-file only as the first option.
  std::vector<std::string> argv{db.server,
                                "--defaults-file=" + options,
                                "--datadir=" + (serverDir / "data").string(),
                                "--socket=" + socket,
                                "--port=" + std::to_string(db.params.port),
                                "--bind-address=" + db.params.host,
                                "--user=root",
                                "--pid-file=" + (serverDir / "mysqld.pid").string(),
                                "--log-error=" + (serverDir / "mysqld.log").string()};
  // execvp wants a null-terminated array of char pointers. These point into argv's strings, so
  // argv must not change from here on.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  server = ::fork();
  if (server < 0) throw Failed(std::string("fork: ") + std::strerror(errno));
  if (server == 0) {
    // Ends with the test, even one killed by CTest's time-out.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. One gone before it shows as a
    // changed parent pid, and the child quits instead of outliving the test.
    if (::getppid() != parent) ::_exit(127);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  std::atexit(StopServer);

  // A fresh server answers within a second; a busy machine gets 60.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string last;
  for (;;) {
    try {
      OpenTestDb();
      return;
    } catch (const std::exception& e) {
      last = e.what();
    }
    if (::waitpid(server, nullptr, WNOHANG) == server) {
      // waitpid has reaped the child, so its pid may go to another process; -1 keeps StopServer
      // from killing that one.
      server = -1;
      throw Failed("the database server ended at start-up (see " + (serverDir / "mysqld.log").string() + ")");
    }
    if (std::chrono::steady_clock::now() > deadline) throw Failed("the database server did not answer: " + last);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace testsupport
