/*
 * Runs the database helpers against a live MySQL server: parameter binding, row walking, scanning,
 * transactions, reconnecting, time-outs and use from several threads. Statements go through the
 * pooled handle, while a separate session looks at the table and so does not see uncommitted work.
 * Several tests compare OpenCount with IdleCount once a statement is over; equal counts mean that
 * no connection is still held by a result or transaction. Failures are caught as values, through
 * Raised or a qlog::Catch capture point, and then checked by number, text or identity.
 */
#include "dbhelpers/db.h"
#include "dbhelpers/dsn.h"
#include "dbhelpers/record.h"
#include "dbhelpers/trans.h"

#include "qlog/failure.h"
#include "support/peers.h"
#include "support/raised.h"
#include "support/testdb.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using testsupport::Raised;

// A handle on the test database through the helpers, and an independent
// SOCI session to look at what they did.
class DbTest : public testing::Test {
 protected:
  // A failed ASSERT in here can leave check null and keeps the test body from running, but gtest
  // still calls TearDown.
  void SetUp() override {
    const auto env = testsupport::TestDbEnv();
    ASSERT_TRUE(env.ok) << env.why;
    const auto& p = env.params;
    dbhelpers::DSN dsn{p.host, p.port, p.user, p.pass, p.name, std::map<std::string, std::string>{{"clientFoundRows", "true"}}};
    auto [handle, err] = dsn.Connect("mysql");
    ASSERT_FALSE(err) << err.message();
    db = handle;
    check = testsupport::OpenTestDb();
    *check << "CREATE TABLE IF NOT EXISTS " + T + " (id INT PRIMARY KEY, name VARCHAR(64) NULL, n BIGINT NULL)";
  }

  void TearDown() override {
    if (check) *check << "DROP TABLE IF EXISTS " + T;
  }

  // Reads through the separate session, so rows of an open transaction are not counted. The where
  // text is pasted in as SQL, and the initial -1 cannot be mistaken for a count.
  int Count(const std::string& where = "1=1") {
    int n = -1;
    *check << "SELECT COUNT(*) FROM " + T + " WHERE " + where, soci::into(n);
    return n;
  }

  // Tests run in parallel processes: each has a table of its own.
  const std::string T = "helper_" + std::to_string(getpid());
  // Begin calls shared_from_this on the handle, so a shared_ptr has to own it.
  std::shared_ptr<dbhelpers::DB> db;
  std::unique_ptr<soci::session> check;
};

TEST_F(DbTest, ParametersAreBoundNotSpliced) {
  const std::string nasty = "x'); DROP TABLE " + T + "; -- \\ \" ?";
  db->Exec("INSERT INTO " + T + " (id,name,n) VALUES (?,?,?)", 1, nasty, std::int64_t{-5});
  std::string name;
  std::int64_t n = 0;
  dbhelpers::Scan(db->QueryRow("SELECT name,n FROM " + T + " WHERE id=? AND name=?", 1, nasty), name, n);
  EXPECT_EQ(name, nasty);
  EXPECT_EQ(n, -5);
  // A question mark inside quotes is no placeholder.
  std::string literal;
  dbhelpers::Scan(db->QueryRow("SELECT CONCAT('?', ?)", "!"), literal);
  EXPECT_EQ(literal, "?!");
  EXPECT_EQ(Raised([&] { db->Exec("SELECT ?, ?", 1); }).message(), "sql: statement and 1 arguments do not match");
  EXPECT_TRUE(Raised([&] { db->Exec("SELECT ?", 1, 2); }));
}

