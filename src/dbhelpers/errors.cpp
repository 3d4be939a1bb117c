/*
 * Reads the number out of a DbError and hands out the single, never destroyed no-rows error.
 */
#include "dbhelpers/errors.h"

namespace dbhelpers {

unsigned ErrorNumber(const common::Error& err) {
  const auto* db = err.as<DbError>();
  return db ? db->number() : 0;
}

const common::Error& ErrNoRows() {
  static const common::Error* const err = new common::Error(common::NewError("sql: no rows in result set"));
  return *err;
}

}  // namespace dbhelpers
