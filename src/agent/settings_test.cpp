/*
 * Tests the configuration commands and holds the key table to the code and the documents. The
 * table-driven suite writes a YAML file into a temporary directory, runs CheckConfiguration on it,
 * and feeds the listing back through the parser to show that it describes the same settings. The
 * SettingKeys tests compare the table's defaults with an empty file's listing, then with the
 * Markdown table, the man page and the packaged file under SOURCE_DIR.
 */
#include "agent/settings.h"

#include "agent/config.h"
#include "support/raised.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error, so callers must check for that
// themselves.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// -check of a file: what it prints, what it warns of, how it ends.
struct CheckCase {
  const char* name;
  const char* yaml;
  int exit;
  const char* err;  // a part of what is said on standard error ("" : nothing)
  const char* out;  // a part of the effective settings, when the file is good
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise it
// would dump the struct's bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckConfigurationTest : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckConfigurationTest, ChecksAsStartUpDoes) {
  const CheckCase& c = GetParam();
  testsupport::TempDir tmp("check_config");
  const fs::path file = tmp.path() / "fwagent.yaml";
  std::ofstream(file) << c.yaml;
  std::ostringstream out, err;
  EXPECT_EQ(agent::CheckConfiguration(file.string(), out, err), c.exit) << err.str();
  // An empty err demands complete silence on standard error; otherwise a matching part is enough.
  if (*c.err == '\0') EXPECT_EQ(err.str(), "");
  else EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
  if (c.exit != 0) {
    EXPECT_EQ(out.str(), "") << "nothing is listed for a file that would not start";
    return;
  }
  EXPECT_NE(out.str().find(c.out), std::string::npos) << out.str();
  // The listing is itself a configuration, with the same settings and no
  // key left to a default.
  agent::Config first, again;
  agent::ReadConfigFile(file.string(), first);
  // CheckConfiguration lower-cases the scheme before listing it. Without the same step here,
  // "HTTPS" in the file would differ from the "https" read back from the listing.
  agent::CheckProto(first);
  ASSERT_FALSE(testsupport::Raised([&] { agent::ParseConfig(out.str(), again); })) << out.str();
  EXPECT_EQ(again.UnknownKeys, std::vector<std::string>{});
  EXPECT_EQ(agent::EffectiveSettings(again), agent::EffectiveSettings(first));
  for (const agent::SettingKey& k : agent::SettingKeys()) {
    // Nested keys are listed under their section, so only the part after the dot can be searched
    // for: "logging.keep" becomes "keep", and "kesa_port" stays whole.
    const std::string leaf(k.key.substr(k.key.find('.') == std::string_view::npos ? 0 : k.key.find('.') + 1));
    EXPECT_NE(out.str().find(leaf + ":"), std::string::npos) << k.key << " is listed";
  }
}

