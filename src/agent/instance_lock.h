// One agent per site: an exclusive lock on each directory that the agent
// writes into (its log directory, and the staging directory the station
// server names), so that a second agent started by hand beside the service
// cannot remake the first one's temporaries under it.
//
// The lock is an open-file-description write lock (fcntl F_OFD_SETLK) on
// "fwagent.lock" in the directory, held for the life of the process and
// released by the kernel when it ends, however it ends: a crash or a power
// cut leaves no stale lock behind. Taking it needs the file open for
// writing, so a user who may only read it cannot keep the agent from
// starting; a lock file that another user owns (left by an agent that user
// ran by hand) is replaced by one of this process's own. The holder
// writes its pid into the file (0644), to be named; whether the agent runs
// is the lock's word alone (F_OFD_GETLK, which needs read access only),
// never a pid's, so a reused pid or another process of the same name
// cannot pass for the agent.
//
// Thread-safe. Nothing here throws except on memory exhaustion.
#pragma once

#include "common/error.h"

#include <optional>
#include <string>

namespace agent {

inline constexpr const char* kLockFileName = "fwagent.lock";

// Takes the lock of dir (which must exist) for the rest of the process; a
// directory this process holds already is fine. Fails naming the directory
// and the holder's pid when another process holds it, or naming the
// directory and the system's reason when the lock file cannot be made
// there (a directory the agent may not write in).
common::Error LockDirectory(const std::string& dir);

// The pid of the process that holds dir's lock, if one does (0 when the
// holder has not written it yet). Takes no lock where /proc/locks can be
// read, and creates nothing.
std::optional<long> LockHolder(const std::string& dir);

}  // namespace agent
