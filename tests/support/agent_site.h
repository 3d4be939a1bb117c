// A site for the agent's own tests: a context wired to a fake clock, the
// test database and the two peer doubles.
#pragma once

#include "agent/context.h"
#include "support/peers.h"
#include "support/testdb.h"

#include <gtest/gtest.h>

namespace testsupport {

struct AgentSite {
  AgentSite() {
    ctx.clock = &clock;
    ctx.kesaBase = kesa.base();
    ctx.cfg.kesa.ORLIN = {"127.0.0.1", orlin.port(), "site-7", "http"};
    ctx.db = OpenAgentDb();
    check = OpenTestDb();
  }

  common::FakeClock clock;
  KesaDouble kesa{&clock};
  OrlinDouble orlin{"site-7", &clock};
  agent::Context ctx;
  std::unique_ptr<soci::session> check;  // an independent look at the database
};

}  // namespace testsupport
