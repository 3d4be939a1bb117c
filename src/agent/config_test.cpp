/*
 * Checks how the agent's settings are read, from the YAML text alone up to a whole start-up. A
 * table of short YAML texts goes through ParseConfig, the packaged file through ReadConfigFile,
 * and absPath and DecodeSysCfg are called directly. The start-up tests run loadConfig on a file in
 * a temporary directory while a small server answers on an abstract socket whose name is the
 * test's own. That server has to listen before loadConfig is called, because the system
 * configuration is fetched during the call. Tests that expect an earlier failure start no server.
 */
#include "agent/config.h"

#include "qlog/failure.h"
#include "qlog/logger.h"
#include "sim/unix_http.h"
#include "support/abstract_server.h"
#include "support/raised.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <ostream>

namespace {

namespace fs = std::filesystem;

// --- the YAML file ------------------------------------------------------------

struct YamlCase {
  // Also becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  const char* yaml;
  const char* error;  // a part of the expected error, or nullptr
  // Called only when no error is expected, so error cases leave it empty. A case with a null error
  // must supply one: calling an empty std::function throws.
  std::function<void(const agent::Config&)> check;
};
// A case shows as its name, in the test list and in failures.
void PrintTo(const YamlCase& c, std::ostream* os) { *os << c.name; }

class ParseConfigTest : public testing::TestWithParam<YamlCase> {};

TEST_P(ParseConfigTest, Reads) {
  agent::Config cfg;
  // ParseConfig reports failure by raising; Raised turns that into a value, which is false when
  // nothing was raised.
  const common::Error err = testsupport::Raised([&] { agent::ParseConfig(GetParam().yaml, cfg); });
  if (GetParam().error != nullptr) {
    ASSERT_TRUE(err) << "expected an error";
    // Only a part has to match, so a case chooses how much it pins down: DownloadMinRateZero
    // includes the line number, DownloadMinRateNegative does not.
    EXPECT_NE(err.message().find(GetParam().error), std::string::npos) << err.message();
  } else {
    ASSERT_FALSE(err) << err.message();
    GetParam().check(cfg);
  }
}

// What a configuration holds when the text sets nothing, used by the cases for a null document and
// for null values. These are the values straight after parsing: the empty scheme and the split of
// 0 are replaced by working values later in start-up.
void Defaults(const agent::Config& c) {
  EXPECT_EQ(c.KESAPort, 2271);
  EXPECT_EQ(c.KESAProto, "");
  EXPECT_EQ(c.VersQueryTime, (std::array<std::int64_t, 2>{1, 5}));
  EXPECT_FALSE(c.Logging.Debug);
  EXPECT_EQ(c.Logging.Split, 0);
}

// Most refused values sit directly beside an accepted one, so a shifted bound shows up: ports
// 65535 and 65536, download rates 1 and 0, devices 64 and 65. The function at the end names each
// test after its case.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseConfigTest,
    testing::Values(
        YamlCase{"EmptyFile", "", "no document", {}},
        YamlCase{"OnlyComments", "# nothing here\n", "no document", {}},
        YamlCase{"NullDocumentKeepsDefaults", "~\n", nullptr, Defaults},
        YamlCase{"UnknownKeysIgnoredAndNamed",
                 "foo: [1, {a: b}]\nkesa_port: 3000\nparallel: {device: 16, relays: 2}\nlogging: {deb: true}\n", nullptr,
                 [](const agent::Config& c) {
                   EXPECT_EQ(c.KESAPort, 3000);
                   // The text says "device", not "devices", so the 16 is not taken and the default
                   // stays, while the correctly spelt relays beside it is read.
                   EXPECT_EQ(c.Parallel.Devices, 0);
                   EXPECT_EQ(c.Parallel.Relays, 2);
                   // Unknown keys are listed in the order of the text, with the name of the
                   // mapping around them. An unknown key's own value is not searched: foo holds a
                   // mapping with the key a, yet only foo is listed.
                   EXPECT_EQ(c.UnknownKeys, (std::vector<std::string>{"foo", "parallel.device", "logging.deb"}));
                 }},
        YamlCase{"Everything",
                 "kesa_port: 0x10\nkesa_proto: HTTPS\nlogging:\n  debug: True\n  path: /var/log/fw\n  split: -5\n  keep: 3\n"
                 "ver_query_time: [0, 23]\nkesa_uid: 1000\nmax_package_bytes: 1048576\n",
                 nullptr,
                 [](const agent::Config& c) {
                   EXPECT_EQ(c.MaxPackageBytes, 1048576);
                   // Hexadecimal is accepted, so 0x10 is 16.
                   EXPECT_EQ(c.KESAPort, 16);
                   EXPECT_EQ(c.KESAProto, "HTTPS");
                   // "True" with a capital is a boolean, whereas YesIsNoBoolean shows that "yes"
                   // is refused.
                   EXPECT_TRUE(c.Logging.Debug);
                   EXPECT_EQ(c.Logging.Path, "/var/log/fw");
                   // A negative split passes the parser unchanged; no range is applied to it at
                   // this stage.
                   EXPECT_EQ(c.Logging.Split, -5);
                   EXPECT_EQ(c.Logging.Keep, 3);
                   // The lowest and highest hours. Whether hours are in range and in order is
                   // tested through loadConfig, in HourChecksInTheirOrder.
                   EXPECT_EQ(c.VersQueryTime, (std::array<std::int64_t, 2>{0, 23}));
                   EXPECT_EQ(c.KesaUID, 1000);
                 }},
        YamlCase{"NullValuesKeepDefaults", "kesa_port:\nlogging:\nver_query_time: ~\n", nullptr, Defaults},
        YamlCase{"NumberIsTextForATextKey", "kesa_proto: 5\n", nullptr,
                 [](const agent::Config& c) { EXPECT_EQ(c.KESAProto, "5"); }},
        YamlCase{"TaggedInteger", "kesa_port: !!int \"12\"\n", nullptr,
                 [](const agent::Config& c) { EXPECT_EQ(c.KESAPort, 12); }},
        YamlCase{"DuplicateKey", "kesa_port: 1\nkesa_port: 2\n", "mapping key \"kesa_port\" already defined", {}},
        YamlCase{"DuplicateLoggingKey", "logging:\n  split: 1\n  split: 2\n", "mapping key \"split\" already defined", {}},
        YamlCase{"QuotedNumberIsNoInteger", "kesa_port: \"3000\"\n", "as an integer for kesa_port", {}},
        YamlCase{"WordIsNoInteger", "kesa_port: abc\n", "as an integer for kesa_port", {}},
        YamlCase{"FractionIsNoInteger", "logging:\n  keep: 1.5\n", "as an integer for logging.keep", {}},
        YamlCase{"YesIsNoBoolean", "logging:\n  debug: yes\n", "as a boolean for logging.debug", {}},
        YamlCase{"SequenceIsNoText", "kesa_proto: [http]\n", "as a text for kesa_proto", {}},
        YamlCase{"MappingForLoggingOnly", "logging: 5\n", "as logging", {}},
        YamlCase{"HoursNeedTwo", "ver_query_time: [1, 2, 3]\n", "exactly 2 elements", {}},
        YamlCase{"HoursNeedTwoNotOne", "ver_query_time: [1]\n", "exactly 2 elements", {}},
        YamlCase{"HoursAreASequence", "ver_query_time: 5\n", "as ver_query_time", {}},
        YamlCase{"HoursAreIntegers", "ver_query_time: [\"1\", 5]\n", "as an integer", {}},
        YamlCase{"TopLevelScalar", "hello\n", "as the configuration", {}},
        YamlCase{"Malformed", "kesa_port: [1,\n", "yaml-cpp", {}},
        YamlCase{"NegativeUid", "kesa_uid: -1\n", "kesa_uid must be a user id", {}},
        // The YAML library would make nodes for ever (found by fuzzing).
        YamlCase{"TagBeforeAStrayBracketIsRefusedNotLoopedOn", "!logginglog/fwagent,slp]\n", "as the configuration", {}},
        YamlCase{"OnlyTheFirstDocument", "kesa_port: 1\n---\nkesa_port: x\n", nullptr,
                 [](const agent::Config& c) { EXPECT_EQ(c.KESAPort, 1); }},
        YamlCase{"BrokenSecondDocumentIsNotRead", "kesa_port: 7\n---\nkesa_port: [1,\n", nullptr,
                 [](const agent::Config& c) { EXPECT_EQ(c.KESAPort, 7); }},
        YamlCase{"BrokenSecondDocumentAfterAnEndMarker", "kesa_port: 8\n...\n--- {\n", nullptr,
                 [](const agent::Config& c) { EXPECT_EQ(c.KESAPort, 8); }},
        YamlCase{"HighestPort", "kesa_port: 65535\n", nullptr,
                 [](const agent::Config& c) { EXPECT_EQ(c.KESAPort, 65535); }},
        YamlCase{"PortZero", "kesa_port: 0\n", "kesa_port must be a port from 1 to 65535", {}},
        YamlCase{"PortAboveTheRange", "kesa_port: 65536\n", "kesa_port must be a port from 1 to 65535", {}},
        YamlCase{"NegativePort", "kesa_port: -80\n", "kesa_port must be a port from 1 to 65535", {}},
        YamlCase{"PackagesOf2GiBByDefault", "kesa_port: 5\n", nullptr,
                 [](const agent::Config& c) { EXPECT_EQ(c.MaxPackageBytes, 2147483648); }},
        YamlCase{"NoPackageAtAll", "max_package_bytes: 0\n", "max_package_bytes must be a positive number of bytes", {}},
        YamlCase{"DownloadsOfAtLeast1KiBPerSecondByDefault", "kesa_port: 5\n", nullptr,
                 [](const agent::Config& c) { EXPECT_EQ(c.DownloadMinRate, 1024); }},
        YamlCase{"DownloadMinRate", "download_min_rate: 1\n", nullptr,
                 [](const agent::Config& c) { EXPECT_EQ(c.DownloadMinRate, 1); }},
        YamlCase{"DownloadMinRateZero", "download_min_rate: 0\n",
                 "line 1: download_min_rate must be a positive number of bytes per second", {}},
        YamlCase{"DownloadMinRateNegative", "download_min_rate: -1024\n",
                 "download_min_rate must be a positive number of bytes per second", {}},
        YamlCase{"DownloadMinRateFraction", "download_min_rate: 0.5\n", "as an integer for download_min_rate", {}},
        YamlCase{"MetricsOffByDefault", "kesa_port: 5\n", nullptr,
                 [](const agent::Config& c) { EXPECT_EQ(c.MetricsFile, ""); }},
        YamlCase{"MetricsFile", "metrics_file: /var/lib/prometheus/node-exporter/fwagent.prom\n", nullptr,
                 [](const agent::Config& c) { EXPECT_EQ(c.MetricsFile, "/var/lib/prometheus/node-exporter/fwagent.prom"); }},
        YamlCase{"MetricsFileMustBeText", "metrics_file: [a]\n", "metrics_file", {}},
        YamlCase{"OneDeviceAtATimeByDefault", "kesa_port: 5\n", nullptr,
                 [](const agent::Config& c) {
                   // 0 stands for one device at a time. A value of 1 is refused, as
                   // ParallelOfOneDevice shows, so 0 is the only way to ask for it.
                   EXPECT_EQ(c.Parallel.Devices, 0);
                   EXPECT_EQ(c.Parallel.Relays, 64);  // as many as are in flight
                   EXPECT_EQ(c.Parallel.StationCalls, 1);
                 }},
        YamlCase{"Parallel", "parallel: {devices: 64, relays: 1, station_calls: 2}\n", nullptr,
                 [](const agent::Config& c) {
                   // Each value lies at an end of its range: 64 is the most devices, 1 the fewest
                   // relays and 2 the most station calls.
                   EXPECT_EQ(c.Parallel.Devices, 64);
                   EXPECT_EQ(c.Parallel.Relays, 1);
                   EXPECT_EQ(c.Parallel.StationCalls, 2);
                 }},
        YamlCase{"ParallelOfOneDevice", "parallel: {devices: 1}\n", "parallel.devices must be 0", {}},
        YamlCase{"ParallelDevicesAboveTheRange", "parallel: {devices: 65}\n", "parallel.devices must be 0", {}},
        YamlCase{"ParallelRelaysZero", "parallel: {relays: 0}\n", "parallel.relays must be from 1 to 64", {}},
        YamlCase{"ParallelStationCallsThree", "parallel: {station_calls: 3}\n", "parallel.station_calls must be 1 or 2", {}},
        YamlCase{"ParallelMustBeAMapping", "parallel: 4\n", "parallel", {}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The package's configuration file names every key with its default:
// read as shipped, and with every commented key that shows a value taken
// in, it gives the same settings; only the log directory is set.
TEST(PackagedConfig, CommentedKeysShowTheDefaults) {
  std::ifstream in(std::string(SOURCE_DIR) + "/debian/fwagent.yaml");
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of a string.
  const std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened also gives an empty text, so the test stops here instead of
  // comparing nothing.
  ASSERT_FALSE(shipped.empty());
  // The pattern drops a # that is directly followed by a key, a colon and a value, and keeps the
  // indentation: "  #keep: 10" becomes "  keep: 10". A line such as "# some words" stays a comment
  // because of the space, and "#logging:" stays because no value follows. Prose in the packaged
  // file therefore needs a space after its #, or it would be read as a key.
  std::string uncommented;
  {
    std::istringstream lines(shipped);
    // Bound: the file's lines.
    for (std::string line; std::getline(lines, line);)
      uncommented += std::regex_replace(line, std::regex(R"(^(\s*)#(\w+: *\S.*)$)"), "$1$2") + "\n";
  }
  // If the pattern matched no line, both rounds below would read the same text and the commented
  // keys would go unchecked.
  ASSERT_NE(uncommented, shipped);
  EXPECT_NE(shipped.find("\n#download_min_rate: 1024\n"), std::string::npos) << "every key is shown";
  // What the agent makes of the file at start-up (the scheme's default is
  // filled in later, with the log open).
  testsupport::TempDir tmp("packaged_config");
  // Goes through ReadConfigFile and not ParseConfig, because the log's settings are filled in only
  // there.
  const auto effective = [&](const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before it is read. The second round overwrites the first.
    std::ofstream(tmp.path() / "fwagent.yaml") << text;
    agent::Config c;
    agent::ReadConfigFile((tmp.path() / "fwagent.yaml").string(), c);
    // A text that leaves the scheme out gets the default here, so one expectation below serves
    // both rounds. A text that names a scheme keeps its own, which must then be http.
    if (c.KESAProto.empty()) c.KESAProto = "http";
    return c;
  };
  for (const std::string& text : {shipped, uncommented}) {
    SCOPED_TRACE(text);
    const agent::Config c = effective(text);
    // An untouched configuration supplies the expected values. Changing a default in the code
    // makes this test fail until the packaged file shows the new value.
    agent::Config d;
    EXPECT_EQ(c.KESAPort, d.KESAPort);
    EXPECT_EQ(c.KESAProto, "http");
    EXPECT_EQ(c.Logging.Path, "/var/log/fwagent");
    EXPECT_EQ(c.Logging.Debug, d.Logging.Debug);
    // Written out and not compared with d: a fresh Config has a split of 0, and the working value
    // comes from reading the file.
    EXPECT_EQ(c.Logging.Split, 1048576);
    EXPECT_EQ(c.Logging.Keep, 10);
    EXPECT_EQ(c.VersQueryTime, d.VersQueryTime);
    EXPECT_EQ(c.MaxPackageBytes, d.MaxPackageBytes);
    EXPECT_EQ(c.DownloadMinRate, d.DownloadMinRate);
    EXPECT_EQ(c.KesaUID, d.KesaUID);
    EXPECT_EQ(c.MetricsFile, "/var/lib/prometheus/node-exporter/fwagent.prom");
    EXPECT_EQ(c.Parallel.Devices, d.Parallel.Devices);
    EXPECT_EQ(c.Parallel.Relays, d.Parallel.Relays);
    EXPECT_EQ(c.Parallel.StationCalls, d.Parallel.StationCalls);
  }
}

TEST(AbsPath, RelativeToTheConfigurationDirectory) {
  agent::Config cfg;
  cfg.file = "/etc/svc/conf.yaml";
  // The base is the directory that holds cfg.file, not the file's own path.
  EXPECT_EQ(agent::absPath(cfg, "logs/a"), "/etc/svc/logs/a");
  EXPECT_EQ(agent::absPath(cfg, "/var/log/x"), "/var/log/x");
  // The joined path /etc/svc/../x is cleaned, so the ".." removes svc.
  EXPECT_EQ(agent::absPath(cfg, "../x"), "/etc/x");
  // Cleaning also removes the leading "./", the doubled slash and the slash at the end.
  EXPECT_EQ(agent::absPath(cfg, "./a//b/"), "/etc/svc/a/b");
  cfg.file = "/srv/work";  // no file: the working directory itself
  // The last part of cfg.file is dropped here as well, so with /srv/work the logs go beside the
  // working directory and not into it.
  EXPECT_EQ(agent::absPath(cfg, "logs"), "/srv/logs");
}

// --- start-up -----------------------------------------------------------------

class LoadConfigTest : public testing::Test {
 protected:
  // Creates etc, since opening a file for writing does not create its directory. The socket gets a
  // name of its own because abstract names are shared by all processes of a network namespace:
  // tests running side by side, or a real station server, would otherwise collide with it.
  void SetUp() override {
    fs::create_directories(root / "etc");
    opts.sysCfgSocket = testsupport::UniqueSocketName("fwagent-test");
  }

  // Writes the configuration file and returns its path. The text opens with the logging mapping,
  // so extra must be indented by two spaces to belong to it: "  split: 0\n" sets logging.split.
  // The yaml part comes after that at the top level and must not have a logging key of its own,
  // which would be refused as a duplicate.
  std::string Conf(const std::string& yaml, const std::string& extra = "") {
    const fs::path p = root / "etc" / "conf.yaml";
    std::ofstream(p) << "logging:\n  path: " << (root / "logs").string() << "\n" << extra << yaml;
    return p.string();
  }

  // Starts the server that answers the system configuration request with this status and body,
  // under the user id runAs when one is given. The caller must keep the returned pointer until
  // loadConfig is done.
  std::unique_ptr<testsupport::AbstractServer> Serve(int status, const std::string& body,
                                                     std::optional<uid_t> runAs = std::nullopt) {
    // The data directory it names is the test's own: start-up makes and
    // locks its staging directory.
    std::string text = body;
    // The marker is 6 characters long, and only its first occurrence is replaced. A body without
    // it is sent unchanged.
    if (const auto at = text.find("@XFER@"); at != std::string::npos) text.replace(at, 6, Xfer());
    return std::make_unique<testsupport::AbstractServer>(opts.sysCfgSocket, testsupport::HttpResponse(status, text), runAs);
  }

  std::string Xfer() const { return (root / "xfer").string(); }

  testsupport::TempDir tmp{"loadconfig"};
  // Initialised from tmp, so it must stay declared after it. The context comes last and is
  // therefore destroyed first, while the directory object still exists.
  fs::path root = tmp.path();
  agent::StartOptions opts;
  agent::Context ctx;
};

// A complete reply. The data directory is a marker because its path is known only once the test
// runs; Serve fills it in.
const char* const kSysCfg =
    R"({"ORLIN":{"Host":"hub.example","Port":8443,"Ident":"site-7","Proto":"https"},"DBHost":"127.0.0.2","DBPass":"pw","DataXfer":"@XFER@"})";

struct HourCase {
  const char* hours;
  const char* message;
};

// The messages say, in Chinese, that the start must be less than the end, or that the start or end
// hour is outside 0-23. Equal hours are refused too. With [24, 25] both hours are out of range and
// the start is the one reported.
TEST_F(LoadConfigTest, HourChecksInTheirOrder) {
  for (const HourCase& c : {HourCase{"[5, 5]", "开始时间应该小于结束时间"}, HourCase{"[24, 25]", "开始时间格式不对,取值范围[0-23]"},
                            HourCase{"[3, 24]", "结束时间格式不对,取值范围[0-23]"}, HourCase{"[-1, 5]", "开始时间格式不对,取值范围[0-23]"},
                            HourCase{"[6, 2]", "开始时间应该小于结束时间"}}) {
    // A new context for each case, so nothing read for an earlier one carries over.
    agent::Context fresh;
    // The scheme ftp is wrong as well, yet the hours' message is expected: the hours are checked
    // before the scheme. No server runs, so these checks must also come before the fetch, or the
    // socket's error would be returned.
    const auto err = agent::loadConfig(Conf(std::string("ver_query_time: ") + c.hours + "\nkesa_proto: ftp\n"), fresh, opts);
    ASSERT_TRUE(err) << c.hours;
    EXPECT_EQ(err.message(), c.message) << c.hours;
  }
}

// With no server running, this exact message also shows that the scheme is checked before anything
// is fetched.
TEST_F(LoadConfigTest, ProtocolMustBeHttpOrHttps) {
  const auto err = agent::loadConfig(Conf("kesa_proto: ftp\n"), ctx, opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "'kesa_proto' must be 'http' or 'https'");
}

TEST_F(LoadConfigTest, FullStartUpFillsTheContext) {
  auto server = Serve(200, kSysCfg);
  // The scheme is given in capitals and must come out in lower case, both in the setting and in
  // the base URL.
  const auto err = agent::loadConfig(Conf("kesa_proto: HTTPS\nkesa_port: 2300\n", "  split: 0\n"), ctx, opts);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ctx.kesaBase, "https://127.0.0.1:2300");
  EXPECT_EQ(ctx.cfg.KESAProto, "https");
  // A split of 0 in the file counts as not set and gets the default; keep is missing from the file
  // and gets its own default of 10.
  EXPECT_EQ(ctx.cfg.Logging.Split, 1048576);
  EXPECT_EQ(ctx.cfg.Logging.Keep, 10);
  EXPECT_EQ(ctx.cfg.file, (root / "etc" / "conf.yaml").string());
  EXPECT_EQ(ctx.cfg.kesa.ORLIN.Host, "hub.example");
  EXPECT_EQ(ctx.cfg.kesa.ORLIN.Port, 8443);
  EXPECT_EQ(ctx.cfg.kesa.ORLIN.Ident, "site-7");
  EXPECT_EQ(ctx.cfg.kesa.ORLIN.Proto, "https");
  EXPECT_EQ(ctx.cfg.kesa.DBHost, "127.0.0.2");
  EXPECT_EQ(ctx.cfg.kesa.DBPass, "pw");
  EXPECT_EQ(ctx.cfg.kesa.DataXfer, Xfer());
  EXPECT_TRUE(fs::is_directory(root / "xfer" / "dn")) << "the staging directory is made at start-up";
  ASSERT_NE(ctx.db, nullptr);
  EXPECT_EQ(ctx.db->OpenCount(), 0u) << "opening must not contact the database";
  EXPECT_TRUE(fs::is_directory(root / "logs"));
}

// A key of a newer version, or a misspelt one, does not keep the agent
// from starting; the log names it.
TEST_F(LoadConfigTest, UnknownKeyIsLoggedAndStartUpGoesOn) {
  auto server = Serve(200, kSysCfg);
  const auto err = agent::loadConfig(Conf("parallel: {device: 16}\n"), ctx, opts);
  ASSERT_FALSE(err) << err.message();
  // Comes before the file is opened, since the line is looked for in it immediately.
  qlog::Sync();
  std::ifstream in(root / "logs" / "log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The key is logged with its mapping's name and the file's path, which is enough to find the
  // misspelling.
  EXPECT_NE(log.find("configuration: unknown key parallel.device in " + (root / "etc" / "conf.yaml").string() +
                     " ignored"),
            std::string::npos)
      << log;
  EXPECT_EQ(ctx.cfg.Parallel.Devices, 0);
}

TEST_F(LoadConfigTest, NoFileMeansDefaultsAndLogsBesideTheWorkingDirectory) {
  auto server = Serve(200, kSysCfg);
  fs::create_directories(root / "work");
  const auto cwd = fs::current_path();
  fs::current_path(root / "work");
  const auto err = agent::loadConfig("", ctx, opts);
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // which leaves the test on failure and would otherwise strand later tests in this directory.
  fs::current_path(cwd);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ctx.cfg.KESAPort, 2271);
  EXPECT_EQ(ctx.cfg.VersQueryTime, (std::array<std::int64_t, 2>{1, 5}));
  EXPECT_EQ(ctx.kesaBase, "http://127.0.0.1:2271");
  // Without a file, cfg.file is the working directory root/work, so the default log directory
  // lands beside it, in root/logs.
  EXPECT_EQ(ctx.cfg.Logging.Path, (root / "logs").string());
}

TEST_F(LoadConfigTest, RelativeLogPathFollowsTheConfigurationFile) {
  auto server = Serve(200, kSysCfg);
  const fs::path p = root / "etc" / "conf.yaml";
  // Written directly and not through Conf, which would put in an absolute log path.
  std::ofstream(p) << "logging:\n  path: logs/a\nmetrics_file: m/fwagent.prom\n";
  ASSERT_FALSE(agent::loadConfig(p.string(), ctx, opts));
  EXPECT_EQ(ctx.cfg.Logging.Path, (root / "etc" / "logs" / "a").string());
  EXPECT_EQ(ctx.cfg.MetricsFile, (root / "etc" / "m" / "fwagent.prom").string());
  EXPECT_TRUE(fs::is_directory(root / "etc" / "logs" / "a"));
}

TEST_F(LoadConfigTest, MissingFileFails) {
  // Only an empty path means "no file, use the defaults"; a path that is given has to exist.
  const auto err = agent::loadConfig((root / "nope.yaml").string(), ctx, opts);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("open "), std::string::npos) << err.message();
}

TEST_F(LoadConfigTest, LowerCaseMembersAreMatched) {
  auto server = Serve(200, R"({"orlin":{"host":"h","port":1,"ident":"i","proto":"http"},"dbhost":"db","dataxfer":"@XFER@"})");
  ASSERT_FALSE(agent::loadConfig(Conf(""), ctx, opts));
  EXPECT_EQ(ctx.cfg.kesa.ORLIN.Host, "h");
  EXPECT_EQ(ctx.cfg.kesa.ORLIN.Port, 1);
  EXPECT_EQ(ctx.cfg.kesa.ORLIN.Ident, "i");
  EXPECT_EQ(ctx.cfg.kesa.ORLIN.Proto, "http");
  EXPECT_EQ(ctx.cfg.kesa.DBHost, "db");
  // The reply has no such member; that is no error and leaves the field empty.
  EXPECT_EQ(ctx.cfg.kesa.DBPass, "");
  EXPECT_EQ(ctx.cfg.kesa.DataXfer, Xfer());
}

// Several members for one field: the last that is not null wins, whatever
// the letter case of each.
TEST(DecodeSysCfgTest, OfMembersForOneFieldTheLastNonNullWins) {
  struct Case {
    const char* body;
    const char* dbHost;
  };
  // The exact spelling has no priority: of DBHOST "a", DBHost "b" and dbhost "c", the last one
  // gives "c". A null is passed over, so "a" followed by null stays "a". The whole name has to
  // match, so DBHostX sets nothing.
  for (const Case& c : {Case{R"({"DBHost":"a","DBHosT":"b"})", "b"}, Case{R"({"dbhost":"a","DBHost":"b"})", "b"},
                        Case{R"({"DBHost":"a","dbhost":null})", "a"}, Case{R"({"DBHOST":"a","DBHost":"b","dbhost":"c"})", "c"},
                        Case{R"({"DBHost":"a","DBHostX":"b"})", "a"}}) {
    agent::KesaCfg k;
    agent::DecodeSysCfg(c.body, k);
    EXPECT_EQ(k.DBHost, c.dbHost) << c.body;
  }
}

TEST_F(LoadConfigTest, StatusIsNotLookedAt) {
  // Neither the status 500 nor the words after the JSON value stop start-up: the value at the
  // beginning of the body is what counts.
  auto server = Serve(500, std::string(kSysCfg) + "\ntrailing words");
  const auto err = agent::loadConfig(Conf(""), ctx, opts);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ctx.cfg.kesa.ORLIN.Ident, "site-7");
}

