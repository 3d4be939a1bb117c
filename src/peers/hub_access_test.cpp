/*
 * Checks genToken and orlinAccess against a test database and a scripted hub. The genToken tests
 * fix the session number through a hook, which lets them find the token's row afterwards and
 * compare it with the token text, the cache entry or the rows of other tokens. The tokens table is
 * shared by test processes running at the same time, so fixed session numbers and the login are
 * derived from the process id.
 */
#include "peers/hub_access.h"

#include "dbhelpers/record.h"

#include "support/agent_site.h"
#include "support/raised.h"
#include "tokencodec/token.h"
#include "ttlcache/cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class HubAccessTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
  // database.
  void SetUp() override { ASSERT_TRUE(testsupport::TestDbEnv().ok) << testsupport::TestDbEnv().why; }

  // The -1 defaults cannot be taken for a stored login of 0 or for a real expiry.
  struct Row {
    std::string app;
    long long login = -1;
    std::string name;
    long long valid = -1;
  };
  std::optional<Row> RowOf(std::uint64_t id) {
    Row r;
    // With an indicator bound, a null in valid does not make the fetch throw.
    soci::indicator ind = soci::i_ok;
    unsigned long long key = id;
    *site.check << "SELECT app, login, name, valid FROM tokens WHERE id=:i", soci::use(key), soci::into(r.app),
        soci::into(r.login), soci::into(r.name), soci::into(r.valid, ind);
    if (!site.check->got_data()) return std::nullopt;
    return r;
  }
  // Whole seconds, the unit in which genToken computes and stores valid.
  long long Now() { return std::chrono::duration_cast<std::chrono::seconds>(site.clock.now().time_since_epoch()).count(); }

  testsupport::AgentSite site;
  // Logins of this test process only: tests run in parallel on one table.
  const std::uint64_t login = 1000000 + static_cast<std::uint64_t>(getpid());
};

TEST_F(HubAccessTest, SystemTokenIsRecordedCachedAndMadeAfterCommit) {
  std::uint64_t drawn = 0;
  agent::TokenHooks hooks;
  // The leading digits differ from test to test and the added process id from run to run, which
  // keeps the ids apart in the shared table. The assignment also keeps the number for the checks
  // below.
  hooks.drawSession = [&] { return drawn = 0x1234500000ull + static_cast<std::uint64_t>(getpid()); };
  const auto [token, exp] = agent::genToken(site.ctx, propkit::RoleAll, 0, "system", "*", hooks);
  EXPECT_EQ(token.size(), 80u);
  const auto in = tokencodec::Inspect(token);
  ASSERT_FALSE(in.err);
  // The token's id is the role joined with the session by OR, whereas the table and the cache are
  // keyed by the session alone.
  EXPECT_EQ(in.id, propkit::RoleAll | drawn);
  EXPECT_EQ(in.exp, exp);
  // genToken drops the fraction of the second before it adds the day: issued at 12:00:00.7, a
  // token ends at 12:00:00 the next day.
  EXPECT_EQ(exp, site.clock.now() - (site.clock.now().time_since_epoch() % 1s) + 24h);
  const auto row = RowOf(drawn);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->app, "*");
  EXPECT_EQ(row->login, 0);
  EXPECT_EQ(row->name, "system");
  EXPECT_EQ(row->valid, Now() + 86400);
  const auto cached = agent::TokenCache().Snapshot().at(std::to_string(drawn));
  const auto info = std::any_cast<agent::tokInfo>(cached.data);
  EXPECT_EQ(info.usr, "system");
  EXPECT_EQ(info.exp, Now() + 86400);
  EXPECT_EQ(info.ret, 200);
  EXPECT_TRUE(cached.ttl.has_value());
}

