// Whole writes to a file descriptor or a socket; a loopback listener.
//
// Thread-safe; never throws.
#pragma once

#include <string_view>

namespace common {

// Writes all of data to fd, retrying short writes and interrupted calls.
// Returns false (errno set) on the first failed write.
bool WriteAll(int fd, std::string_view data) noexcept;
// The same for a socket, where a peer that has gone away fails the write
// (EPIPE) instead of raising SIGPIPE.
bool SendAll(int fd, std::string_view data) noexcept;

// A TCP socket (close-on-exec) listening on a free port of 127.0.0.1: its
// descriptor, with the port in *port; -1 (errno set) when that fails.
int ListenLoopback(int backlog, int* port) noexcept;

}  // namespace common
