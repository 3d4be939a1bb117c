// Access to the hub: the agent issues itself a token, records it in the
// shared `tokens` table and presents it at the hub's access endpoint,
// which answers with the access code that the next hub call carries.
//
// Not re-entered in practice (hub calls run on the task loop only) but
// safe: the token cache and the random source have their own locks.
// genToken and orlinAccess raise (qlog::Failure) every failure.
#pragma once

#include "dbhelpers/trans.h"
#include "propkit/role.h"
#include "view/context.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace ttlcache {
class Cache;
}

namespace agent {

// What the token cache keeps for each issued token.
struct tokInfo {
  std::uint64_t uid = 0;
  std::string usr;
  std::int64_t exp = 0;
  int ret = 200;
  std::string msg;
};

// The process's token cache (1024 entries, least recently set evicted
// first); entries live 5 seconds and nothing reads them back.
ttlcache::Cache& TokenCache();

// Points where tests step in: the random source of the session number and
// a last step inside the transaction before it completes.
struct TokenHooks {
  std::function<std::uint64_t()> drawSession;
  std::function<void(dbhelpers::Tx&)> beforeCommit;
};

// Issues a token: checks the app ("*", "" or "orlin"), records the row in
// one transaction (a duplicate session is drawn again), ends the other
// valid tokens of the same app and login unless the app is "*", and makes
// the token text only after the commit. Returns the text and the expiry.
std::pair<std::string, std::chrono::system_clock::time_point> genToken(const Context& ctx, propkit::Role role,
                                                                       std::uint64_t login, const std::string& name,
                                                                       const std::string& app,
                                                                       const TokenHooks& hooks = {});

// A fresh system token presented at "/api/access/<ident>"; returns the
// access code.
std::string orlinAccess(const Context& ctx, const TokenHooks& hooks = {});

}  // namespace agent
