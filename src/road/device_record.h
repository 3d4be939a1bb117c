// Device records: the station server's `device` rows as the agent reads
// and rewrites them.
//
// Thread-safe: every function may run on the task loop and the version
// sweep at once; each builds its own trait and shares only the database
// handle. GetDevice, ReadDevice (a database failure) and setVersion raise
// (qlog::Failure) to their caller; LoadProps returns its error.
#pragma once

#include "dbhelpers/db.h"
#include "propkit/traits.h"

#include "common/error.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

struct deviceRecord {
  std::uint32_t TeskID = 0;
  propkit::NetaDeviceTrait trait;
  std::int64_t Updated = 0;  // milliseconds since the Unix epoch
};

// Loads a record's properties text into a fresh A-network trait; the error
// of either step (not JSON, not an object of texts, a value that fails
// normalisation).
common::Error LoadProps(propkit::NetaDeviceTrait& trait, std::string_view props);

// Loads the device's record into an A-network trait. A device without a
// record fails (the database's no-row error), and so does an unreadable
// record.
deviceRecord GetDevice(dbhelpers::DB& db, std::uint32_t teskid);

// What ReadDevice found: the record; or no record (both empty); or a
// record that cannot be read (its properties are not a JSON object of
// texts, a value fails normalisation, its update time is no number).
struct DeviceRead {
  std::optional<deviceRecord> rec;
  common::Error unreadable;
};
// GetDevice that tells a missing or unreadable record from a failure of
// the database, which alone is raised.
DeviceRead ReadDevice(dbhelpers::DB& db, std::uint32_t teskid);

// Merges the versions (romVer, appVer, pttVer, rdtVer) into the record and
// writes it back in the catalogue's terms: undefined and empty properties
// are dropped, an empty version removes that property, a version that
// fails normalisation (a comma) is not merged, and that refusal is
// returned (the cleaned record is still written). The read and the write
// are one transaction with a locking read, so concurrent writers wait
// instead of overwriting each other.
common::Error setVersion(dbhelpers::DB& db, std::uint32_t teskid, const std::map<std::string, std::string>& versions);

}  // namespace agent