// Some cases carry a second point. A split of 0 comes out as the default 1048576, and "/logs\""
// matches only the end of the path because the temporary directory varies. The hours case also has
// a bad scheme, which shows that the hours are checked first. The second document of
// OnlyTheFirstDocument is malformed, so reading it would fail.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckConfigurationTest,
    testing::Values(
        CheckCase{"DefaultsFilledIn", "kesa_port: 2300\n", 0, "", "kesa_port: 2300\nkesa_proto: \"http\"\nkesa_uid: ~"},
        CheckCase{"LogDirectoryMadeAbsolute", "logging: {path: logs, split: 0}\n", 0, "", "/logs\"\n  debug: false\n  split: 1048576\n  keep: 10\n"},
        CheckCase{"EveryKeySet",
                  "kesa_port: 1\nkesa_proto: HTTPS\nkesa_uid: 1000\nlogging: {path: /var/log/x, debug: true, split: 5, "
                  "keep: 2}\nver_query_time: [0, 23]\nmax_package_bytes: 7\ndownload_min_rate: 9\n"
                  "metrics_file: /m \"q\".prom\nparallel: {devices: 16, relays: 4, station_calls: 2}\n",
                  0, "", "metrics_file: \"/m \\\"q\\\".prom\"\nparallel:\n  devices: 16\n  relays: 4\n  station_calls: 2\n"},
        CheckCase{"UnknownKeyWarnsAndStillPasses", "parallel: {device: 16}\n", 0,
                  "warning: ", "devices: 0\n"},
        CheckCase{"OnlyTheFirstDocument", "kesa_port: 9\n---\nkesa_port: [\n", 0, "", "kesa_port: 9\n"},
        CheckCase{"OutOfRange", "kesa_port: 0\n", 1, "kesa_port must be a port from 1 to 65535", ""},
        CheckCase{"WrongType", "logging: {debug: yes}\n", 1, "as a boolean for logging.debug", ""},
        CheckCase{"HoursInTheirOrder", "ver_query_time: [6, 2]\nkesa_proto: ftp\n", 1, "开始时间应该小于结束时间", ""},
        CheckCase{"Scheme", "kesa_proto: ftp\n", 1, "'kesa_proto' must be 'http' or 'https'", ""},
        CheckCase{"NoDocument", "# nothing\n", 1, "no document", ""}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(CheckConfiguration, NamesTheUnknownKeyAndAMissingFile) {
  testsupport::TempDir tmp("check_config");
  const fs::path file = tmp.path() / "fwagent.yaml";
  std::ofstream(file) << "parallel: {device: 16}\nlogging: {path: /var/log/fwagent}\n";
  std::ostringstream out, err;
  EXPECT_EQ(agent::CheckConfiguration(file.string(), out, err), 0);
  // The whole text is compared, so a second warning, for instance about the logging section, would
  // fail the test.
  EXPECT_EQ(err.str(), "fwagent: warning: " + file.string() + ": unknown key \"parallel.device\" ignored\n");

  std::ostringstream out2, err2;
  EXPECT_EQ(agent::CheckConfiguration((tmp.path() / "none.yaml").string(), out2, err2), 1);
  // The path must appear once: the open failure already names it, so no prefix is added.
  EXPECT_EQ(err2.str(), "fwagent: open " + (tmp.path() / "none.yaml").string() + ": No such file or directory\n");
}

// What the package's removal deletes: the path as the agent reads it, a
// "#" inside it included, from the first document only, relative to the
// file's directory; nothing when the file names none.
TEST(PrintMetricsFile, IsThePathTheAgentWrites) {
  testsupport::TempDir tmp("metrics_file");
  const fs::path file = tmp.path() / "fwagent.yaml";
  struct Case {
    std::string yaml, out;
    int exit;
  };
  for (const Case& c : {Case{"metrics_file: \"/srv/node#1/fwagent.prom\"  # the site's\n", "/srv/node#1/fwagent.prom\n", 0},
                        Case{"metrics_file: m.prom\n---\nmetrics_file: /etc/passwd\n", (tmp.path() / "m.prom").string() + "\n", 0},
                        Case{"metrics_file: \"\"\n", "", 0},
                        Case{"{}\n", "", 0},
                        Case{"metrics_file: [1]\n", "", 1}}) {
    // Opening truncates the previous case's text, and the temporary stream closes at the end of
    // this statement, so the file is complete before it is read.
    std::ofstream(file) << c.yaml;
    std::ostringstream out, err;
    EXPECT_EQ(agent::PrintMetricsFile(file.string(), out, err), c.exit) << c.yaml << err.str();
    EXPECT_EQ(out.str(), c.out) << c.yaml;
  }
}

// The table's defaults are the agent's own: what a file that sets nothing
// starts with.
TEST(SettingKeys, DefaultsAreWhatAnEmptyFileGives) {
  testsupport::TempDir tmp("setting_defaults");
  const fs::path file = tmp.path() / "fwagent.yaml";
  std::ofstream(file) << "{}\n";
  agent::Config cfg;
  agent::ReadConfigFile(file.string(), cfg);
  agent::CheckProto(cfg);
  const std::string listed = agent::EffectiveSettings(cfg);
  for (const agent::SettingKey& k : agent::SettingKeys()) {
    const std::string key(k.key), def(k.def);
    const std::string leaf = key.substr(key.find('.') == std::string::npos ? 0 : key.find('.') + 1);
    std::smatch m;
    // Group 2 is the value without the spaces and comment after it: "kesa_uid: ~  # none" gives
    // "~". Anchoring at a line start keeps a leaf from matching the tail of a longer key.
    ASSERT_TRUE(std::regex_search(listed, m, std::regex("(^|\n) *" + leaf + ": ([^\n#]*?) *(#[^\n]*)?\n"))) << key;
    // The x delimiter is needed because the pattern itself contains )", which would end a plain
    // raw string.
    std::string value = std::regex_replace(m[2].str(), std::regex(R"x(^"(.*)"$)x"), "$1");
    if (key == "logging.path") value = fs::path(value).filename().string();  // made absolute
    // An unset uid is listed as ~ and an unset metrics file as "", while the table writes "none"
    // for both.
    if (value == "~" || value.empty()) value = "none";
    EXPECT_EQ(value, def) << key;
  }
}

// The key table, the full table of docs/configuration.md, the man page and
// the packaged file say the same: every key, each with its default, and no
// key the agent does not read.
TEST(SettingKeys, TheDocumentsFollowTheTable) {
  const std::string docs = ReadAll(fs::path(SOURCE_DIR) / "docs" / "configuration.md");
  const std::string man = ReadAll(fs::path(SOURCE_DIR) / "debian" / "fwagent.1");
  const std::string packaged = ReadAll(fs::path(SOURCE_DIR) / "debian" / "fwagent.yaml");
  // Stops here if a document is missing, since the checks below would then fail for a misleading
  // reason.
  ASSERT_FALSE(docs.empty());
  ASSERT_FALSE(man.empty());
  ASSERT_FALSE(packaged.empty());

  // "| `parallel.devices` | `0` | ... |"
  std::map<std::string, std::string> rows;
  // Takes the key from the first cell and the text of the second. The header does not match
  // because it lacks the backticked key. A key with a digit or a capital would need a wider
  // character class.
  const std::regex row(R"(^\| `([a-z_.]+)` \| ([^|]*?) \|)");
  std::istringstream lines(docs);
  // Bound: the document's lines.
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) rows[m[1]] = m[2];
  }
  std::set<std::string> known;
  for (const agent::SettingKey& k : agent::SettingKeys()) {
    const std::string key(k.key), def(k.def);
    known.insert(key);
    SCOPED_TRACE(key);
    ASSERT_TRUE(rows.contains(key)) << "docs/configuration.md has a row";
    // The cell keeps its backticks, as in `0`, so the default is looked for inside it and not
    // compared whole.
    EXPECT_NE(rows[key].find(def), std::string::npos) << "its default: " << rows[key];
    // ".TP\n\fBparallel.devices\fR ..." and the default in its text, before
    // the next entry.
    const std::string tag = "\\fB" + key + "\\fR";
    const auto at = man.find(".TP\n" + tag);
    ASSERT_NE(at, std::string::npos) << "the man page has an entry";
    // at + 4 skips ".TP\n", so the inner search finds the end of the tag's line. The entry then
    // runs to the next line that starts with a dot, or to the end of the page.
    const auto next = man.find("\n.", man.find('\n', at + 4) + 1);
    const std::string entry = man.substr(at, next == std::string::npos ? std::string::npos : next - at);
    EXPECT_NE(entry.find(def), std::string::npos) << entry;
    const std::string leaf = key.substr(key.find('.') == std::string::npos ? 0 : key.find('.') + 1);
    // The optional # accepts a key that the packaged file shows commented out.
    EXPECT_TRUE(std::regex_search(packaged, std::regex("(^|\\n)\\s*#?" + leaf + ":"))) << "the packaged file shows it";
  }
  // The loop above finds keys missing from the documentation; this finds rows left behind when a
  // key is removed from the table.
  for (const auto& [key, def] : rows) EXPECT_TRUE(known.contains(key)) << key << " is documented but not read";
}

}  // namespace