TEST_F(HubAccessTest, ValidityFollowsTheMaskedLogin) {
  struct Case {
    std::uint64_t login;
    long long storedLogin;
    long long validFor;
  };
  // Only the low 40 bits of a login count. 1 << 40 becomes 0 and gets the one day of a system
  // token; (1 << 40) | 5 becomes 5 and gets 30 days, 2592000 seconds.
  for (const Case c : {Case{1, 1, 2592000}, Case{std::uint64_t{1} << 40, 0, 86400}, Case{(std::uint64_t{1} << 40) | 5, 5, 2592000}}) {
    std::uint64_t drawn = 0;
    agent::TokenHooks hooks;
    // The remainders of the three logins are 1, 776 and 781, so each case has a session of its
    // own; the factor 1000 keeps neighbouring process ids from overlapping.
    hooks.drawSession = [&] { return drawn = 0x2000000000ull + c.login % 1000 + static_cast<std::uint64_t>(getpid()) * 1000; };
    agent::genToken(site.ctx, propkit::RoleAdmin, c.login, "u", "*", hooks);
    const auto row = RowOf(drawn & 0xFFFFFFFFFFull);
    ASSERT_TRUE(row) << c.login;
    EXPECT_EQ(row->login, c.storedLogin);
    EXPECT_EQ(row->valid, Now() + c.validFor);
    EXPECT_EQ(std::any_cast<agent::tokInfo>(agent::TokenCache().Snapshot().at(std::to_string(drawn & 0xFFFFFFFFFFull)).data).uid,
              static_cast<std::uint64_t>(c.storedLogin));
  }
}

TEST_F(HubAccessTest, OtherAppsEndTheStillValidTokensOfTheSameLogin) {
  const long long now = Now();
  // Each process id has ten numbers to itself, of which base + 1 to base + 6 are used.
  const unsigned long long base = 0x3000000000ull + static_cast<unsigned long long>(getpid()) * 10;
  auto insert = [&](unsigned long long id, const std::string& app, long long valid) {
    unsigned long long l = login;
    *site.check << "INSERT INTO tokens (id,app,login,name,valid) VALUES (:i,:a,:l,'u',:v)", soci::use(id), soci::use(app),
        soci::use(l), soci::use(valid);
  };
  insert(base + 1, "", now + 1000);     // still valid: ended
  insert(base + 2, "", now - 10);       // expired already: untouched
  insert(base + 3, "orlin", now + 1000);  // another app: untouched
  insert(base + 4, "*", now + 1000);
  std::uint64_t drawn = 0;
  agent::TokenHooks hooks;
  hooks.drawSession = [&] { return drawn = base + 5; };
  agent::genToken(site.ctx, propkit::RoleCustomer, login, "u", "", hooks);
  // Ending a token sets its valid to the present second; the row itself stays.
  EXPECT_EQ(RowOf(base + 1)->valid, now);
  EXPECT_EQ(RowOf(base + 2)->valid, now - 10);
  EXPECT_EQ(RowOf(base + 3)->valid, now + 1000);
  EXPECT_EQ(RowOf(base + 5)->valid, now + 2592000);

  // With "*" nothing else changes.
  hooks.drawSession = [&] { return base + 6; };
  agent::genToken(site.ctx, propkit::RoleCustomer, login, "u", "*", hooks);
  // This row has the same app and login as the token just issued, so it stays valid only because
  // genToken skips the UPDATE for "*".
  EXPECT_EQ(RowOf(base + 4)->valid, now + 1000);
  EXPECT_EQ(RowOf(base + 5)->valid, now + 2592000);
}

TEST_F(HubAccessTest, UnknownAppWritesNothing) {
  const std::string name = "nobody-" + std::to_string(getpid());
  bool drew = false;
  agent::TokenHooks hooks;
  hooks.drawSession = [&] {
    drew = true;
    return 1;
  };
  const auto err = testsupport::Raised([&] { agent::genToken(site.ctx, 0, login, name, "x", hooks); });
  EXPECT_EQ(err.message(), "unknown app 'x'");
  // The app is checked before the first draw and before the transaction begins.
  EXPECT_FALSE(drew);
  int rows = -1;
  *site.check << "SELECT COUNT(*) FROM tokens WHERE name=:n", soci::use(name), soci::into(rows);
  EXPECT_EQ(rows, 0);
}

