// Errors of the database client.
//
// A failure of the MySQL client or server is a DbError carrying the
// server's (or client's) error number, so that callers can act on it
// (1062: duplicate key). ErrNoRows() is the one error object for "the
// query gave no row", compared by identity.
//
// Thread-safe. Nothing here throws.
#pragma once

#include "common/error.h"

#include <string>

namespace dbhelpers {

class DbError : public common::ErrorValue {
 public:
  DbError(std::string message, unsigned number) : ErrorValue(std::move(message)), number_(number) {}
  unsigned number() const { return number_; }

 private:
  unsigned number_;
};

// The error number of a DbError, 0 for any other error or none.
unsigned ErrorNumber(const common::Error& err);

// "sql: no rows in result set", always the same object.
const common::Error& ErrNoRows();

// MySQL error numbers this code acts on.
inline constexpr unsigned kErDupEntry = 1062;
inline constexpr unsigned kCrServerGone = 2006;
inline constexpr unsigned kCrServerLost = 2013;

}  // namespace dbhelpers
