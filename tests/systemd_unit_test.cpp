// The Debian package under a real systemd: a Debian 12 tree booted by
// systemd-nspawn, the package installed in it, its unit started,
// supervised, stopped, the package removed and purged. The station
// server's side of the site (sitesim and a MariaDB server, both the host's
// programs) runs in the container's network namespace, where the agent
// finds it: the station server on 127.0.0.1, the system configuration on
// the abstract socket "kesa:admin", the database on port 3306. The agent
// runs under its unit's whole hardening, a hundred times faster than real
// time through a drop-in that preloads libfaketime.
//
// Needs root (skipped otherwise). The tree is made once and kept in the
// build directory (scripts/nspawn-root.sh); the package is the one that
// the package test built.
#include "support/container.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::Container;
using testsupport::ProcessResult;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const char* const kFaketime = "FAKETIME=@2026-06-16 03:00:00 x100";
const char* const kMetrics = "/var/lib/prometheus/node-exporter/fwagent.prom";

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One site: a station under the station server, and a task that upgrades
// its ROM. `faults` is the site file's list of endpoint faults.
std::string Site(const std::string& faults) {
  return "ident: unit\nnetwork: net-unit\ntiming: {hop: 150, upgrade: 200, approve: 120, heartbeat: 600}\n"
         "devices:\n"
         "  - {serial: ST-A, teskid: 1001, type: station, parent: 0, versions: {rom: V1.0, app: '1.0', ptt: P1, rdt: R1}}\n"
         "tasks:\n"
         "  - {pub_id: 1, prod: tesk.rom.s, package: rom_V2.0, devices: [ST-A]}\n"
         "faults: " + faults + "\n";
}

