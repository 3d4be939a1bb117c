/*
 * Begins a transaction on a pooled connection, runs its statements there and completes it when the
 * Tx is destroyed. Begin hands the connection over to the Tx, whose destructor gives it back on
 * each path, and before the follow-up runs.
 */
#include "dbhelpers/trans.h"

#include "dbhelpers/conn.h"
#include "qlog/failure.h"

#include <exception>

namespace dbhelpers {

Tx::Tx(std::shared_ptr<DB> db, std::unique_ptr<Conn> conn)
    : db_(std::move(db)), conn_(std::move(conn)), uncaught_(std::uncaught_exceptions()) {}

Tx::~Tx() noexcept(false) {
  // More exceptions in flight than at construction means a failure is leaving. Comparing with the
  // stored count, not with zero, lets a Tx begun during another unwinding still commit.
  if (std::uncaught_exceptions() > uncaught_) {
    try {
      conn_->Exec("ROLLBACK");
    } catch (...) {
      // The failure that is leaving matters, not the rollback's.
    }
    db_->Release(std::move(conn_));
    return;
  }
  try {
    conn_->Exec("COMMIT");
  } catch (...) {
    db_->Release(std::move(conn_));
    throw;
  }
  db_->Release(std::move(conn_));
  if (followUp_) followUp_();
}

Rows Tx::QueryParams(std::string_view sql, const std::vector<Param>& params) {
  return Rows(conn_->Query(conn_->Interpolate(sql, params)), nullptr, nullptr);
}

Row Tx::QueryRowParams(std::string_view sql, const std::vector<Param>& params) noexcept {
  return RowOf([&] { return QueryParams(sql, params); });
}

std::int64_t Tx::ExecParams(std::string_view sql, const std::vector<Param>& params) {
  return conn_->Exec(conn_->Interpolate(sql, params));
}

Tx Begin(DB& db) {
  bool reused = false;
  auto conn = db.Acquire(&reused);
  try {
    conn->Exec("BEGIN");
  } catch (const qlog::Failure& failure) {
    const unsigned n = ErrorNumber(failure.error());
    db.Release(std::move(conn));
    // A retry is harmless here, as BEGIN is the first statement and no work is lost.
    if (!reused || (n != kCrServerGone && n != kCrServerLost)) throw;
    // An idle connection the server had dropped: once more on a new one.
    conn = db.Acquire(&reused, true);
    try {
      conn->Exec("BEGIN");
    } catch (...) {
      db.Release(std::move(conn));
      throw;
    }
  }
  return Tx(db.shared_from_this(), std::move(conn));
}

}  // namespace dbhelpers