TEST_F(LoadConfigTest, BodyThatIsNotJsonFails) {
  auto server = Serve(200, "<html>busy</html>");
  EXPECT_TRUE(agent::loadConfig(Conf(""), ctx, opts));
}

TEST_F(LoadConfigTest, MemberOfTheWrongKindFails) {
  // A port given as a text is not converted to a number, and the error names the member with its
  // parent.
  auto server = Serve(200, R"({"ORLIN":{"Port":"8443"}})");
  const auto err = agent::loadConfig(Conf(""), ctx, opts);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("ORLIN.Port"), std::string::npos) << err.message();
}

TEST_F(LoadConfigTest, UnreachableSocketFails) {
  const auto err = agent::loadConfig(Conf(""), ctx, opts);
  ASSERT_TRUE(err);
  // A search backwards from position 0 can match only at the start, so this checks how the message
  // begins.
  EXPECT_EQ(err.message().rfind("get http://unix/syscfg: ", 0), 0u) << err.message();
  // The @ stands for the NUL byte that begins an abstract name, which could not be printed.
  EXPECT_NE(err.message().find("nothing serves the abstract socket @" + opts.sysCfgSocket +
                               ": start the station server first"),
            std::string::npos)
      << err.message();
}

TEST_F(LoadConfigTest, SocketThatNeverAnswersEndsAfterTheTimeOut) {
  // Connections wait in the backlog and are never accepted.
  const int listener = sim::AbstractHttpServer::Listen(opts.sysCfgSocket);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  // Replaces the default of 30 seconds to keep the test short. The connection itself succeeds,
  // because the kernel queues it, so it is the wait for the answer that has to end.
  opts.sysCfgTimeout = std::chrono::milliseconds(300);
  const auto err = agent::loadConfig(Conf(""), ctx, opts);
  ::close(listener);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "system configuration: no answer on the abstract socket @" + opts.sysCfgSocket + " within 300 ms");
}

