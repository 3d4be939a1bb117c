// The throwaway database of the test script answers and holds the schema.
#include "support/testdb.h"

#include <gtest/gtest.h>

namespace {

TEST(TestDatabase, AnswersAndHoldsTheSchema) {
  const auto env = testsupport::TestDbEnv();
  ASSERT_TRUE(env.ok) << env.why;
  auto db = testsupport::OpenTestDb();

  int one = 0;
  *db << "SELECT 1", soci::into(one);
  EXPECT_EQ(one, 1);

  testsupport::ClearTables(*db);
  *db << "INSERT INTO device (teskid, props, updated) VALUES (7, '{\"type\":\"station\",\"parent\":\"0\"}', 5)";
  std::string parent;
  *db << "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.parent')) FROM device WHERE teskid=7", soci::into(parent);
  EXPECT_EQ(parent, "0");

  *db << "INSERT INTO tokens (id, app, login, name, valid) VALUES (1, '*', 0, 'system', 99)";
  int tokens = 0;
  *db << "SELECT COUNT(*) FROM tokens", soci::into(tokens);
  EXPECT_EQ(tokens, 1);
  testsupport::ClearTables(*db);
}

}  // namespace
