/*
 * Checks the way from a DSN to its connection text and back, without a database server. A table of
 * cases compares the text or the error that String gives for each driver, and further tests look
 * at the defaults it leaves in the object. ParseMySQL is then fed text written by String as well
 * as malformed text, whose errors must not reveal the password. The last test shows that Connect
 * prepares a handle without opening a connection.
 */
#include "dbhelpers/dsn.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using Params = std::map<std::string, std::string>;

struct StringCase {
  const char* name;
  dbhelpers::DSN dsn;
  const char* driver;
  const char* text;   // expected text, or nullptr when an error is expected
  const char* error;  // expected error text
};
// A case shows as its name, in the test list and in failures.
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class DsnStringTest : public testing::TestWithParam<StringCase> {};

TEST_P(DsnStringTest, Text) {
  // A copy, because String writes defaults into the object and the test parameter is const.
  auto dsn = GetParam().dsn;
  const auto [text, err] = dsn.String(GetParam().driver);
  if (GetParam().text != nullptr) {
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(text, GetParam().text);
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), GetParam().error);
  }
}

// Options come out in the map's key order, not the order of insertion: tz follows the defaults loc
// and parseTime, and application_name precedes sslmode. The "oracle" case has both a remote host
// without user and an unknown driver, and reports the missing user because that check comes first.
INSTANTIATE_TEST_SUITE_P(
    Table, DsnStringTest,
    testing::Values(
        StringCase{"EmptyHostAndUser", {}, "mysql", "root@tcp(127.0.0.1:3306)/?loc=Local&parseTime=true", nullptr},
        StringCase{"MissingUserOnRemoteHost", {"db1", 0, "", "", "kesa", {}}, "mysql", nullptr, "invalid DSN: missing 'user'"},
        StringCase{"MissingUserCheckedBeforeDriver", {"db1", 0, "", "", "", {}}, "oracle", nullptr, "invalid DSN: missing 'user'"},
        StringCase{"LocalhostNeedsNoUser", {"localhost", 0, "", "", "d", {}}, "mysql", "root@tcp(localhost:3306)/d?loc=Local&parseTime=true", nullptr},
        StringCase{"Ipv6InBrackets", {"::1", 3307, "u", "", "d", {}}, "mysql", "u@tcp([::1]:3307)/d?loc=Local&parseTime=true", nullptr},
        StringCase{"PasswordNotEncoded", {"h", 0, "kesa", "p@ss/w:rd", "kesa", {}}, "mysql", "kesa:p@ss/w:rd@tcp(h:3306)/kesa?loc=Local&parseTime=true", nullptr},
        StringCase{"OptionValuesPercentEncoded", {"h", 0, "u", "", "d", Params{{"tz", "Asia/Shang hai"}, {"x", "a:b=c"}}}, "mysql",
                   "u@tcp(h:3306)/d?loc=Local&parseTime=true&tz=Asia%2FShang%20hai&x=a:b=c", nullptr},
        StringCase{"CallerOptionsNotOverwritten", {"h", 0, "u", "", "d", Params{{"loc", "UTC"}, {"parseTime", "false"}}}, "mysql",
                   "u@tcp(h:3306)/d?loc=UTC&parseTime=false", nullptr},
        StringCase{"Postgres", {"h", 0, "u", "", "d", {}}, "postgres", "host=h port=5432 user=u dbname=d sslmode=disable", nullptr},
        StringCase{"PostgresWithPasswordAndOptions", {"h", 6000, "u", "pw", "d", Params{{"application_name", "fw"}}}, "postgres",
                   "host=h port=6000 user=u password=pw dbname=d application_name=fw sslmode=disable", nullptr},
        StringCase{"PostgresDefaultUser", {"", 0, "", "", "d", {}}, "postgres", "host=127.0.0.1 port=5432 user=postgres dbname=d sslmode=disable", nullptr},
        StringCase{"UnknownDriver", {"h", 0, "u", "", "d", {}}, "sqlite", nullptr, "invalid DSN: unknown driver 'sqlite'"},
        StringCase{"DriverNamesCompareExactly", {"h", 0, "u", "", "d", {}}, "MYSQL", nullptr, "invalid DSN: unknown driver 'MYSQL'"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(DsnString, DefaultsAreWrittenIntoParams) {
  dbhelpers::DSN dsn{"h", 0, "u", "", "d", {}};
  ASSERT_FALSE(dsn.String("mysql").second);
  ASSERT_TRUE(dsn.Params.has_value());
  EXPECT_EQ(*dsn.Params, (Params{{"loc", "Local"}, {"parseTime", "true"}}));
  EXPECT_EQ(dsn.Host, "h");
  // An empty DSN passes because its host becomes the loopback address, where no user is needed.
  dbhelpers::DSN empty;
  ASSERT_FALSE(empty.String("mysql").second);
  EXPECT_EQ(empty.Host, "127.0.0.1");
}

TEST(ParseMySQL, ReadsBackWhatStringWrites) {
  // The password holds @, / and :, which also separate the parts of the text, and String writes it
  // unencoded, so the parser must pick the right separators.
  dbhelpers::DSN dsn{"db.site", 3307, "kesa", "p@ss/w:rd", "kesa",
                     Params{{"clientFoundRows", "true"}, {"interpolateParams", "true"}}};
  const auto [text, err] = dsn.String("mysql");
  ASSERT_FALSE(err);
  const auto [p, perr] = dbhelpers::ParseMySQL(text);
  ASSERT_FALSE(perr) << perr.message();
  EXPECT_EQ(p.user, "kesa");
  EXPECT_EQ(p.pass, "p@ss/w:rd");
  EXPECT_EQ(p.host, "db.site");
  EXPECT_EQ(p.port, 3307u);
  EXPECT_EQ(p.name, "kesa");
  EXPECT_TRUE(p.clientFoundRows);

  // The brackets belong to the text only and are gone from the parsed host; the options may be
  // left out.
  const auto [v6, v6err] = dbhelpers::ParseMySQL("u@tcp([::1]:3308)/d");
  ASSERT_FALSE(v6err);
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.port, 3308u);
}

TEST(ParseMySQL, RefusesWithoutRepeatingThePassword) {
  // The texts vary the option, the protocol, a port above 65535, an unclosed parenthesis and a
  // parseTime that is no truth value. Each carries the password, so an error that quoted its input
  // would give it away.
  for (const char* text : {"kesa:s3cret@tcp(h:3306)/kesa?timeout=5", "kesa:s3cret@unix(/run/x)/kesa",
                           "kesa:s3cret@tcp(h:99999)/kesa", "kesa:s3cret@tcp(h:3306", "kesa:s3cret@tcp(h)/k?parseTime=maybe"}) {
    const auto [p, err] = dbhelpers::ParseMySQL(text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message().find("s3cret"), std::string::npos) << err.message();
  }
}

TEST(DsnConnect, OnlyMysqlOpensAndNothingIsContacted) {
  dbhelpers::DSN dsn{"127.0.0.1", 1, "u", "", "d", {}};  // nothing listens on port 1
  const auto [db, err] = dsn.Connect("mysql");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(db->OpenCount(), 0u);
  dbhelpers::DSN pg{"h", 0, "u", "", "d", {}};
  // String accepts this DSN for postgres, so the error comes from DB::Open.
  EXPECT_TRUE(pg.Connect("postgres").second);
}

}  // namespace
