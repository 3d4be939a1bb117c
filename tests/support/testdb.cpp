/*
 * Turns the FWAGENT_TEST_DB_* variables into connection settings and opens the test database from
 * them. TestDbEnv reports missing settings through ok and why; both openers call it afresh and
 * turn a false ok into an exception carrying why.
 */
#include "support/testdb.h"

#include "dbhelpers/dsn.h"

#include <soci/mysql/soci-mysql.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

DbEnv TestDbEnv() {
  DbEnv env;
  env.params.host = Env("FWAGENT_TEST_DB_HOST");
  const std::string port = Env("FWAGENT_TEST_DB_PORT");
  env.params.user = Env("FWAGENT_TEST_DB_USER");
  env.params.pass = Env("FWAGENT_TEST_DB_PASS");
  env.params.name = Env("FWAGENT_TEST_DB_NAME");
  env.templateDir = Env("FWAGENT_TEST_DB_TEMPLATE");
  env.options = Env("FWAGENT_TEST_DB_OPTIONS");
  env.server = Env("FWAGENT_TEST_DB_SERVER");
  if (env.server.empty()) env.server = "mariadbd";
  // The password may be empty, the other four may not. On this early return port keeps its
  // default, while the fields read above stay filled.
  if (env.params.host.empty() || port.empty() || env.params.user.empty() || env.params.name.empty()) {
    env.why = "FWAGENT_TEST_DB_* is not set: run the tests through scripts/test.sh";
    return env;
  }
  // A port that is not a number makes stoi throw, rather than setting why.
  env.params.port = std::stoi(port);
  env.ok = true;
  return env;
}

std::unique_ptr<soci::session> OpenTestDb() {
  const DbEnv env = TestDbEnv();
  if (!env.ok) throw std::runtime_error(env.why);
  const auto& p = env.params;
  std::string conn = "host=" + p.host + " port=" + std::to_string(p.port) + " user=" + p.user +
                     " db=" + p.name;
  if (!p.pass.empty()) conn += " password=" + p.pass;
  return std::make_unique<soci::session>(*soci::factory_mysql(), conn);
}

std::shared_ptr<dbhelpers::DB> OpenAgentDb() {
  const DbEnv env = TestDbEnv();
  if (!env.ok) throw std::runtime_error(env.why);
  const auto& p = env.params;
  dbhelpers::DSN dsn{p.host, p.port, p.user, p.pass, p.name,
                     std::map<std::string, std::string>{{"clientFoundRows", "true"}, {"interpolateParams", "true"}}};
  auto [db, err] = dsn.Connect("mysql");
  if (err) throw std::runtime_error(err.message());
  return db;
}

// The low 20 bits of the pid pick a block of 1024 addresses, so n must stay below 1024. Pid 4321
// gives 4424704 to 4425727; the highest base is 1073740800, which fits 32 bits.
std::uint32_t TeskidBase() { return (static_cast<std::uint32_t>(getpid()) & 0xFFFFF) << 10; }

}  // namespace testsupport
