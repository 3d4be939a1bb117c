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

  // Other tests use the tables at the same time: only this process's
  // address and token id are touched.
  const std::uint32_t id = testsupport::TeskidBase();
  *db << "REPLACE INTO device (teskid, props, updated) VALUES (:i, '{\"type\":\"station\",\"parent\":\"0\"}', 5)",
      soci::use(id);
  std::string parent;
  *db << "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.parent')) FROM device WHERE teskid=:i", soci::use(id), soci::into(parent);
  EXPECT_EQ(parent, "0");
  *db << "DELETE FROM device WHERE teskid=:i", soci::use(id);

  const unsigned long long token = 0x7000000000ull + id;
  *db << "REPLACE INTO tokens (id, app, login, name, valid) VALUES (:i, '*', 0, 'system', 99)", soci::use(token);
  int tokens = 0;
  *db << "SELECT COUNT(*) FROM tokens WHERE id=:i", soci::use(token), soci::into(tokens);
  EXPECT_EQ(tokens, 1);
}

}  // namespace
