/*
 * Runs the device record functions against a real test database and compares what they return with
 * the text left in the row. The fixture plants and reads rows through its own session, while the
 * functions under test get a separate database object, so a result is judged by what was really
 * stored. Tests take ids at fixed offsets from a common base, and that id range is emptied before
 * and after each one.
 */
#include "road/device_record.h"

#include "propkit/prop.h"
#include "qlog/failure.h"
#include "support/raised.h"
#include "support/testdb.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using testsupport::Raised;

class DeviceRecordTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto env = testsupport::TestDbEnv();
    // A failure here ends SetUp with both handles still null. TearDown runs all the same, which is
    // why it tests the session before clearing.
    ASSERT_TRUE(env.ok) << env.why;
    db = testsupport::OpenAgentDb();
    check = testsupport::OpenTestDb();
    Clear();
  }
  void TearDown() override {
    if (check) Clear();
  }
  // BETWEEN includes both ends, so this covers 1024 ids; a test that uses an offset above 1023
  // would leave its row behind.
  void Clear() { *check << "DELETE FROM device WHERE teskid BETWEEN :a AND :b", soci::use(base), soci::use(base + 1023); }

  void Put(std::uint32_t id, const std::string& props, long long updated = 1700000000000) {
    *check << "INSERT INTO device (teskid, props, updated) VALUES (:i, :p, :u)", soci::use(id), soci::use(props),
        soci::use(updated);
  }
  std::string Props(std::uint32_t id) {
    std::string props;
    *check << "SELECT props FROM device WHERE teskid=:i", soci::use(id), soci::into(props);
    return props;
  }
  const std::uint32_t base = testsupport::TeskidBase();
  std::shared_ptr<dbhelpers::DB> db;
  std::unique_ptr<soci::session> check;
};

TEST_F(DeviceRecordTest, GetDeviceLoadsTheTraitAndUpdated) {
  // The column's value differs from install_tx, so taking one for the other would fail the checks
  // below.
  Put(base + 1, R"({"type":"station","parent":"0","romVer":"1.2.3","install_tx":"1700000000000"})", 1700000123456);
  const agent::deviceRecord rec = agent::GetDevice(*db, base + 1);
  EXPECT_EQ(rec.TeskID, base + 1);
  EXPECT_EQ(rec.Updated, 1700000123456);
  EXPECT_EQ(rec.trait.RomVer(), "1.2.3");
  // Stored as a JSON string, the value must come back as a 64-bit integer.
  EXPECT_EQ(rec.trait.value("install_tx").first, propkit::TypedValue(std::int64_t{1700000000000}));
}

TEST_F(DeviceRecordTest, MissingRecordFailsBothOperations) {
  EXPECT_TRUE(Raised([&] { agent::GetDevice(*db, base + 2); }));
  EXPECT_TRUE(Raised([&] { agent::setVersion(*db, base + 2, {{"romVer", "1"}}); }));
  // Starts at -1 so that a count that was never fetched cannot pass for zero rows.
  int rows = -1;
  *check << "SELECT COUNT(*) FROM device WHERE teskid=:i", soci::use(base + 2), soci::into(rows);
  EXPECT_EQ(rows, 0);
}

TEST_F(DeviceRecordTest, NumberAsMemberValueFailsBothOperations) {
  // The bare number is the fault: the same member as the string "0" loads in the first test.
  Put(base + 3, R"({"parent":0})");
  EXPECT_TRUE(Raised([&] { agent::GetDevice(*db, base + 3); }));
  EXPECT_TRUE(Raised([&] { agent::setVersion(*db, base + 3, {{"romVer", "1"}}); }));
  EXPECT_EQ(Props(base + 3), R"({"parent":0})");
}

TEST_F(DeviceRecordTest, NullColumnsFail) {
  *check << "INSERT INTO device (teskid, props, updated) VALUES (:i, '{}', NULL)", soci::use(base + 4);
  EXPECT_TRUE(Raised([&] { agent::GetDevice(*db, base + 4); }));
}

