// The staging directory (<DataXfer>/dn), made ready at start-up: made if
// missing, refused when the station server could never see what is staged
// there, and locked for this agent alone (instance_lock.h).
//
// A directory that this process sees as a private copy is refused: a
// service whose unit makes /tmp private (systemd's PrivateTmp) would stage
// every package into a copy that the station server never sees, and each
// relay would fail 72 hours later instead of the start-up now.
//
// Thread-safe. PrepareStagingDir raises (qlog::Failure).
#pragma once

#include <string>

namespace agent {

// The mount point under which path lies when the mount that holds it is a
// private copy that systemd made for this service (PrivateTmp), as
// /proc/self/mountinfo's text tells; empty otherwise. path is absolute and
// normal.
std::string PrivateCopyMount(const std::string& mountinfo, const std::string& path);

// Makes <dataXfer>/dn (0755, see common::MakeSharedDirs), checks that it
// is no private copy and that it can be written in, and takes its lock.
// Refused: a data directory that is empty or relative, and a staging
// directory that is a symbolic link or that others than its owner may
// write in (they could put a package there for the stations). One of this
// process's own user that others cannot read into (an earlier agent's,
// made under its umask) is opened to them, and given to the data
// directory's owner and group where this process holds CAP_CHOWN (the
// packaged unit does not: there it stays root's). Returns its path and the
// directory opened (never through a link), for the rest of the process:
// staging reaches its files through that descriptor.
struct StagingDir {
  std::string path;
  int fd = -1;
};
StagingDir PrepareStagingDir(const std::string& dataXfer);

}  // namespace agent
