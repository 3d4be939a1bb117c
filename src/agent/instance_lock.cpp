#include "agent/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

namespace agent {

namespace {

std::string LockPath(const std::string& dir) { return dir + "/" + kLockFileName; }

// The pid the holder wrote into the lock file, if the file holds one.
std::optional<long> PidIn(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || pid <= 0 || (end != buf + n && *end != '\n')) return std::nullopt;
  return pid;
}

enum class Listed { Yes, No, Unknown };

// Whether /proc/locks lists a flock on the file open at fd, held by pid:
// "1: FLOCK  ADVISORY  WRITE 812 08:01:131 0 EOF". The device it prints is
// the file system's, which is not always the st_dev that stat gives (a
// btrfs subvolume has a device of its own): a lock on the file's inode
// held by the pid that the file names counts too. Unknown where
// /proc/locks cannot be read (a service that sees only its own part of
// /proc).
Listed LockListed(int fd, std::optional<long> pid) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Listed::Unknown;
  char dev[48];
  std::snprintf(dev, sizeof dev, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  const std::string ino = ":" + std::to_string(st.st_ino);
  std::ifstream locks("/proc/locks");
  if (!locks) return Listed::Unknown;
  std::string line;
  // Bound: /proc/locks lists the system's locks once.
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string n, kind, mode, access, file;
    long holder = 0;
    if (!(in >> n >> kind)) continue;
    if (kind == "->") continue;  // a waiter, not a holder
    if (!(in >> mode >> access >> holder >> file) || kind != "FLOCK") continue;
    if (file == dev) return Listed::Yes;
    if (pid && holder == *pid && file.size() > ino.size() && file.ends_with(ino)) return Listed::Yes;
  }
  return Listed::No;
}

// The locks this process holds, by the directory's device and inode: taken
// again (a directory named two ways, or a test that starts the agent's
// set-up twice) they are not taken twice, which flock would refuse across
// two opens of one file.
std::mutex& HeldMu() {
  static auto* mu = new std::mutex;  // never destroyed, as the locks are never released
  return *mu;
}
std::map<std::pair<dev_t, ino_t>, int>& Held() {
  static auto* held = new std::map<std::pair<dev_t, ino_t>, int>;
  return *held;
}

}  // namespace

common::Error LockDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return common::Errorf("the directory %s: %s", dir, std::strerror(errno));
  std::lock_guard lock(HeldMu());
  if (Held().contains({st.st_dev, st.st_ino})) return nullptr;
  const std::string path = LockPath(dir);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return common::Errorf("the directory %s cannot be written in: %s", dir, std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    const std::optional<long> holder = PidIn(fd);
    ::close(fd);
    if (saved != EWOULDBLOCK) return common::Errorf("lock %s: %s", path, std::strerror(saved));
    // What an operator who started a second agent by hand can do instead.
    const char* advice =
        "; stop it first (the service: systemctl stop fwagent), or trace the service itself with a drop-in "
        "(systemctl edit fwagent: [Service], ExecStart=, ExecStart=/usr/bin/fwagent -conf /etc/fwagent/fwagent.yaml "
        "-debug)";
    if (holder) return common::Errorf("another fwagent (pid %d) runs with the directory %s%s", *holder, dir, advice);
    return common::Errorf("another fwagent runs with the directory %s%s", dir, advice);
  }
  // Who holds it, for a second agent's refusal and for -status; readable
  // by every local user (an operator's -status) whatever the umask.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::fchmod(fd, 0644) != 0 || ::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int saved = errno;
    ::close(fd);
    return common::Errorf("the directory %s cannot be written in: %s", dir, std::strerror(saved));
  }
  Held()[{st.st_dev, st.st_ino}] = fd;  // held until the process ends
  return nullptr;
}

std::optional<long> LockHolder(const std::string& dir) {
  const int fd = ::open(LockPath(dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  const std::optional<long> pid = PidIn(fd);
  Listed listed = LockListed(fd, pid);
  if (listed == Listed::Unknown) {
    // Without /proc/locks: a shared lock is refused while the agent holds
    // its exclusive one (and given back at once otherwise).
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      (void)::flock(fd, LOCK_UN);
      listed = Listed::No;
    } else {
      listed = errno == EWOULDBLOCK ? Listed::Yes : Listed::No;
    }
  }
  ::close(fd);
  if (listed != Listed::Yes) return std::nullopt;
  return pid.value_or(0);
}

}  // namespace agent
