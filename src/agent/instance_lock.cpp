#include "agent/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace agent {

namespace {

std::string LockPath(const std::string& dir) { return dir + "/" + kLockFileName; }

// The flock holder of the file open at fd, as /proc/locks lists it:
// "1: FLOCK  ADVISORY  WRITE 812 08:01:131 0 EOF" (the device's major and
// minor in hex, the inode in decimal).
std::optional<long> HolderOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  // Bound: /proc/locks lists the system's locks once.
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string n, kind, mode, access, file;
    long pid = 0;
    if (!(in >> n >> kind)) continue;
    if (kind == "->") continue;  // a waiter, not a holder
    if (!(in >> mode >> access >> pid >> file)) continue;
    if (kind == "FLOCK" && file == want) return pid;
  }
  return std::nullopt;
}

// The locks this process holds, by directory: taken again (a test that
// starts the agent's set-up twice) they are not taken twice, which flock
// would refuse across two opens of one file.
std::mutex& HeldMu() {
  static auto* mu = new std::mutex;  // never destroyed, as the locks are never released
  return *mu;
}
std::map<std::string, int>& Held() {
  static auto* held = new std::map<std::string, int>;
  return *held;
}

}  // namespace

common::Error LockDirectory(const std::string& dir) {
  std::lock_guard lock(HeldMu());
  if (Held().contains(dir)) return nullptr;
  const std::string path = LockPath(dir);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return common::Errorf("the directory %s cannot be written in: %s", dir, std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    const std::optional<long> holder = saved == EWOULDBLOCK ? HolderOf(fd) : std::nullopt;
    ::close(fd);
    if (saved != EWOULDBLOCK) return common::Errorf("lock %s: %s", path, std::strerror(saved));
    if (holder) return common::Errorf("another fwagent (pid %d) runs with the directory %s", *holder, dir);
    return common::Errorf("another fwagent runs with the directory %s", dir);
  }
  Held()[dir] = fd;  // held until the process ends
  return nullptr;
}

std::optional<long> LockHolder(const std::string& dir) {
  const int fd = ::open(LockPath(dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  const std::optional<long> holder = HolderOf(fd);
  ::close(fd);
  return holder;
}

}  // namespace agent
