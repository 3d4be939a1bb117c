#include "agent/staging_dir.h"

#include "agent/instance_lock.h"
#include "common/fdio.h"
#include "qlog/failure.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace agent {

namespace {

namespace fs = std::filesystem;

// mountinfo writes a space, tab, newline and backslash in a path as an
// octal escape ("\040").
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string oct = s.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(oct, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool Under(const std::string& path, const std::string& mount) {
  if (mount == "/") return true;
  return path == mount || (path.size() > mount.size() && path.compare(0, mount.size(), mount) == 0 &&
                           path[mount.size()] == '/');
}

// Whether this process may give a file away (CAP_CHOWN in its effective
// set). The unit keeps no such capability and its system call filter kills
// the process on chown, so the call is made only when this says yes.
bool MayChangeOwners() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_CHOWN)].effective & CAP_TO_MASK(CAP_CHOWN)) != 0;
}

}  // namespace

std::string PrivateCopyMount(const std::string& mountinfo, const std::string& path) {
  struct Mount {
    std::string id, parent, root, point;
  };
  std::vector<Mount> mounts;
  std::istringstream lines(mountinfo);
  std::string line;
  // Bound: the text's lines, once.
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    Mount m;
    std::string dev;
    if (!(in >> m.id >> m.parent >> dev >> m.root >> m.point)) continue;
    m.root = Unescape(m.root);
    m.point = Unescape(m.point);
    mounts.push_back(std::move(m));
  }
  // The mount that holds path, found down the tree from the root: at each
  // mount, a mount stacked on the same point covers it with all that was
  // mounted beneath it (systemd's private /tmp covers whatever was mounted
  // under /tmp before), else the child with the longest mount point above
  // path holds it.
  const Mount* at = nullptr;
  for (const Mount& m : mounts) {
    if (m.point != "/") continue;
    bool hasParent = false;
    for (const Mount& p : mounts) hasParent = hasParent || p.id == m.parent;
    if (!hasParent) at = &m;
  }
  // Bound: each step goes one mount down the tree, and a tree of n mounts
  // is at most n deep.
  for (std::size_t depth = 0; at != nullptr && depth < mounts.size(); ++depth) {
    const Mount* stacked = nullptr;
    const Mount* below = nullptr;
    for (const Mount& m : mounts) {
      if (m.parent != at->id || !Under(path, m.point)) continue;
      if (m.point == at->point) stacked = &m;
      else if (below == nullptr || m.point.size() >= below->point.size()) below = &m;
    }
    const Mount* next = stacked != nullptr ? stacked : below;
    if (next == nullptr) break;
    at = next;
  }
  // systemd makes a service's private /tmp and /var/tmp as directories
  // named systemd-private-<boot id>-<unit>-<random> and mounts them over
  // the originals.
  if (at != nullptr && at->root.find("/systemd-private-") != std::string::npos) return at->point;
  return "";
}

StagingDir PrepareStagingDir(const std::string& dataXfer) {
  // An empty or relative one would stage under whatever directory the
  // agent was started in.
  qlog::Assert(!dataXfer.empty() && dataXfer.front() == '/',
               "the station server's data directory (DataXfer) \"%s\" is not an absolute path: the station server "
               "must name where it takes packages from",
               dataXfer);
  const std::string dir = (fs::path(dataXfer) / "dn").lexically_normal().string();
  if (!common::MakeSharedDirs(dir))
    qlog::Raise(common::Errorf("the staging directory %s cannot be made: %s", dir, std::strerror(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    qlog::Raise(common::Errorf("the staging directory %s: %s", dir, std::strerror(errno)));
  qlog::Assert(!S_ISLNK(st.st_mode),
               "the staging directory %s is a symbolic link: packages are staged only into a directory of that name "
               "(remove the link; the agent makes the directory)",
               dir);
  qlog::Assert(S_ISDIR(st.st_mode), "the staging directory %s is no directory", dir);
  qlog::Assert((st.st_mode & 022) == 0,
               "the staging directory %s can be written by others than its owner (mode %04o): anyone could put a "
               "package there for the stations to relay; chmod go-w %s",
               dir, static_cast<unsigned>(st.st_mode & 07777), dir);
  if (st.st_uid == ::geteuid() && (st.st_mode & 055) != 055) {
    // Made by an agent that let its umask decide: the station server could
    // not read through it.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool opened = fd >= 0 && ::fchmod(fd, (st.st_mode & 07777) | 055) == 0;
    const int err = errno;
    if (fd >= 0) ::close(fd);
    qlog::Assert(opened, "the staging directory %s cannot be opened to the station server: %s", dir,
                 std::strerror(err));
  }
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  qlog::Assert(!ec, "the staging directory %s: %s", dir, ec.message());
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream mountinfo;
  mountinfo << in.rdbuf();
  const std::string mount = PrivateCopyMount(mountinfo.str(), real.string());
  qlog::Assert(mount.empty(),
               "the staging directory %s lies under %s, which this service sees as a private copy: the station "
               "server would never see the packages staged there; give the station server a data directory "
               "(DataXfer) outside /tmp and /var/tmp",
               dir, mount);
  qlog::Assert(LockDirectory(dir));
  // Opened once the checks passed: a directory swapped for a link after
  // this is never followed. Held for the rest of the process.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  qlog::Assert(fd >= 0, "the staging directory %s: %s", dir, std::strerror(errno));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    ::close(fd);
    qlog::Raise(common::Errorf("the staging directory %s was replaced while it was checked", dir));
  }
  // One of this process's own goes to the owner and group of the data
  // directory, where this process may give it away: the station server's
  // user may then clear it as it clears the rest of its directory.
  struct stat parent {};
  if (opened.st_uid == ::geteuid() && ::stat(dataXfer.c_str(), &parent) == 0 &&
      (parent.st_uid != opened.st_uid || parent.st_gid != opened.st_gid) && MayChangeOwners() &&
      ::fchown(fd, parent.st_uid, parent.st_gid) != 0) {
    const int err = errno;
    ::close(fd);
    qlog::Raise(common::Errorf("the staging directory %s cannot be given to the data directory's owner: %s", dir,
                               std::strerror(err)));
  }
  return {dir, fd};
}

}  // namespace agent
