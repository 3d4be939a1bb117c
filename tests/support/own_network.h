// A network namespace of the test process's own, with a database server of
// its own, so that the tests that run the real binary run side by side.
//
// The station server's system-configuration socket is the abstract
// Unix-domain socket "kesa:admin", which belongs to the whole network
// namespace: two tests that serve it in one namespace would answer each
// other's agents. And the agent's version sweep lists every station of its
// database: two sites in one database would see (and write to) each
// other's stations. EnterOwnNetwork gives the process a namespace of its
// own (root only), brings its loopback up and starts a MariaDB server
// there, on the address and port that FWAGENT_TEST_DB_HOST and _PORT name,
// with the users and schema of the shared test server (a copy of the data
// directory that scripts/testdb.sh leaves in FWAGENT_TEST_DB_TEMPLATE,
// served with its options, FWAGENT_TEST_DB_OPTIONS). The agent, sitesim
// and the test's own client find their database where they always do. The
// server ends with the process, even one killed.
//
// Call it from main before any thread is started: a namespace is the
// calling thread's, inherited by the threads and processes it starts
// later. Not thread-safe; throws std::runtime_error with the reason when it
// cannot do its work.
#pragma once

namespace testsupport {

void EnterOwnNetwork();

}  // namespace testsupport