TEST_F(LoadConfigTest, ReplyOver16MiBIsCutOffAndFails) {
  // One byte more than 16 MiB, that is 16777217 spaces. Spaces alone are not JSON either, so the
  // exact message below shows that the size is what was refused.
  auto server = Serve(200, std::string((16u << 20) + 1, ' '));
  const auto err = agent::loadConfig(Conf(""), ctx, opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "get http://unix/syscfg: reply larger than 16 MiB");
}

TEST_F(LoadConfigTest, PeerOfAnotherUserIsRefused) {
  // The server answers as user 65534. No kesa_uid is configured, so only root and the agent's own
  // user are accepted.
  auto server = Serve(200, kSysCfg, 65534);
  const auto err = agent::loadConfig(Conf(""), ctx, opts);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("uid 65534"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("pid "), std::string::npos) << err.message();
  // The message gives the very line to add to the configuration; the next test adds it and is
  // accepted.
  EXPECT_NE(err.message().find("set \"kesa_uid: 65534\" in the configuration"), std::string::npos) << err.message();
  EXPECT_EQ(ctx.cfg.kesa.DBPass, "") << "nothing of a refused answer is taken";
}

TEST_F(LoadConfigTest, PeerNamedByKesaUidIsAccepted) {
  auto server = Serve(200, kSysCfg, 65534);
  const auto err = agent::loadConfig(Conf("kesa_uid: 65534\n"), ctx, opts);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ctx.cfg.kesa.ORLIN.Ident, "site-7");
}

}  // namespace