TEST_F(DeviceRecordTest, SetVersionRewritesInTheCataloguesTerms) {
  Put(base + 5, R"({"type":"station","parent":"0","romVer":"1.2","foo":"x"})");
  agent::setVersion(*db, base + 5, {{"romVer", "1.3"}});
  // The rewrite drops the unlisted foo, sorts the keys by name and keeps parent and type as they
  // were.
  EXPECT_EQ(Props(base + 5), R"({"parent":"0","romVer":"1.3","type":"station"})");
}

TEST_F(DeviceRecordTest, EmptyVersionRemovesTheProperty) {
  Put(base + 6, R"({"type":"station","appVer":"2.0"})");
  agent::setVersion(*db, base + 6, {{"appVer", ""}});
  EXPECT_EQ(Props(base + 6), R"({"type":"station"})");
}

TEST_F(DeviceRecordTest, VersionWithACommaLeavesTheStoredOneAndIsRefused) {
  Put(base + 7, R"({"type":"station","romVer":"1.2","ip":"1.2.3.4"})");
  const common::Error refused = agent::setVersion(*db, base + 7, {{"romVer", "1,3"}});
  EXPECT_EQ(refused, propkit::ErrKeyComma());
  // Refusing the value does not stop the rewrite: romVer stays 1.2, yet ip is gone and the keys
  // are sorted.
  EXPECT_EQ(Props(base + 7), R"({"romVer":"1.2","type":"station"})");
  EXPECT_FALSE(agent::setVersion(*db, base + 7, {{"romVer", "1.3"}}));
}

TEST_F(DeviceRecordTest, ReadDeviceTellsAMissingOrUnreadableRecordFromADatabaseFailure) {
  Put(base + 9, R"({"type":"camera","install_tx":"5"})", 42);
  const agent::DeviceRead good = agent::ReadDevice(*db, base + 9);
  ASSERT_TRUE(good.rec);
  EXPECT_FALSE(good.unreadable);
  EXPECT_EQ(good.rec->Updated, 42);

  const agent::DeviceRead missing = agent::ReadDevice(*db, base + 10);
  EXPECT_FALSE(missing.rec);
  EXPECT_FALSE(missing.unreadable);

  struct Case {
    const char* props;
    // Spliced into the statement rather than bound, so a case can write NULL.
    const char* updated;  // SQL
  };
  std::uint32_t id = base + 11;
  for (const Case c : {Case{R"({"parent":0})", "1"}, Case{R"({"romVer":"1,2"})", "1"}, Case{"[1]", "1"},
                       Case{"not json", "1"}, Case{"{}", "NULL"}}) {
    // The bound value is held by reference, so it needs a string that outlives the statement.
    const std::string props = c.props;
    *check << std::string("INSERT INTO device (teskid, props, updated) VALUES (:i, :p, ") + c.updated + ")",
        soci::use(id), soci::use(props);
    const agent::DeviceRead read = agent::ReadDevice(*db, id);
    EXPECT_FALSE(read.rec) << c.props;
    EXPECT_TRUE(read.unreadable) << c.props;
    ++id;
  }

  // The database itself failing is no verdict on the record: raised.
  dbhelpers::DB dead(dbhelpers::ConnParams{"u", "", "127.0.0.1", 1, "none", false});
  // This id was read successfully above, so only the connection can be at fault.
  EXPECT_TRUE(Raised([&] { agent::ReadDevice(dead, base + 9); }));
}

TEST_F(DeviceRecordTest, ConcurrentWritersKeepEachOthersKeys) {
  Put(base + 8, R"({"type":"station"})");
  auto writer = [&](const std::string& key) {
    // Each thread writes only its own key, 0 to 24. A read and write back that let the other
    // thread in between could restore that thread's older value or lose its key.
    for (int i = 0; i < 25; ++i) agent::setVersion(*db, base + 8, {{key, key + "-" + std::to_string(i)}});
  };
  std::thread a(writer, "romVer"), b(writer, "pttVer");
  a.join();
  b.join();
  EXPECT_EQ(Props(base + 8), R"({"pttVer":"pttVer-24","romVer":"romVer-24","type":"station"})");
}

}  // namespace
