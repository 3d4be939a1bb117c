/*
 * Checks ParseFlags against a table: each row gives an argument list and the expected result, and
 * a single test body runs for every row. The expected exit value splits the rows in two. Rows with
 * -1 compare the parsed flags, and the others compare the message instead.
 */
#include "agent/flags.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Rows fill this aggregate by position, so moving or inserting a field shifts the values of
// existing rows. Add new fields at the end with a default. In the MetricsFile row the five
// trailing booleans are debug, version, status, check and metricsFile.
struct FlagCase {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  std::vector<std::string> args;
  int exit;             // -1: parsing goes on
  const char* message;  // the first line written, when exiting
  std::string conf;
  bool debug;
  bool version;
  // From here on the fields default to false, so a row that ends at version still expects these
  // switches to be off.
  bool status = false;
  bool check = false;
  bool metricsFile = false;
};
// A case shows as its name, in the test list and in failures.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class ParseFlagsTest : public testing::TestWithParam<FlagCase> {};

TEST_P(ParseFlagsTest, Parses) {
  const auto& c = GetParam();
  const auto r = agent::ParseFlags(c.args);
  EXPECT_EQ(r.exit, c.exit);
  if (c.exit >= 0) {
    // Fail puts a newline between the reason and the usage, so the text before the first newline
    // is the reason alone. For -h it is the usage's own heading, "Usage of fwagent:".
    EXPECT_EQ(r.message.substr(0, r.message.find('\n')), c.message);
    EXPECT_NE(r.message.find(agent::Usage()), std::string::npos) << "the usage follows";
    // Flags set before the exit are not compared: UndefinedAfterGoodOnes parses -debug first, yet
    // its row says false for debug.
    return;
  }
  EXPECT_EQ(r.flags.conf, c.conf);
  EXPECT_EQ(r.flags.debug, c.debug);
  EXPECT_EQ(r.flags.version, c.version);
  EXPECT_EQ(r.flags.status, c.status);
  EXPECT_EQ(r.flags.check, c.check);
  EXPECT_EQ(r.flags.metricsFile, c.metricsFile);
}

// The stopping rows put an undefined "-x" after the stop: had it been parsed, exit would be 2
// instead of -1. VersionWithMissingConf names a file that need not exist, because parsing only
// stores the path. LastWins shows that a repeated flag overwrites the earlier value and is no
// error.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseFlagsTest,
    testing::Values(
        FlagCase{"Nothing", {}, -1, "", "", false, false},
        FlagCase{"Status", {"-conf", "/etc/fwagent/fwagent.yaml", "-status"}, -1, "", "/etc/fwagent/fwagent.yaml", false,
                 false, true},
        FlagCase{"StatusOff", {"--status=false"}, -1, "", "", false, false, false},
        FlagCase{"StatusWithAValue", {"-status=maybe"}, 2, "invalid boolean value \"maybe\" for -status: parse error", "",
                 false, false},
        FlagCase{"Check", {"-check", "-conf", "a.yaml"}, -1, "", "a.yaml", false, false, false, true},
        FlagCase{"CheckWithAValue", {"--check=no"}, 2, "invalid boolean value \"no\" for -check: parse error", "", false,
                 false},
        FlagCase{"MetricsFile", {"-metrics-file"}, -1, "", "", false, false, false, false, true},
        FlagCase{"Version", {"-version"}, -1, "", "", false, true},
        FlagCase{"VersionTwoDashesFalse", {"--version=false"}, -1, "", "", false, false},
        FlagCase{"ConfNextArgument", {"-conf", "a.yaml"}, -1, "", "a.yaml", false, false},
        FlagCase{"ConfJoinedAndDebug", {"--conf=a.yaml", "-debug"}, -1, "", "a.yaml", true, false},
        FlagCase{"ConfTakesAnyNextArgument", {"-conf", "-debug"}, -1, "", "-debug", false, false},
        FlagCase{"ConfEmptyValue", {"-conf="}, -1, "", "", false, false},
        FlagCase{"LastWins", {"-conf=a", "-conf=b"}, -1, "", "b", false, false},
        FlagCase{"SwitchSpellings", {"-debug=T", "-version=1"}, -1, "", "", true, true},
        FlagCase{"StopsAtNonFlag", {"run", "-x"}, -1, "", "", false, false},
        FlagCase{"StopsAfterDoubleDash", {"-debug", "--", "-x"}, -1, "", "", true, false},
        FlagCase{"SingleDashIsNoFlag", {"-", "-x"}, -1, "", "", false, false},
        FlagCase{"VersionWithMissingConf", {"-version", "-conf", "/no/such/file"}, -1, "", "/no/such/file", false, true},
        FlagCase{"Help", {"-h"}, 0, "Usage of fwagent:", "", false, false},
        FlagCase{"HelpLong", {"--help"}, 0, "Usage of fwagent:", "", false, false},
        FlagCase{"Undefined", {"-x"}, 2, "flag provided but not defined: -x", "", false, false},
        FlagCase{"UndefinedAfterGoodOnes", {"-debug", "--verbose=1"}, 2, "flag provided but not defined: -verbose", "", false, false},
        FlagCase{"ConfWithoutValue", {"-conf"}, 2, "flag needs an argument: -conf", "", false, false},
        FlagCase{"BadSwitchValue", {"-debug=maybe"}, 2, "invalid boolean value \"maybe\" for -debug: parse error", "", false, false},
        FlagCase{"BadSyntax", {"---x"}, 2, "bad flag syntax: ---x", "", false, false},
        FlagCase{"BadSyntaxEquals", {"-=x"}, 2, "bad flag syntax: -=x", "", false, false}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
