// A site for the agent's own tests: a context wired to a fake clock, the
// test database and the two peer doubles.
#pragma once

#include "support/peers.h"
#include "support/testdb.h"
#include "view/context.h"

#include <gtest/gtest.h>

namespace testsupport {

struct AgentSite {
  AgentSite() {
    ctx.clock = &clock;
    ctx.kesaBase = kesa.base();
    ctx.cfg.kesa.ORLIN = {"127.0.0.1", orlin.port(), "site-7", "http"};
    ctx.db = OpenAgentDb();
    check = OpenTestDb();
    ClearDevices();
  }
  ~AgentSite() { ClearDevices(); }

  // Device records of this test process: base + n.
  void ClearDevices() { *check << "DELETE FROM device WHERE teskid BETWEEN :a AND :b", soci::use(base), soci::use(base + 1023); }
  void Device(std::uint32_t id, const std::string& props, long long updated) {
    *check << "REPLACE INTO device (teskid, props, updated) VALUES (:i, :p, :u)", soci::use(id), soci::use(props),
        soci::use(updated);
  }
  std::string Props(std::uint32_t id) {
    std::string props;
    *check << "SELECT props FROM device WHERE teskid=:i", soci::use(id), soci::into(props);
    return props;
  }
  long long NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  }

  const std::uint32_t base = TeskidBase();

  common::FakeClock clock;
  KesaDouble kesa{&clock};
  OrlinDouble orlin{"site-7", &clock};
  agent::Context ctx;
  std::unique_ptr<soci::session> check;  // an independent look at the database
};

}  // namespace testsupport
