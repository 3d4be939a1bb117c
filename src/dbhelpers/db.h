// DB: the pooled handle of a MySQL database, and its query results.
//
// Opening a DB only checks the connection text; the first statement
// connects. Connections are pooled: a statement takes an idle connection
// or makes a new one and gives it back when done (at most two are kept
// idle). A pooled connection found dead by its first statement (the server
// restarted meanwhile) is dropped and the statement retried once on a
// fresh connection.
//
// Statements take "?" parameters. The client binds them: each value is
// escaped by the connection's own rules and written into the statement
// text, never spliced in by the caller. Results are read as the raw text
// of each column, NULL told apart.
//
// Thread-safe: a DB serves any number of threads. A Rows, Row or Tx belongs
// to the thread that made it. Query and Exec raise (qlog::Failure) the
// client's errors as DbError; QueryRow never raises, Scan of its Row does.
#pragma once

#include "common/error.h"
#include "dbhelpers/errors.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

typedef struct st_mysql_res MYSQL_RES;

namespace dbhelpers {

// A value bound to a "?" parameter.
using Param = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string>;

template <class T>
Param ToParam(const T& v) {
  using B = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<B, Param>) return v;
  else if constexpr (std::is_same_v<B, std::nullptr_t>) return nullptr;
  else if constexpr (std::is_same_v<B, bool>) return v;
  else if constexpr (std::is_integral_v<B> && std::is_signed_v<B>) return static_cast<std::int64_t>(v);
  else if constexpr (std::is_integral_v<B>) return static_cast<std::uint64_t>(v);
  else if constexpr (std::is_floating_point_v<B>) return static_cast<double>(v);
  else return std::string(v);
}

using Value = std::optional<std::string>;  // a column's text; nullopt for NULL

// What a MySQL connection text names.
struct ConnParams {
  std::string user;
  std::string pass;
  std::string host;
  unsigned port = 3306;
  std::string name;
  bool clientFoundRows = false;
  // Seconds: a server that takes the connection and never answers, or a
  // connection that went half-open, ends as a client error (2013) instead
  // of holding the thread. A statement that waits for a row lock ends at
  // the server's own lock wait limit (50 s by default), inside these.
  unsigned connectTimeout = 10;
  unsigned readTimeout = 60;
  unsigned writeTimeout = 60;
};

// Parses a connection text user[:pass]@tcp(host:port)/name?options. The
// options clientFoundRows, interpolateParams, parseTime and loc are
// understood (values are percent-decoded); any other is refused. An error
// never repeats the text, which may hold the password.
std::pair<ConnParams, common::Error> ParseMySQL(const std::string& text);

class Conn;
class DB;

// A query result: a cursor over its rows. It holds its connection (unless
// the connection belongs to a transaction) until it is closed, which its
// destruction does too.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  const std::vector<std::string>& Columns() const { return columns_; }
  // Reads the next row into values; false after the last row.
  bool Next(std::vector<Value>& values);
  // Frees the result and gives the connection back; safe to repeat.
  void Close();
  bool closed() const { return res_ == nullptr; }

 private:
  friend class DB;
  friend class Tx;
  Rows(MYSQL_RES* res, std::shared_ptr<DB> db, std::unique_ptr<Conn> conn);

  MYSQL_RES* res_ = nullptr;
  std::vector<std::string> columns_;
  std::shared_ptr<DB> db_;
  std::unique_ptr<Conn> conn_;
};

// The first row of a query, or the error the query met (ErrNoRows() when
// it gave no row). Read it with Scan.
struct Row {
  common::Error err;
  std::vector<std::string> columns;
  std::vector<Value> values;
};

// The statement templates shared by DB and Tx: the arguments become
// parameters, then Derived's QueryParams, QueryRowParams and ExecParams run.
template <class Derived>
class Statements {
 public:
  template <class... Args>
  Rows Query(std::string_view sql, const Args&... args) {
    return self().QueryParams(sql, {ToParam(args)...});
  }
  template <class... Args>
  Row QueryRow(std::string_view sql, const Args&... args) {
    return self().QueryRowParams(sql, {ToParam(args)...});
  }
  // Runs a statement; returns the rows it affected (with clientFoundRows,
  // the rows it matched).
  template <class... Args>
  std::int64_t Exec(std::string_view sql, const Args&... args) {
    return self().ExecParams(sql, {ToParam(args)...});
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

class DB : public std::enable_shared_from_this<DB>, public Statements<DB> {
 public:
  // A handle for the driver ("mysql") and the connection text; does not
  // contact the server.
  static std::pair<std::shared_ptr<DB>, common::Error> Open(const std::string& driver, const std::string& text);

  explicit DB(ConnParams params);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Rows QueryParams(std::string_view sql, const std::vector<Param>& params);
  Row QueryRowParams(std::string_view sql, const std::vector<Param>& params) noexcept;
  std::int64_t ExecParams(std::string_view sql, const std::vector<Param>& params);

  // A connection of the pool, or a new one when fresh or none is idle
  // (reused tells which); raises when none can be made. Release gives it
  // back.
  std::unique_ptr<Conn> Acquire(bool* reused = nullptr, bool fresh = false);
  void Release(std::unique_ptr<Conn> conn) noexcept;

  std::size_t OpenCount() const;
  std::size_t IdleCount() const;

 private:
  // Runs f(conn) on a pooled connection, retrying once on a fresh one when
  // a reused connection turns out dead.
  template <class F>
  auto Run(F&& f);

  const ConnParams params_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::size_t open_ = 0;
};

// Reads a query result into a Row (the first row, or ErrNoRows()).
Row FirstRow(Rows rows);
// The first row of the query's result, or the failure the query raised.
Row RowOf(const std::function<Rows()>& query) noexcept;

}  // namespace dbhelpers