TEST_F(DbTest, FetchRowStopsWhenTheRowFunctionSaysSoAndClosesTheResult) {
  for (int i = 1; i <= 3; ++i) db->Exec("INSERT INTO " + T + " (id,name) VALUES (?,?)", i, "r" + std::to_string(i));
  int seen = 0;
  // Answering false on row 1 of 3 ends the walk. FetchRow takes the result by value, so its
  // connection goes back when the call returns.
  dbhelpers::FetchRow(db->Query("SELECT id,name FROM " + T + " ORDER BY id"), [&](const dbhelpers::Record& r) {
    ++seen;
    EXPECT_EQ(r.Int("id"), 1);
    EXPECT_EQ(r.Str("name"), "r1");
    return false;
  });
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(db->OpenCount(), db->IdleCount()) << "the result still holds its connection";

  std::vector<std::int64_t> ids;
  dbhelpers::FetchRow(db->Query("SELECT id FROM " + T + " ORDER BY id"), [&](const dbhelpers::Record& r) {
    ids.push_back(r.Int("id"));
    return true;
  });
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(DbTest, FailureInTheRowFunctionStillClosesTheResult) {
  db->Exec("INSERT INTO " + T + " (id) VALUES (1)");
  // The failure unwinds through FetchRow, which destroys its result on the way and lets the
  // failure pass unchanged.
  const auto err = Raised([&] {
    dbhelpers::FetchRow(db->Query("SELECT id FROM " + T + ""), [](const dbhelpers::Record&) -> bool {
      qlog::Assert(false, "row function failed");
      return true;
    });
  });
  EXPECT_EQ(err.message(), "row function failed");
  EXPECT_EQ(db->OpenCount(), db->IdleCount());
}

TEST_F(DbTest, NullColumnsAreNone) {
  db->Exec("INSERT INTO " + T + " (id,name,n) VALUES (1,NULL,NULL)");
  int rows = 0;
  // Str gives empty text for both NULL and '', so column e is there to show that cols still tells
  // them apart.
  dbhelpers::FetchRow(db->Query("SELECT name,n,'' AS e FROM " + T + ""), [&](const dbhelpers::Record& r) {
    ++rows;
    EXPECT_FALSE(r.cols.at("name").has_value());
    EXPECT_EQ(r.Str("name"), "");
    EXPECT_EQ(r.Int("n"), 0);
    EXPECT_EQ(r.cols.at("e"), std::optional<std::string>(""));
    return true;
  });
  EXPECT_EQ(rows, 1);
  std::optional<std::string> name = "keep";
  dbhelpers::Scan(db->QueryRow("SELECT name FROM " + T + " WHERE id=1"), name);
  EXPECT_FALSE(name.has_value());
  std::string plain = "keep";
  EXPECT_NE(Raised([&] { dbhelpers::Scan(db->QueryRow("SELECT name FROM " + T + " WHERE id=1"), plain); })
                .message()
                .find("converting NULL"),
            std::string::npos);
}

TEST_F(DbTest, ScanOfNoRowRaisesNothingAndKeepsTheDestinations) {
  std::string name = "before";
  std::int64_t n = 42;
  // Scan returns on ErrNoRows before it touches the destinations, so values set beforehand serve
  // as defaults.
  EXPECT_FALSE(Raised([&] { dbhelpers::Scan(db->QueryRow("SELECT name,n FROM " + T + " WHERE id=?", 99), name, n); }));
  EXPECT_EQ(name, "before");
  EXPECT_EQ(n, 42);
  EXPECT_EQ(db->QueryRow("SELECT 1 FROM " + T + "").err, dbhelpers::ErrNoRows());
}

TEST_F(DbTest, ScanRaisesQueryErrorsAndTextsThatDoNotFit) {
  std::int64_t n = 0;
  // QueryRow keeps its error in the Row and Scan raises it; 1054 is MySQL's number for an unknown
  // column.
  EXPECT_EQ(dbhelpers::ErrorNumber(Raised([&] { dbhelpers::Scan(db->QueryRow("SELECT nope FROM " + T + ""), n); })), 1054u);
  // Parsing stops at the letter, short of the end of the text, which counts as not fitting even
  // though 12 was read.
  EXPECT_TRUE(Raised([&] { dbhelpers::Scan(db->QueryRow("SELECT '12a'"), n); }));
  std::string a, b;
  EXPECT_TRUE(Raised([&] { dbhelpers::Scan(db->QueryRow("SELECT 'x'"), a, b); }));
}

TEST_F(DbTest, DuplicateKeyCarries1062) {
  db->Exec("INSERT INTO " + T + " (id) VALUES (7)");
  const auto err = Raised([&] { db->Exec("INSERT INTO " + T + " (id) VALUES (7)"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(dbhelpers::ErrorNumber(err), dbhelpers::kErDupEntry);
  EXPECT_NE(err.message().find("Duplicate entry"), std::string::npos) << err.message();
}

// n is 5 already, so without the clientFoundRows option from SetUp MySQL would report 0 changed
// rows instead of the 1 that matched.
TEST_F(DbTest, ClientFoundRowsCountsMatchedRows) {
  db->Exec("INSERT INTO " + T + " (id,n) VALUES (1,5)");
  EXPECT_EQ(db->Exec("UPDATE " + T + " SET n=5 WHERE id=1"), 1);  // matched, though unchanged
}

// The commit happens when tx is destroyed at the end of the lambda. Count looks from another
// session, so it gives 0 while the transaction is open and 1 in the follow-up.
TEST_F(DbTest, TransactionCommitsThenRunsTheFollowUp) {
  std::vector<std::string> order;
  common::Error err;
  qlog::Catch(&err, [&] {
    auto tx = dbhelpers::Begin(*db);
    tx.FollowUp([&] { order.push_back("follow-up sees " + std::to_string(Count("id=1"))); });
    tx.Exec("INSERT INTO " + T + " (id) VALUES (?)", 1);
    order.push_back("inside sees " + std::to_string(Count("id=1")));
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(order, (std::vector<std::string>{"inside sees 0", "follow-up sees 1"}));
}

TEST_F(DbTest, TransactionRollsBackAndTheSameFailureReachesTheCapturePoint) {
  const common::Error known = common::NewError("step failed");
  bool followed = false;
  common::Error err;
  qlog::Catch(&err, [&] {
    auto tx = dbhelpers::Begin(*db);
    tx.FollowUp([&] { followed = true; });
    tx.Exec("INSERT INTO " + T + " (id) VALUES (1)");
    // Raising here destroys tx during unwinding, so it rolls back and the follow-up is dropped.
    qlog::Assert(known);
  });
  EXPECT_EQ(err, known);
  EXPECT_FALSE(followed);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(db->OpenCount(), db->IdleCount());
}

TEST_F(DbTest, DuplicateInsideATransactionRollsBackTheEarlierStatements) {
  db->Exec("INSERT INTO " + T + " (id) VALUES (2)");
  common::Error err;
  qlog::Catch(&err, [&] {
    auto tx = dbhelpers::Begin(*db);
    tx.Exec("INSERT INTO " + T + " (id) VALUES (1)");
    // Id 2 was committed beforehand, so this insert fails and the rollback takes id 1 with it.
    tx.Exec("INSERT INTO " + T + " (id) VALUES (2)");
  });
  EXPECT_EQ(dbhelpers::ErrorNumber(err), dbhelpers::kErDupEntry);
  EXPECT_EQ(Count("id=1"), 0);
}

TEST_F(DbTest, ConnectionDroppedByTheServerIsReplaced) {
  std::string id;
  dbhelpers::Scan(db->QueryRow("SELECT CONNECTION_ID()"), id);
  // With just one idle connection in the pool, the next statement has to meet the killed one.
  ASSERT_EQ(db->IdleCount(), 1u);
  *check << "KILL " + id;
  std::int64_t one = 0;
  EXPECT_FALSE(Raised([&] { dbhelpers::Scan(db->QueryRow("SELECT 1"), one); }));
  EXPECT_EQ(one, 1);
  std::string other;
  dbhelpers::Scan(db->QueryRow("SELECT CONNECTION_ID()"), other);
  EXPECT_NE(other, id);
}

TEST_F(DbTest, UnreachableServerIsNoticedByTheFirstStatement) {
  dbhelpers::DSN dsn{"127.0.0.1", 1, "u", "s3cret-pass", "d", {}};
  auto [handle, err] = dsn.Connect("mysql");
  ASSERT_FALSE(err);
  // Connect only prepares the handle, so the refused connection first shows here.
  const auto qerr = Raised([&] { handle->Exec("SELECT 1"); });
  EXPECT_EQ(dbhelpers::ErrorNumber(qerr), 2002u) << qerr.message();
  EXPECT_EQ(qerr.message().find("s3cret"), std::string::npos);
  EXPECT_EQ(handle->OpenCount(), 0u);
}

// A server that takes the connection and never speaks, and a statement
// that outlasts the read time-out: both end as client errors instead of
// holding the thread.
TEST_F(DbTest, SilentServerAndSlowStatementEndAtTheirTimeOuts) {
  testsupport::SilentServer silent;
  dbhelpers::ConnParams quiet{"u", "", "127.0.0.1", static_cast<unsigned>(silent.port()), "d", false};
  quiet.connectTimeout = 1;
  dbhelpers::DB never(quiet);
  auto start = std::chrono::steady_clock::now();
  const auto connectErr = Raised([&] { never.Exec("SELECT 1"); });
  EXPECT_TRUE(connectErr);
  EXPECT_GE(dbhelpers::ErrorNumber(connectErr), 2000u) << connectErr.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  const auto& p = testsupport::TestDbEnv().params;
  dbhelpers::ConnParams params{p.user, p.pass, p.host, static_cast<unsigned>(p.port), p.name, false};
  params.readTimeout = 1;
  dbhelpers::DB slow(params);
  start = std::chrono::steady_clock::now();
  const auto readErr = Raised([&] { slow.Exec("SELECT SLEEP(30)"); });
  EXPECT_EQ(dbhelpers::ErrorNumber(readErr), dbhelpers::kCrServerLost) << readErr.message();
  // Less than the 30 seconds of SLEEP, so passing means the read time-out ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(DbTest, ThreadsShareThePool) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Ids are t * 100 + i: thread 3 uses 300 to 324, and no two threads collide on the primary
      // key.
      for (int i = 0; i < 25; ++i) {
        // An exception leaving a thread function would terminate the process, so each round has
        // its own capture point. A round counts only when it reads back the value it wrote.
        qlog::Catch(nullptr, [&] {
          db->Exec("INSERT INTO " + T + " (id,n) VALUES (?,?)", t * 100 + i, i);
          std::int64_t n = -1;
          dbhelpers::Scan(db->QueryRow("SELECT n FROM " + T + " WHERE id=?", t * 100 + i), n);
          if (n == i) ++ok;
        });
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 100);
  EXPECT_LE(db->IdleCount(), 2u);
  EXPECT_EQ(db->OpenCount(), db->IdleCount());
}

struct IntCase {
  std::optional<std::string> text;
  std::int64_t want;
};

// The limits show the clamping: 9223372036854775808 is one past the maximum and gives INT64_MAX,
// while its negative is exactly INT64_MIN. A stray character makes the whole text 0 rather than
// keeping the digits before it, so "12a" is 0 and not 12.
TEST(RecordInt, DecimalOrZero) {
  const std::vector<IntCase> cases{
      {"-7", -7}, {"+12", 12}, {"12a", 0}, {"", 0}, {std::nullopt, 0}, {" 5", 0}, {"-", 0},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999", INT64_MIN}, {"0x10", 0}};
  for (const auto& c : cases) {
    dbhelpers::Record r;
    r.cols["v"] = c.text;
    EXPECT_EQ(r.Int("v"), c.want) << c.text.value_or("<NULL>");
  }
  EXPECT_EQ(dbhelpers::Record().Int("missing"), 0);
}

}  // namespace
