// The rotating file handler: one log file per base name in one directory.
//
// An item goes to the file named by its "basename" attribute (trimmed; the
// attribute itself is not written), or to "log". A file that has reached
// `split` bytes after an item is renamed to "<name>.YYYYmmdd_HHMMSS" (local
// time) and handed to a compression thread of the handler's own, which
// gzips it to "<rotated>.gz" (level 1) and prunes the archives of that base
// name to keep-1 (one at least), oldest first. A symbolic link planted at a
// log file's or an archive's name is never written through or read.
//
// Each item is rendered whole by the calling thread and added, in order,
// to the batch pending for its file under the handler's mutex; a writer
// thread of the handler writes a batch within 10 ms, in one write per file.
// A batch that reaches 64 KiB, and one whose item takes its file to split
// (before the rotation), is written at once by the caller. Sync (and
// qlog::Sync, which runs at normal exit and when a failure escapes every
// capture point) writes what is pending before it returns.
//
// Thread-safe. Nothing here throws into a logging caller: failures are
// reported on standard error with onErr and the item is dropped.
#pragma once

#include "common/error.h"
#include "qlog/logger.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace qlog {

// Makes the handler for directory `dir` (made absolute and created with its
// parents). A split below 1 becomes 10 MiB, a keep below 1 becomes 10.
// Returns the handler or the failure to make the directory.
std::pair<std::shared_ptr<Handler>, common::Error> RotatedHandler(const std::string& dir,
                                                                  std::int64_t split, int keep);

}  // namespace qlog
