// Transactions: Begin and its completion.
//
//   qlog::Catch(&err, [&] {
//     auto tx = dbhelpers::Begin(*db);
//     tx.FollowUp([&] { token = Make(); });  // runs only after the commit
//     tx.Exec("INSERT ...", ...);
//   });                                      // completion, then capture point
//
// The completion runs when the Tx is destroyed, so it runs after the
// statements of the function and before the capture point around them:
// when a failure is leaving, the transaction is rolled back (a failed
// rollback is ignored) and the very same failure goes on; otherwise it is
// committed (a failed commit is raised) and then the follow-up action runs.
//
// Not thread-safe: a Tx belongs to the thread that began it. Begin raises
// when the transaction cannot be begun; the Tx's destructor raises a failed
// commit.
#pragma once

#include "dbhelpers/db.h"

#include <functional>
#include <memory>

namespace dbhelpers {

class Tx : public Statements<Tx> {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx() noexcept(false);

  Rows QueryParams(std::string_view sql, const std::vector<Param>& params);
  Row QueryRowParams(std::string_view sql, const std::vector<Param>& params) noexcept;
  std::int64_t ExecParams(std::string_view sql, const std::vector<Param>& params);

  // The action to run after a successful commit.
  void FollowUp(std::function<void()> action) { followUp_ = std::move(action); }

 private:
  friend Tx Begin(DB& db);
  Tx(std::shared_ptr<DB> db, std::unique_ptr<Conn> conn);

  std::shared_ptr<DB> db_;
  std::unique_ptr<Conn> conn_;
  std::function<void()> followUp_;
  const int uncaught_;
};

// Begins a transaction on a connection of the pool (the server's default
// isolation, no deadline). Raises when it cannot.
Tx Begin(DB& db);

}  // namespace dbhelpers
