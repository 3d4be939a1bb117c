#include "agent/instance_lock.h"

#include "common/fdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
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

// An open-file-description write lock on the whole file. It can only be
// taken through a descriptor open for writing (flock's could be taken
// through any, so that every user who may read the file could keep the
// agent from starting), it belongs to the open file and not to the
// process, and the kernel releases it when the last descriptor closes.
struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

bool TakeWriteLock(int fd) {
  struct flock lock = WholeFile(F_WRLCK);
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether some open file holds a lock that a write lock would meet; asking
// needs no more than read access.
std::optional<bool> WriteLocked(int fd) {
  struct flock lock = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return std::nullopt;
  return lock.l_type != F_UNLCK;
}

// Writes this process's pid into the lock file, readable by every local
// user (an operator's -status) whatever the umask.
bool WritePid(int fd) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  return ::fchmod(fd, 0644) == 0 && ::ftruncate(fd, 0) == 0 &&
         ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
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
  // O_NONBLOCK: a FIFO planted at the name must not hold the open.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return common::Errorf("the directory %s cannot be written in: %s", dir, std::strerror(errno));
  struct stat file {};
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
    ::close(fd);
    return common::Errorf("the directory %s cannot be written in: %s is no regular file", dir, path);
  }
  if (!TakeWriteLock(fd)) {
    const int saved = errno;
    const std::optional<long> holder = PidIn(fd);
    ::close(fd);
    if (saved != EAGAIN && saved != EACCES) return common::Errorf("lock %s: %s", path, std::strerror(saved));
    // What an operator who started a second agent by hand can do instead.
    const char* advice =
        "; stop it first (the service: systemctl stop fwagent), or trace the service itself with a drop-in "
        "(systemctl edit fwagent: [Service], ExecStart=, ExecStart=/usr/bin/fwagent -conf /etc/fwagent/fwagent.yaml "
        "-debug)";
    if (holder) return common::Errorf("another fwagent (pid %d) runs with the directory %s%s", *holder, dir, advice);
    return common::Errorf("another fwagent runs with the directory %s%s", dir, advice);
  }
  int held = fd;
  if (file.st_uid != ::geteuid()) {
    // Left by an agent that another user ran by hand: its owner could
    // take the lock again while this agent is down, and this process may
    // not change its mode (the service lacks CAP_FOWNER). A file of our
    // own replaces it, locked before it takes the name; the old one stays
    // locked too, so that an agent that opened it meanwhile is refused.
    const std::string fresh = path + "." + std::to_string(::getpid());
    held = common::CreateFresh(fresh, 0644);
    const int saved = errno;
    if (held < 0 || !TakeWriteLock(held) || !WritePid(held) || ::rename(fresh.c_str(), path.c_str()) != 0) {
      const int failed = held < 0 ? saved : errno;
      if (held >= 0) ::close(held);
      (void)::unlink(fresh.c_str());
      ::close(fd);
      return common::Errorf("the lock file %s of user %d cannot be replaced: %s", path,
                            static_cast<long>(file.st_uid), std::strerror(failed));
    }
  } else if (!WritePid(fd)) {
    // Who holds it, for a second agent's refusal and for -status.
    const int saved = errno;
    ::close(fd);
    return common::Errorf("the directory %s cannot be written in: %s", dir, std::strerror(saved));
  }
  Held()[{st.st_dev, st.st_ino}] = held;  // held until the process ends (fd too, when replaced)
  return nullptr;
}

std::optional<long> LockHolder(const std::string& dir) {
  const int fd = ::open(LockPath(dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  const std::optional<long> pid = PidIn(fd);
  const std::optional<bool> locked = WriteLocked(fd);
  ::close(fd);
  if (!locked.value_or(false)) return std::nullopt;
  return pid.value_or(0);
}

}  // namespace agent
