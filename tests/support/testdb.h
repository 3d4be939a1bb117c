// How tests reach the throwaway MariaDB server that scripts/test.sh starts.
//
// The script exports FWAGENT_TEST_DB_HOST, _PORT, _USER, _PASS and _NAME.
// A test that needs the database and finds them unset fails with a message
// saying so (run it through scripts/test.sh).
#pragma once

#include <soci/soci.h>

#include <cstdint>
#include <memory>
#include <string>

namespace testsupport {

struct DbParams {
  std::string host;
  int port = 3306;
  std::string user;
  std::string pass;
  std::string name;
};

// The parameters from the environment; ok is false (and why says why) when
// they are not set.
struct DbEnv {
  bool ok = false;
  std::string why;
  DbParams params;
  // What a test needs to start a server of its own like this one
  // (FWAGENT_TEST_DB_TEMPLATE, _OPTIONS; empty when not set).
  std::string templateDir, options;
  // The server program that scripts/testdb.sh found (mariadbd on PATH when
  // not given).
  std::string server;
};
DbEnv TestDbEnv();

// A SOCI session on the test database; throws std::runtime_error when the
// environment is not set and soci::soci_error when the server refuses.
std::unique_ptr<soci::session> OpenTestDb();

}  // namespace testsupport

namespace dbhelpers {
class DB;
}

namespace testsupport {

// The agent's own handle on the test database.
std::shared_ptr<dbhelpers::DB> OpenAgentDb();

// A range of device addresses no other test process uses: base()+n.
std::uint32_t TeskidBase();

}  // namespace testsupport
