// Whole writes to a file descriptor.
//
// Thread-safe; never throws.
#pragma once

#include <string_view>

namespace common {

// Writes all of data to fd, retrying short writes and interrupted calls.
// Returns false (errno set) on the first failed write.
bool WriteAll(int fd, std::string_view data) noexcept;

}  // namespace common
