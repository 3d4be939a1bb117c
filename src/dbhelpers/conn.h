// Conn: one connection to a MySQL server on the MariaDB client library.
// Internal to dbhelpers.
//
// Not thread-safe: a connection is used by one thread at a time. Raises
// (qlog::Failure with a DbError) on every client or server error.
#pragma once

#include "dbhelpers/db.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct st_mysql MYSQL;
typedef struct st_mysql_res MYSQL_RES;

namespace dbhelpers {

class Conn {
 public:
  // Connects; raises when the server cannot be reached or refuses.
  explicit Conn(const ConnParams& params);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The statement with each "?" outside quotes replaced by its parameter,
  // escaped by this connection's rules. Raises on a count mismatch.
  std::string Interpolate(std::string_view sql, const std::vector<Param>& params);
  // Runs a statement; returns the affected rows. A statement that returns
  // rows has them discarded.
  std::int64_t Exec(const std::string& sql);
  // Runs a query and returns its whole result (never null).
  MYSQL_RES* Query(const std::string& sql);

  // Whether an error has shown the connection to be unusable.
  bool broken() const { return broken_; }

 private:
  common::Error LastError();
  [[noreturn]] void Fail();
  MYSQL* mysql_ = nullptr;
  bool broken_ = false;
};

}  // namespace dbhelpers
