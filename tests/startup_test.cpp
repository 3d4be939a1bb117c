// The built binary's start-up, seen from outside: exit statuses, standard
// error and the log file.
#include "sim/unix_http.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;

class StartupTest : public testing::Test {
 protected:
  testsupport::ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), FWAGENT_BINARY);
    return testsupport::RunProcess(args, root.string());
  }

  std::string Conf(const std::string& yaml) {
    const fs::path p = root / "conf.yaml";
    std::ofstream(p) << "logging:\n  path: " << (root / "logs").string() << "\n" << yaml;
    return p.string();
  }

  std::string Log() {
    std::ifstream in(root / "logs" / "log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  testsupport::TempDir tmp{"startup"};
  fs::path root = tmp.path();
};

TEST_F(StartupTest, VersionEvenWithAMissingConfigurationFile) {
  const auto r = Run({"-version", "-conf", "/no/such/file.yaml"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("V[0-9A-Za-z_-]+\\.[0-9a-z]+\n"))) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(StartupTest, HelpPrintsTheUsage) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    const auto r = Run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_NE(r.err.find("  -conf string\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(StartupTest, UndefinedFlagOrMissingValueExitsTwo) {
  auto r = Run({"-verbose"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -verbose\nUsage of fwagent:\n", 0), 0u) << r.err;
  r = Run({"-conf"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("flag needs an argument: -conf\n", 0), 0u) << r.err;
}

TEST_F(StartupTest, HourErrorsGoToStandardErrorAndExitOne) {
  struct Case {
    const char* hours;
    const char* message;
  };
  for (const Case& c : {Case{"[5, 5]", "开始时间应该小于结束时间"}, Case{"[24, 25]", "开始时间格式不对,取值范围[0-23]"},
                        Case{"[3, 24]", "结束时间格式不对,取值范围[0-23]"}, Case{"[-1, 5]", "开始时间格式不对,取值范围[0-23]"}}) {
    // An invalid protocol too: the hours are checked first.
    const auto r = Run({"-conf", Conf(std::string("ver_query_time: ") + c.hours + "\nkesa_proto: gopher\n")});
    EXPECT_EQ(r.status, 1) << c.hours;
    EXPECT_NE(r.err.find(std::string(": ") + c.message + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("kesa_proto"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "logs")) << "no log is open yet";
  }
}

TEST_F(StartupTest, RefusedProtocolIsLoggedToTheLogFile) {
  const auto r = Run({"-conf", Conf("kesa_proto: gopher\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  const std::string log = Log();
  EXPECT_NE(log.find(": 'kesa_proto' must be 'http' or 'https'\n  callstack:\n"), std::string::npos) << log;
}

TEST_F(StartupTest, MissingConfigurationFileExitsOne) {
  const auto r = Run({"-conf", (root / "missing.yaml").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(": open " + (root / "missing.yaml").string()), std::string::npos) << r.err;
}

TEST_F(StartupTest, MalformedConfigurationExitsOne) {
  const auto r = Run({"-conf", Conf("kesa_port: 1\nkesa_port: 2\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already defined"), std::string::npos) << r.err;
}

// Nobody listens on the station server's socket (the test holds the lock on
// that name).
TEST_F(StartupTest, UnreachableStationServerExitsOne) {
  const auto r = Run({"-conf", Conf("")});
  EXPECT_EQ(r.status, 1);
  const std::string log = Log();
  EXPECT_NE(log.find(": get http://unix/syscfg: "), std::string::npos) << log << r.err;
}

// The station server takes the connection on its socket and never
// answers: start-up gives up after 30 seconds (0.3 s at a hundred times
// real time).
TEST_F(StartupTest, SilentStationServerEndsStartUpAfter30Seconds) {
  // Connections wait in the backlog and are never accepted.
  const int listener = sim::AbstractHttpServer::Listen("kesa:admin");
  ASSERT_GE(listener, 0) << std::strerror(errno);

  testsupport::RemoveStaleFaketimeObjects();
  // libfaketime is preloaded; a sanitizer build must accept that.
  const auto r = testsupport::RunProcess({"/usr/bin/env", std::string("LD_PRELOAD=") + FAKETIME_LIBRARY,
                                          "FAKETIME=+0 x100", "ASAN_OPTIONS=verify_asan_link_order=0", FWAGENT_BINARY,
                                          "-conf", Conf("")},
                                         root.string(), {}, std::chrono::seconds(20));
  ::close(listener);
  testsupport::RemoveStaleFaketimeObjects();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string log = Log();
  EXPECT_NE(log.find("system configuration: no answer on the abstract socket @kesa:admin within 30 s"),
            std::string::npos)
      << log << r.err;
}

// A package upgrade replaces the binary at its path while the old one
// still runs: a failure captured after that is read from the running
// program's own line tables, not from the file now at the path.
TEST_F(StartupTest, FramesAreReadFromTheRunningProgramNotItsPath) {
  const int listener = sim::AbstractHttpServer::Listen("kesa:admin");
  ASSERT_GE(listener, 0) << std::strerror(errno);
  const fs::path bin = root / "bin" / "fwagent";
  fs::create_directories(bin.parent_path());
  fs::copy_file(FWAGENT_BINARY, bin);
  // The upgrade, as dpkg makes it: the new file renamed over the old one,
  // once the agent waits for the station server (it has connected; the
  // connection is never accepted).
  std::thread upgrade([&] {
    pollfd p{listener, POLLIN, 0};
    ::poll(&p, 1, 20000);
    fs::copy_file("/bin/true", root / "bin" / "fwagent.new");
    fs::rename(root / "bin" / "fwagent.new", bin);
  });
  testsupport::RemoveStaleFaketimeObjects();
  const auto r = testsupport::RunProcess({"/usr/bin/env", std::string("LD_PRELOAD=") + FAKETIME_LIBRARY,
                                          "FAKETIME=+0 x10", "ASAN_OPTIONS=verify_asan_link_order=0", bin.string(),
                                          "-conf", Conf("")},
                                         root.string(), {}, std::chrono::seconds(30));
  upgrade.join();
  ::close(listener);
  testsupport::RemoveStaleFaketimeObjects();
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string log = Log();
  const auto stack = log.find("  callstack:\n");
  ASSERT_NE(stack, std::string::npos) << log;
  EXPECT_NE(log.find("config.cpp:", stack), std::string::npos) << log;
}

}  // namespace
