// The agent's own tokens and its access to the hub. genToken draws a
// session number that the shared `tokens` table does not hold yet, records
// the token's row there (ending, unless the app is "*", the other valid
// tokens of its app and login), keeps the token in the process's cache and
// makes the token text only once the row is committed; orlinAccess presents
// a fresh system token at the hub's access endpoint and returns the code the
// hub answers with.
#include "peers/hub_access.h"

#include "dbhelpers/errors.h"
#include "peers/service_client.h"
#include "qlog/failure.h"
#include "tokencodec/token.h"
#include "ttlcache/cache.h"

#include <mutex>
#include <random>
#include <set>

namespace agent {

namespace {

constexpr std::uint64_t kLow40 = 0xFFFFFFFFFFull;

// The applications accepted besides "*".
const std::set<std::string>& AppSet() {
  static const auto* const apps = new std::set<std::string>{"", "orlin"};
  return *apps;
}

// Uniform over the 40-bit range, seeded unpredictably for each run.
std::uint64_t DrawSession() {
  static std::mutex mu;
  static std::mt19937_64 rng{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<std::uint64_t>(0, kLow40)(rng);
}

// The app set and the token cache exist before the command line is read.
[[maybe_unused]] const bool kInitialised = (AppSet(), TokenCache(), true);

}  // namespace

ttlcache::Cache& TokenCache() {
  static ttlcache::Cache& cache = ttlcache::Cache::New();
  return cache;
}

std::pair<std::string, std::chrono::system_clock::time_point> genToken(const Context& ctx, propkit::Role role,
                                                                       std::uint64_t login, const std::string& name,
                                                                       const std::string& app,
                                                                       const TokenHooks& hooks) {
  qlog::Assert(app == "*" || AppSet().contains(app), "unknown app '%s'", app);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(ctx.clock->now().time_since_epoch()).count();
  login &= kLow40;
  const std::int64_t exp = now + (login != 0 ? 2592000 : 86400);
  const auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(exp));

  std::string token;
  {
    auto tx = dbhelpers::Begin(*ctx.db);
    std::uint64_t session = 0;
    tx.FollowUp([&] { token = tokencodec::New(role | session, expiry); });
    for (;;) {
      session = (hooks.drawSession ? hooks.drawSession() : DrawSession()) & kLow40;
      try {
        tx.Exec("INSERT INTO tokens (id,app,login,name,valid)\n\t\t    VALUES (?,?,?,?,?)", session, app, login, name,
                exp);
        break;
      } catch (const qlog::Failure& f) {
        if (dbhelpers::ErrorNumber(f.error()) != dbhelpers::kErDupEntry) throw;
      }
    }
    if (app != "*") {
      tx.Exec("UPDATE tokens SET valid=? WHERE id<>? AND\n\t\t\t    app=? AND login=? AND valid>?", now, session, app,
              login, now);
    }
    TokenCache().Set(std::to_string(session), tokInfo{login, name, exp, 200, ""}, std::chrono::seconds(5));
    if (hooks.beforeCommit) hooks.beforeCommit(tx);
  }  // commit (a failure is raised), then the token is made
  return {token, expiry};
}

std::string orlinAccess(const Context& ctx, const TokenHooks& hooks) {
  const auto [token, exp] = genToken(ctx, propkit::RoleAll, 0, "system", "*", hooks);
  std::string code;
  qlog::Assert(orlinGet(ctx, "/api/access/" + ctx.cfg.kesa.ORLIN.Ident, {{"token", {token}}}, IntoString(code)));
  return code;
}

}  // namespace agent