TEST_F(HubAccessTest, DuplicateSessionIsDrawnAgainInTheSameTransaction) {
  const unsigned long long taken = 0x4000000000ull + static_cast<unsigned long long>(getpid()) * 10;
  *site.check << "INSERT INTO tokens (id,app,login,name,valid) VALUES (:i,'*',0,'other',1)", soci::use(taken);
  // The first INSERT meets the taken id and the second succeeds. A third draw would make at()
  // throw and fail the test.
  std::vector<std::uint64_t> draws{taken, taken + 1};
  std::size_t next = 0;
  agent::TokenHooks hooks;
  hooks.drawSession = [&] { return draws.at(next++); };
  const auto [token, exp] = agent::genToken(site.ctx, propkit::RoleAll, 0, "system", "*", hooks);
  EXPECT_EQ(next, 2u);
  // The token text is made after the loop has ended, so it carries the number that was stored and
  // not the first one drawn.
  EXPECT_EQ(tokencodec::Inspect(token).id, propkit::RoleAll | (taken + 1));
  EXPECT_EQ(RowOf(taken)->name, "other");
  EXPECT_EQ(RowOf(taken + 1)->name, "system");
}

TEST_F(HubAccessTest, FailedCommitLeavesNoRowAndNoToken) {
  const std::uint64_t session = 0x5000000000ull + static_cast<std::uint64_t>(getpid());
  agent::TokenHooks hooks;
  hooks.drawSession = [&] { return session; };
  // This hook is genToken's last step inside the transaction: the row is inserted and the cache
  // entry set, but nothing is committed yet.
  hooks.beforeCommit = [&](dbhelpers::Tx& tx) {
    // The connection dies just before the commit.
    std::string id;
    // CONNECTION_ID() names the connection that asks, so it must be queried through the
    // transaction itself; the KILL is then sent through site.check.
    dbhelpers::Scan(tx.QueryRow("SELECT CONNECTION_ID()"), id);
    *site.check << "KILL " + id;
  };
  std::string token = "unset";
  const auto err = testsupport::Raised([&] { token = agent::genToken(site.ctx, propkit::RoleAll, 0, "system", "*", hooks).first; });
  EXPECT_TRUE(err);
  // The commit's failure leaves genToken as an exception, so the assignment never takes place.
  EXPECT_EQ(token, "unset");
  EXPECT_FALSE(RowOf(session).has_value());
  EXPECT_TRUE(agent::TokenCache().Snapshot().contains(std::to_string(session))) << "put before the commit; it expires";
}

TEST_F(HubAccessTest, OrlinAccessPresentsAFreshSystemToken) {
  const std::string code = agent::orlinAccess(site.ctx);
  EXPECT_EQ(code, "access-1");
  const auto presented = site.orlin.PresentedTokens();
  ASSERT_EQ(presented.size(), 1u);
  const auto in = tokencodec::Inspect(presented[0]);
  ASSERT_FALSE(in.err);
  // No hook is given here, so the session is random; the mask leaves only the role bits to
  // compare.
  EXPECT_EQ(in.id & propkit::RoleAll, propkit::RoleAll);
  const auto row = RowOf(in.id & 0xFFFFFFFFFFull);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "system");
  EXPECT_EQ(agent::orlinAccess(site.ctx), "access-2") << "nothing is reused";
}

TEST_F(HubAccessTest, AccessRefusedIsRaised) {
  site.orlin.On("GET", "/api/access/site-7", [](const testsupport::PeerRequest&) {
    // The refusal comes in the envelope of an HTTP 200 reply, and its code 403 shows up in the
    // raised text.
    return testsupport::PeerReply{200, testsupport::Envelope(403, "", "bad token")};
  });
  EXPECT_EQ(testsupport::Raised([&] { agent::orlinAccess(site.ctx); }).message(), "KESA/403 bad token");
}

}  // namespace