// The station server's side of a site in the container's network
// namespace: a fresh MariaDB server (scripts/testdb.sh) and sitesim, both
// programs of the host.
class StationSide {
 public:
  StationSide(const Container& c, const fs::path& dir, const std::string& site, const fs::path& dataDir) : dir_(dir) {
    const auto db = testsupport::RunProcess(
        Plus(c.InNetwork(), {"/bin/bash", "-c",
                             "source \"$0\" && testdb_start \"$1\" >\"$1.log\" 2>&1 && echo \"$FWAGENT_TEST_DB_HOST\"",
                             SOURCE_DIR "/scripts/testdb.sh", (dir / "db").string()}),
        "", {}, 120s);
    dbHost_ = db.out.substr(0, db.out.find('\n'));
    if (db.status != 0 || dbHost_.empty()) {
      why_ = "the database did not start: " + db.err + Read(dir / "db.log");
      return;
    }
    std::ofstream(dir / "site.yaml") << site;
    sim_ = std::make_unique<testsupport::BackgroundProcess>(
        Plus(c.InNetwork(),
             {"/usr/bin/env", std::string("LD_PRELOAD=") + FAKETIME_LIBRARY, kFaketime, "TZ=UTC", SITESIM_BINARY,
              "--site", (dir / "site.yaml").string(), "--data-dir", dataDir.string(), "--journal",
              (dir / "journal.jsonl").string(), "--ports-file", (dir / "ports.yaml").string(), "--exit-when-done",
              "--no-view", "--db-host", dbHost_, "--db-user", "kesa", "--db-pass", "kesa-test", "--db-name", "kesa"}),
        dir.string(), (dir / "sim").string());
    // Bound: 10 s for sitesim to listen.
    for (int i = 0; i < 200 && !fs::exists(dir / "ports.yaml"); ++i) std::this_thread::sleep_for(50ms);
    std::ifstream ports(dir / "ports.yaml");
    for (std::string key; ports >> key;) {
      int value = 0;
      ports >> value;
      if (key == "kesa_port:") kesaPort_ = value;
    }
    if (kesaPort_ == 0) why_ = "sitesim did not start: " + sim_->Stop().err;
  }
  ~StationSide() {
    if (sim_) sim_->Stop();
    std::ifstream pid(dir_ / "db" / "mysqld.pid");
    if (int p = 0; pid >> p && p > 0) {
      kill(p, SIGTERM);
      // Bound: 10 s for the server to end.
      for (int i = 0; i < 200 && kill(p, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    }
  }

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  int kesaPort() const { return kesaPort_; }
  // Waits until sitesim sees every device of the site at 4 or 5 (it ends
  // then); false on time-out.
  bool WaitDone(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (sim_->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    return !sim_->running();
  }
  std::string SimOutput() { return sim_->Stop().err; }
  std::vector<Json> Journal() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "journal.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
    return out;
  }

 private:
  fs::path dir_;
  std::string dbHost_, why_;
  int kesaPort_ = 0;
  std::unique_ptr<testsupport::BackgroundProcess> sim_;
};

// Where a run's directories go: they are bound into the container, where
// the unit sees /tmp and /var/tmp as private copies and the homes
// read-only, so a build directory under any of them (a clone in /tmp)
// would be refused by the agent's start-up for a reason of the test's own.
fs::path RunRoot() {
  const std::string build = fs::weakly_canonical(BINARY_DIR).string();
  for (const char* hidden : {"/tmp/", "/var/tmp/", "/home/", "/root/", "/run/user/"})
    if (build.rfind(hidden, 0) == 0) return fs::path("/var/lib/fwagent-unit-test") / std::to_string(getuid());
  return fs::path(BINARY_DIR) / "nspawn-run";
}

// CI can make the container, so there a test that cannot is a failure;
// elsewhere (no network for debootstrap, no privileges for nspawn) it is
// skipped with its reason.
#define CONTAINER_OR_SKIP(ok, why)                                                   \
  do {                                                                              \
    if (!(ok)) {                                                                    \
      if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") \
        FAIL() << "the container cannot be had in CI: " << (why);                   \
      GTEST_SKIP() << "the container cannot be had: " << (why);                     \
    }                                                                               \
  } while (0)

class SystemdUnit : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: systemd-nspawn boots the container";
    deb_ = Deb();
    ASSERT_FALSE(deb_.empty()) << "no package in " << PACKAGE_DIR;
    const auto tree = testsupport::RunProcess({SOURCE_DIR "/scripts/nspawn-root.sh", kTree, deb_.string()}, "", {}, 20min);
    CONTAINER_OR_SKIP(tree.status == 0, "scripts/nspawn-root.sh failed: " + tree.out + tree.err);
    run_ = RunRoot() / testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(run_);
    fs::create_directories(run_);
  }
  // A failed run's directory stays for a look (nspawn's output, sitesim's
  // journal, the database's log).
  void TearDown() override {
    if (!run_.empty() && !HasFailure()) fs::remove_all(run_);
  }

  // The package the package test built, or (when this test runs alone on
  // a fresh build directory) one built now.
  static fs::path Deb() {
    auto find = [] {
      fs::path deb;
      if (fs::exists(PACKAGE_DIR))
        for (const auto& e : fs::directory_iterator(PACKAGE_DIR))
          if (e.path().filename().string().starts_with("fwagent_") && e.path().extension() == ".deb") deb = e.path();
      return deb;
    };
    if (fs::path deb = find(); !deb.empty()) return deb;
    testsupport::RunProcess({SOURCE_DIR "/scripts/package.sh", PACKAGE_DIR}, SOURCE_DIR, {}, 20min);
    return find();
  }

  // The package installed as on a site whose station server listens on
  // kesaPort, without starting the unit: what the test's drop-in adds is
  // the compressed clock, a short watchdog and a short pause before a
  // restart. The unit comes enabled.
  void Install(Container& c, int kesaPort) {
    fs::create_directories(c.Path("/etc/systemd/system/fwagent.service.d"));
    std::ofstream(c.Path("/etc/systemd/system/fwagent.service.d/test.conf"))
        << "[Service]\nEnvironment=LD_PRELOAD=" << FAKETIME_LIBRARY << " \"" << kFaketime << "\"\n"
        << "WatchdogSec=2s\nRestartSec=1s\n";
    // What prometheus-node-exporter makes, for the metrics file.
    fs::create_directories(c.Path("/var/lib/prometheus/node-exporter"));
    // Installation starts the unit; it must not before the port is set.
    std::ofstream(c.Path("/usr/sbin/policy-rc.d")) << "#!/bin/sh\nexit 101\n";
    fs::permissions(c.Path("/usr/sbin/policy-rc.d"), fs::perms::owner_all);
    fs::copy_file(deb_, c.Path("/root/fwagent.deb"), fs::copy_options::overwrite_existing);
    const auto installed = c.Run({"/usr/bin/dpkg", "-i", "/root/fwagent.deb"}, 120s);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    fs::remove(c.Path("/usr/sbin/policy-rc.d"));
    std::ofstream(c.Path("/etc/fwagent/fwagent.yaml"), std::ios::app) << "kesa_port: " << kesaPort << "\n";
    EXPECT_EQ(c.Run({"/usr/bin/systemctl", "is-enabled", "fwagent"}).out, "enabled\n");
  }

  // Properties of the unit by name, as systemctl shows them.
  static std::map<std::string, std::string> Show(Container& c, const std::string& props) {
    std::map<std::string, std::string> out;
    std::istringstream in(c.Run({"/usr/bin/systemctl", "show", "-p", props, "fwagent"}).out);
    for (std::string line; std::getline(in, line);)
      if (const auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
  }
  static std::string Journal(Container& c) {
    return c.Run({"/usr/bin/journalctl", "-u", "fwagent", "--no-pager", "-o", "cat"}).out;
  }

  static constexpr const char* kTree = BINARY_DIR "/nspawn-root";
  fs::path deb_, run_;
};

// The whole life of the package on a site: installed and enabled; started,
// and counted as started only once its start-up is done (status.json and
// the metrics file written by the process systemd started, the status line
// sent); running with no capability but CAP_DAC_OVERRIDE, under the system
// call filter and without new privileges; held in a download that
// receives nothing, killed by the watchdog and started again; upgrading
// the station, staging its package in the station server's directory that
// another user owns; showing its status line; stopped with exit status 0;
// failing its start (and so the start job) without a station server;
// removed without leaving its metrics for node_exporter; purged without a
// trace.
TEST_F(SystemdUnit, InstalledHardenedWatchedStoppedAndPurgedWithoutATrace) {
  // The data directory belongs to the station server's user, not root.
  const fs::path xfer = run_ / "xfer";
  fs::create_directories(xfer);
  ASSERT_EQ(chown(xfer.c_str(), 1000, 1000), 0);
  fs::permissions(xfer, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  Container c(kTree, run_ / "nspawn", {xfer});
  CONTAINER_OR_SKIP(c.ok(), c.why());
  // The first task list is broken (a failure logged with its stack), and
  // the first download stalls half-way.
  StationSide site(c, run_, Site("[{path: /api/pub/fw, fault: malformed, times: 1}, "
                                 "{path: /packages/, fault: stall, times: 1}]"),
                   xfer);
  ASSERT_TRUE(site.ok()) << site.why();
  // As cron and a database server would leave them on a site.
  for (const char* dir : {"/var/spool/cron/crontabs", "/var/lib/mysql"}) fs::create_directories(c.Path(dir));
  ASSERT_NO_FATAL_FAILURE(Install(c, site.kesaPort()));
  EXPECT_EQ(c.Run({"/usr/bin/systemctl", "is-active", "fwagent"}).out, "inactive\n");

  const auto started = c.Run({"/usr/bin/systemctl", "start", "fwagent"}, 120s);
  ASSERT_EQ(started.status, 0) << started.err << Journal(c);
  auto unit = Show(c, "Type,ActiveState,SubState,StatusText,MainPID");
  EXPECT_EQ(unit["Type"], "notify");
  EXPECT_EQ(unit["ActiveState"], "active");
  EXPECT_EQ(unit["SubState"], "running");
  EXPECT_FALSE(unit["StatusText"].empty()) << "no status line with the readiness";
  const std::string pid = unit["MainPID"];
  const Json status = Json::parse(Read(c.Path("/var/log/fwagent/status.json")), nullptr, false);
  ASSERT_TRUE(status.is_object()) << "status.json was not written before the readiness";
  EXPECT_EQ(std::to_string(status.value("pid", 0)), pid) << status.dump();
  EXPECT_TRUE(fs::exists(c.Path(kMetrics))) << "the metrics file was not written before the readiness";
  // An operator's -status and -check without -conf look at the service's
  // own configuration.
  const auto shown = c.Run({"/usr/bin/fwagent", "-status"});
  EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
  EXPECT_NE(shown.out.find("fwagent (pid " + pid + ") started"), std::string::npos) << shown.out << shown.err;
  const auto checked = c.Run({"/usr/bin/fwagent", "-check"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_NE(checked.out.find("kesa_port: " + std::to_string(site.kesaPort()) + "\n"), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("  path: \"/var/log/fwagent\"\n"), std::string::npos) << checked.out;

  // The hardening as the kernel applies it to the running agent.
  const std::string proc = Read(c.Path("/proc/" + pid + "/status"));
  for (const char* line : {"\nCapEff:\t0000000000000002\n", "\nCapBnd:\t0000000000000002\n",
                           "\nCapAmb:\t0000000000000000\n", "\nNoNewPrivs:\t1\n", "\nSeccomp:\t2\n"})
    EXPECT_NE(proc.find(line), std::string::npos) << line << " in\n" << proc;
  // Where a root process could make itself run again is read-only in the
  // agent's view of the file system, its capability notwithstanding; its
  // own directories are not.
  for (const char* persistent : {"/var/lib/dpkg/info/fwagent-probe.postinst", "/var/spool/cron/crontabs/root",
                                 "/etc/fwagent-probe", "/var/lib/systemd/fwagent-probe",
                                 "/var/lib/mysql/fwagent-probe", "/usr/local/bin/fwagent-probe"}) {
    const auto wrote =
        c.Run({"/usr/bin/nsenter", "-t", pid, "-m", "--", "/bin/sh", "-c", std::string(": >") + persistent});
    EXPECT_NE(wrote.status, 0) << persistent << " could be written";
    EXPECT_NE(wrote.err.find("Read-only file system"), std::string::npos) << persistent << ": " << wrote.err;
  }
  EXPECT_EQ(c.Run({"/usr/bin/nsenter", "-t", pid, "-m", "--", "/bin/sh", "-c", ": >/var/log/fwagent/probe && rm /var/log/fwagent/probe"}).status, 0);
  const auto security = c.Run({"/usr/bin/systemd-analyze", "security", "--no-pager", "fwagent.service"});
  std::smatch exposure;
  ASSERT_TRUE(std::regex_search(security.out, exposure, std::regex("Overall exposure level for fwagent.service: ([0-9.]+)")))
      << security.out << security.err;
  EXPECT_LE(std::stod(exposure[1].str()), 1.9) << security.out;

  // The stalled download holds the loop: no more pings, and systemd kills
  // the agent and starts it again.
  std::map<std::string, std::string> restarts;
  // Bound: 60 s.
  for (int i = 0; i < 600 && (restarts = Show(c, "NRestarts"))["NRestarts"] == "0"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(restarts["NRestarts"], "1");
  const std::string journal = Journal(c);
  EXPECT_NE(journal.find("fwagent.service: Watchdog timeout"), std::string::npos) << journal;
  EXPECT_NE(journal.find("Failed with result 'watchdog'"), std::string::npos) << journal;

  ASSERT_TRUE(site.WaitDone(180s)) << site.SimOutput() << Journal(c) << Read(c.Path("/var/log/fwagent/log"));
  int final = -1;
  bool upgraded = false, refused = false;
  for (const Json& j : site.Journal()) {
    if (j.value("event", "") == "status" && j.value("serial", "") == "ST-A") final = j.value("status", -1);
    upgraded = upgraded || (j.value("event", "") == "upgraded" && j.value("version", "") == "V2.0");
    refused = refused || j.value("reply", "").find("token refused") != std::string::npos;
  }
  EXPECT_EQ(final, 4);
  // The failure's frames were read from the package's line tables: the
  // agent found its own executable through /proc/self/exe.
  const std::string log = Read(c.Path("/var/log/fwagent/log"));
  EXPECT_TRUE(std::regex_search(log, std::regex("\n  callstack:\n  - \\(/usr/src/fwagent-[^:\n]+\\.cpp:[0-9]+\\) agent::")))
      << log;
  EXPECT_TRUE(upgraded);
  EXPECT_FALSE(refused);
  EXPECT_EQ(Show(c, "NRestarts")["NRestarts"], "1") << "restarted once only, by the watchdog\n" << Journal(c);
  // The staged package: written by root into the other user's directory
  // under the unit's umask, and read by that user through the staging
  // directory the agent made.
  struct stat dn {};
  ASSERT_EQ(stat((xfer / "dn").c_str(), &dn), 0);
  EXPECT_EQ(dn.st_mode & 0777, 0755u);
  EXPECT_EQ(dn.st_uid, 0u) << "the packaged unit gives no file away";
  bool staged = false;
  for (const auto& e : fs::directory_iterator(xfer / "dn")) {
    if (e.path().extension() != ".body") continue;
    staged = true;
    struct stat st {};
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    const pid_t reader = fork();
    if (reader == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(1000) != 0 || setuid(1000) != 0) _exit(3);
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      _exit(in.is_open() && static_cast<off_t>(bytes.size()) == st.st_size ? 0 : 1);
    }
    int read = 0;
    ASSERT_EQ(waitpid(reader, &read, 0), reader);
    EXPECT_TRUE(WIFEXITED(read) && WEXITSTATUS(read) == 0)
        << "user 1000 cannot read " << e.path() << " (3: could not become that user)";
  }
  EXPECT_TRUE(staged);
  EXPECT_TRUE(std::regex_search(c.Run({"/usr/bin/systemctl", "status", "fwagent"}).out,
                                std::regex("\n +Status: \"[^\"\n]+\"\n")));

  const auto stopped = c.Run({"/usr/bin/systemctl", "stop", "fwagent"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  unit = Show(c, "ActiveState,Result,ExecMainCode,ExecMainStatus");
  EXPECT_EQ(unit["ActiveState"], "inactive");
  EXPECT_EQ(unit["Result"], "success");
  EXPECT_EQ(unit["ExecMainCode"], "1") << "exited, not killed";
  EXPECT_EQ(unit["ExecMainStatus"], "0");
  // The stop wrote the metrics one last time; node_exporter (user
  // prometheus) reads them.
  struct stat metrics {};
  ASSERT_EQ(stat(c.Path(kMetrics).c_str(), &metrics), 0);
  EXPECT_TRUE(metrics.st_mode & S_IROTH);
  EXPECT_NE(Read(c.Path(kMetrics)).find("fwagent_upgrades_total{result=\"done\"} 1\n"), std::string::npos)
      << Read(c.Path(kMetrics));

  // With the station server gone, start-up fails, and so does the start:
  // the unit is not ready before its start-up is done.
  const auto failed = c.Run({"/usr/bin/systemctl", "start", "fwagent"}, 120s);
  EXPECT_NE(failed.status, 0) << failed.out;
  unit = Show(c, "Result,ExecMainStatus");
  EXPECT_EQ(unit["Result"], "exit-code");
  EXPECT_EQ(unit["ExecMainStatus"], "1");
  c.Run({"/usr/bin/systemctl", "stop", "fwagent"});

  // Removed: node_exporter would serve the last figures for ever, from
  // the packaged path and from one that a site set in the configuration
  // (as if an agent had written it there before), read as the agent reads
  // it: a "#" inside the path is no comment, and a later YAML document is
  // not the agent's. What the path is not stays.
  const std::string siteMetrics = "/var/lib/prometheus/node-exporter/site#1 fwagent.prom";
  const std::string notOurs[] = {"/var/lib/prometheus/node-exporter/site",
                                 "/var/lib/prometheus/node-exporter/later.prom"};
  const fs::path conf = c.Path("/etc/fwagent/fwagent.yaml");
  const std::string edited = std::regex_replace(Read(conf), std::regex("\nmetrics_file: [^\n]*"),
                                                "\nmetrics_file: \"" + siteMetrics + "\"  # the site's");
  std::ofstream(conf) << edited << "---\nmetrics_file: " << notOurs[1] << "\n";
  for (const std::string& m : {siteMetrics, notOurs[0], notOurs[1]}) std::ofstream(c.Path(m)) << "fwagent_build_info 1\n";
  for (const std::string& m : {std::string(kMetrics), siteMetrics}) ASSERT_TRUE(fs::exists(c.Path(m))) << m;
  const auto removed = c.Run({"/usr/bin/dpkg", "--remove", "fwagent"}, 120s);
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  for (const std::string& m : {std::string(kMetrics), siteMetrics}) EXPECT_FALSE(fs::exists(c.Path(m))) << m;
  for (const std::string& m : notOurs) EXPECT_TRUE(fs::exists(c.Path(m))) << m << " is not the agent's";
  EXPECT_TRUE(fs::exists(c.Path("/etc/fwagent/fwagent.yaml"))) << "a removed package keeps its configuration";

  // Purged: nothing of it is left (the drop-in is the test's own).
  fs::remove_all(c.Path("/etc/systemd/system/fwagent.service.d"));
  const auto purged = c.Run({"/usr/bin/dpkg", "--purge", "fwagent"}, 120s);
  ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
  for (const char* left : {"/usr/bin/fwagent", "/lib/systemd/system/fwagent.service",
                           "/etc/systemd/system/multi-user.target.wants/fwagent.service", "/etc/fwagent",
                           "/var/log/fwagent", kMetrics, "/var/lib/prometheus/node-exporter/fwagent.prom.tmp",
                           "/var/lib/systemd/deb-systemd-helper-enabled/fwagent.service"})
    EXPECT_FALSE(fs::exists(c.Path(left))) << left;
  EXPECT_EQ(c.Run({"/usr/bin/systemctl", "list-unit-files", "--no-legend", "fwagent.service"}).out, "");
}

// The agent upgraded in place on a site, as apt does it: one build
// installed and running with a device in flight, its configuration edited
// on the site, a newer build installed with nothing that blocks service
// starts. The newer agent runs (a new pid), the edit is kept, and the
// device in flight is taken up again from what the hub holds.
//
// The site here grants the agent, as the documents say a site may, the
// right to give its staging directory to the station server's user: the
// directory goes to the data directory's owner and group.
TEST_F(SystemdUnit, UpgradeRestartsTheAgentKeepsTheEditAndTakesUpTheDevice) {
  const fs::path xfer = run_ / "xfer";
  fs::create_directories(xfer);
  ASSERT_EQ(chown(xfer.c_str(), 1000, 1001), 0);
  Container c(kTree, run_ / "nspawn", {xfer});
  CONTAINER_OR_SKIP(c.ok(), c.why());
  fs::create_directories(c.Path("/etc/systemd/system/fwagent.service.d"));
  std::ofstream(c.Path("/etc/systemd/system/fwagent.service.d/owner.conf"))
      << "[Service]\nCapabilityBoundingSet=CAP_CHOWN\nSystemCallFilter=@chown\n";
  // An upgrade that takes 3,000 s (30 s here): the device is watched
  // while the agent is upgraded.
  std::string site = std::regex_replace(Site("[]"), std::regex("upgrade: 200"), "upgrade: 3000");
  StationSide side(c, run_, site, xfer);
  ASSERT_TRUE(side.ok()) << side.why();
  ASSERT_NO_FATAL_FAILURE(Install(c, side.kesaPort()));
  ASSERT_EQ(c.Run({"/usr/bin/systemctl", "start", "fwagent"}, 120s).status, 0) << Journal(c);
  const std::string before = Show(c, "MainPID")["MainPID"];
  const auto ordered = [&] {
    for (const Json& j : side.Journal())
      if (j.value("event", "") == "status" && j.value("status", -1) == 3) return true;
    return false;
  };
  // Bound: 120 s for the relay, the approval and the order.
  for (int i = 0; i < 1200 && !ordered(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(ordered()) << Read(c.Path("/var/log/fwagent/log"));

  const fs::path conf = c.Path("/etc/fwagent/fwagent.yaml");
  std::ofstream(conf, std::ios::app) << "# the site's own note\n";
  // The same build as a later version, as the next build would be.
  const fs::path unpacked = run_ / "newer";
  ASSERT_EQ(testsupport::RunProcess({"/usr/bin/dpkg-deb", "-R", deb_.string(), unpacked.string()}).status, 0);
  const std::string control = Read(unpacked / "DEBIAN" / "control");
  std::smatch version;
  ASSERT_TRUE(std::regex_search(control, version, std::regex("\nVersion: ([^\n]+)\n")));
  const std::string newer = version[1].str() + ".1";
  std::ofstream(unpacked / "DEBIAN" / "control") << std::regex_replace(control, std::regex("\nVersion: [^\n]+\n"),
                                                                         "\nVersion: " + newer + "\n");
  const auto packed = testsupport::RunProcess(
      {"/usr/bin/dpkg-deb", "--root-owner-group", "-b", unpacked.string(), c.Path("/root/fwagent-newer.deb").string()});
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  ASSERT_FALSE(fs::exists(c.Path("/usr/sbin/policy-rc.d")));
  const auto upgraded = c.Run({"/usr/bin/dpkg", "-i", "/root/fwagent-newer.deb"}, 120s);
  ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;

  EXPECT_EQ(c.Run({"/usr/bin/dpkg-query", "-W", "-f=${Version}", "fwagent"}).out, newer);
  const auto unit = Show(c, "ActiveState,MainPID");
  EXPECT_EQ(unit.at("ActiveState"), "active");
  EXPECT_NE(unit.at("MainPID"), before) << "restarted with the new build";
  EXPECT_NE(Read(conf).find("\n# the site's own note\n"), std::string::npos) << "the edited conffile is kept";
  EXPECT_FALSE(fs::exists(c.Path("/etc/fwagent/fwagent.yaml.dpkg-new")));

  ASSERT_TRUE(side.WaitDone(180s)) << side.SimOutput() << Read(c.Path("/var/log/fwagent/log"));
  int final = -1;
  for (const Json& j : side.Journal())
    if (j.value("event", "") == "status" && j.value("serial", "") == "ST-A") final = j.value("status", -1);
  EXPECT_EQ(final, 4) << "the device in flight finished under the newer agent";
  c.Run({"/usr/bin/systemctl", "stop", "fwagent"});
  struct stat dn {};
  ASSERT_EQ(stat((xfer / "dn").c_str(), &dn), 0);
  EXPECT_EQ(dn.st_uid, 1000u);
  EXPECT_EQ(dn.st_gid, 1001u);
  EXPECT_EQ(dn.st_mode & 07777, 0755u);
}

// A station server that names a data directory under /tmp: the agent
// would stage into the unit's private /tmp, which the station server
// never sees. Start-up refuses it, naming the directory, and so the start
// fails.
TEST_F(SystemdUnit, DataDirectoryUnderThePrivateTmpFailsTheStart) {
  // Under the host's /tmp, seen at the same path in the container's /tmp.
  testsupport::TempDir tmp("xfer");
  const fs::path xfer = tmp.path();
  ASSERT_EQ(xfer.string().rfind("/tmp/", 0), 0u) << xfer;
  Container c(kTree, run_ / "nspawn", {xfer});
  CONTAINER_OR_SKIP(c.ok(), c.why());
  StationSide site(c, run_, Site("[]"), xfer);
  ASSERT_TRUE(site.ok()) << site.why();
  ASSERT_NO_FATAL_FAILURE(Install(c, site.kesaPort()));
  const auto started = c.Run({"/usr/bin/systemctl", "start", "fwagent"}, 120s);
  EXPECT_NE(started.status, 0);
  EXPECT_EQ(Show(c, "Result")["Result"], "exit-code");
  const std::string said = Journal(c) + Read(c.Path("/var/log/fwagent/log"));
  EXPECT_NE(said.find(xfer.string()), std::string::npos) << said;
  EXPECT_NE(said.find("which this service sees as a private copy"), std::string::npos) << said;
  c.Run({"/usr/bin/systemctl", "stop", "fwagent"});
}

}  // namespace
