/*
 * Wraps POSIX file and socket calls so that cleanup after a failure does not overwrite the errno
 * the caller will read. CreateFresh is CreateFreshAt on the working directory, and MakeSharedDirs
 * calls itself for the parent before it makes the directory.
 */
#include "common/fdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace common {

int CreateFresh(const std::string& path, mode_t mode) noexcept { return CreateFreshAt(AT_FDCWD, path, mode); }

int CreateFreshAt(int dirFd, const std::string& name, mode_t mode) noexcept {
  // O_EXCL makes the open fail with EEXIST when the name is taken, even by a dangling link, so an
  // existing file is never opened or truncated.
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // Nearly always nothing is there (a file written often is renamed away):
  // the old one is removed only when the creation finds it.
  int fd = ::openat(dirFd, name.c_str(), kFlags, mode);
  if (fd < 0 && errno == EEXIST) {
    // ENOENT means that someone else removed the name first, which leaves it just as free. The
    // second creation is the last: if the name is taken again, the call fails.
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return -1;
    fd = ::openat(dirFd, name.c_str(), kFlags, mode);
  }
  if (fd < 0) return -1;
  // open applies the umask; fchmod does not.
  if (::fchmod(fd, mode) != 0) {
    const int saved = errno;
    ::close(fd);
    ::unlinkat(dirFd, name.c_str(), 0);
    errno = saved;
    return -1;
  }
  return fd;
}

bool SyncDir(const std::string& dir) noexcept {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

bool WriteAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Only the rest goes into the next round: of 10 bytes with 4 taken, 6 remain.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool SendAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int ListenLoopback(int backlog, int* port) noexcept {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0, so bind lets the kernel pick a free port, which getsockname then reads
  // back into addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

bool MakeSharedDirs(const std::string& dir) noexcept {
  try {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return true;
      errno = ENOTDIR;
      return false;
    }
    if (errno != ENOENT) return false;
    std::string parent = dir;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const auto slash = parent.rfind('/');
    // For a/b/c the parent is a/b, for /a it is /, and for a bare name it is the working
    // directory.
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    // Bound: one call per missing directory above dir.
    if (parent != dir && !MakeSharedDirs(parent)) return false;
    // EEXIST counts as success: another process may have made the directory since the stat, and
    // its mode is then left alone.
    if (::mkdir(dir.c_str(), 0755) != 0) return errno == EEXIST;
    // mkdir's mode passed through the umask. Through the directory itself,
    // so that a link put at its name meanwhile is not followed.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fchmod(fd, 0755) == 0;
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
  } catch (...) {  // memory exhaustion
    errno = ENOMEM;
    return false;
  }
}

}  // namespace common
