// Whole writes to a file descriptor or a socket; files made afresh and
// directories synced; a loopback listener.
//
// Thread-safe; never throws.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace common {

// Writes all of data to fd, retrying short writes and interrupted calls.
// Returns false (errno set) on the first failed write.
bool WriteAll(int fd, std::string_view data) noexcept;
// The same for a socket, where a peer that has gone away fails the write
// (EPIPE) instead of raising SIGPIPE.
bool SendAll(int fd, std::string_view data) noexcept;

// A new file at path for reading and writing (close-on-exec), created
// exclusively and without following a symbolic link: whatever the creation
// finds there (a file left behind, a link planted at the name) is removed
// and the creation tried once more, so that a link never sends the write
// elsewhere; a directory there fails it. It gets `mode` whatever the process's
// umask (the files the agent leaves for others to read have the modes a
// site expects). -1 (errno set) when that fails.
int CreateFresh(const std::string& path, mode_t mode = 0644) noexcept;
// The same for the file `name` of the directory open at dirFd.
int CreateFreshAt(int dirFd, const std::string& name, mode_t mode = 0644) noexcept;
// Flushes the directory's entries (a rename into it) to disk; false (errno
// set) when that fails.
bool SyncDir(const std::string& dir) noexcept;

// Makes dir and the directories missing above it, each with mode 0755
// whatever the umask: another user (the station server) reads through
// them. They stay this process's own: the service may not give files away
// (no CAP_CHOWN, and its system call filter kills a process that tries).
// An existing directory is left as it is. False (errno set) when a
// directory cannot be made.
bool MakeSharedDirs(const std::string& dir) noexcept;

// A TCP socket (close-on-exec) listening on a free port of 127.0.0.1: its
// descriptor, with the port in *port; -1 (errno set) when that fails.
int ListenLoopback(int backlog, int* port) noexcept;

}  // namespace common
