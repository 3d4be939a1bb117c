// The real fwagent against sitesim, both a hundred times faster than real
// time (or as the options say): one run of a site, the journal and database
// read back, and the checks that nothing was lost or corrupted.
#pragma once

#include "sim/protocol_check.h"
#include "sim/site.h"
#include "support/process.h"
#include "support/tcp_proxy.h"
#include "support/tempdir.h"
#include "support/testdb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// What a run changes from the plain one.
struct SiteOptions {
  // The database host that the system configuration names for the agent
  // (a proxy, to take the database away from the agent alone).
  std::string agentDbHost;
  // Called with the run's directory before anything starts (to mount a
  // small file system under "xfer" or "logs").
  std::function<void(const fs::path&)> prepare;
  // The agent reaches the station server and the hub through proxies that
  // the test can take down (kesaProxy(), hubProxy()).
  bool proxyPeers = false;
  // More lines of the agent's configuration file.
  std::string agentConf;
  // More NAME=VALUE entries of the agent's environment (its times are
  // simulated ones).
  std::vector<std::string> agentEnv;
  // How many times faster than real time both run.
  int speed = 100;
  // The hours of the version sweep (the run starts at 03:00).
  std::string sweepHours = "[0, 23]";
};

// The first line of a sanitizer's report in a program's error output
// (AddressSanitizer, LeakSanitizer, ThreadSanitizer, UBSan's "runtime
// error"); empty when there is none.
inline std::string SanitizerReport(const std::string& text) {
  std::size_t at = std::string::npos;
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                           "ERROR: ThreadSanitizer", ": runtime error: "})
    at = std::min(at, text.find(mark));
  if (at == std::string::npos) return "";
  const std::size_t begin = text.rfind('\n', at);
  const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(from, text.find('\n', at) - from);
}

// One run: sitesim with a site file, fwagent against it, until every task
// device is at 4 or 5 (or the time is up).
class SiteRun {
 public:
  SiteRun(const std::string& name, const std::string& site, const SiteOptions& options = {})
      : tmp_(name), siteText_(site) {
    const auto env = testsupport::TestDbEnv();
    const fs::path dir = tmp_.path();
    std::ofstream(dir / "site.yaml") << site;
    fs::create_directories(dir / "xfer");
    fs::create_directories(dir / "logs");
    if (options.prepare) options.prepare(dir);
    // Both start at the same fake moment, 03:00 UTC, so that the hours of
    // the version sweep's window are known. libfaketime is preloaded by
    // env, which then runs the program itself (same PID, nothing left
    // behind when it is killed).
    const std::vector<std::string> faketime{"/usr/bin/env", std::string("LD_PRELOAD=") + FAKETIME_LIBRARY,
                                            "FAKETIME=@2026-06-16 03:00:00 x" + std::to_string(options.speed)};
    std::vector<std::string> simArgs = faketime;
    for (const std::string& a :
         {std::string(SITESIM_BINARY), std::string("--site"), (dir / "site.yaml").string(), std::string("--data-dir"),
          (dir / "xfer").string(), std::string("--journal"), (dir / "journal.jsonl").string(), std::string("--ports-file"),
          (dir / "ports.yaml").string(), std::string("--exit-when-done"), std::string("--no-view"), std::string("--db-host"),
          env.params.host, std::string("--db-user"), env.params.user, std::string("--db-pass"), env.params.pass,
          std::string("--db-name"), env.params.name})
      simArgs.push_back(a);
    if (options.proxyPeers) {
      kesaProxy_ = std::make_unique<TcpProxy>("127.0.0.1", 0, "127.0.0.1", 0);
      hubProxy_ = std::make_unique<TcpProxy>("127.0.0.1", 0, "127.0.0.1", 0);
      simArgs.push_back("--agent-hub-port");
      simArgs.push_back(std::to_string(hubProxy_->port()));
    }
    if (!options.agentDbHost.empty()) {
      simArgs.push_back("--agent-db-host");
      simArgs.push_back(options.agentDbHost);
    }
    setenv("TZ", "UTC", 1);
    // libfaketime is preloaded; a sanitizer build must accept that.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
    RemoveStaleFaketimeObjects();
    sim_ = std::make_unique<testsupport::BackgroundProcess>(simArgs, dir.string(), (dir / "sim").string());
    // Bound: a minute. The simulator loads its site into the database
    // first, which on a loaded machine (dozens of tests at once) has taken
    // longer than ten seconds; an agent started without the station
    // server's port would wait in vain for the rest of the test.
    for (int i = 0; i < 1200 && !fs::exists(dir / "ports.yaml") && sim_->running(); ++i)
      std::this_thread::sleep_for(50ms);
    if (!fs::exists(dir / "ports.yaml")) ADD_FAILURE() << "sitesim did not give its ports within a minute";
    std::ifstream ports(dir / "ports.yaml");
    std::string key;
    int kesaPort = 0;
    while (ports >> key) {
      int value = 0;
      ports >> value;
      if (key == "kesa_port:") kesaPort = value;
      if (key == "hub_port:" && hubProxy_) hubProxy_->SetUpstreamPort(value);
    }
    if (kesaProxy_) {
      kesaProxy_->SetUpstreamPort(kesaPort);
      kesaPort = kesaProxy_->port();
    }
    std::ofstream(dir / "fwagent.yaml") << "kesa_port: " << kesaPort << "\nlogging:\n  path: logs\nver_query_time: " << options.sweepHours << "\n"
                                        << options.agentConf;
    agentArgs_ = faketime;
    agentArgs_.insert(agentArgs_.end(), options.agentEnv.begin(), options.agentEnv.end());
    agentArgs_.push_back(FWAGENT_BINARY);
    agentArgs_.push_back("-conf");
    agentArgs_.push_back((dir / "fwagent.yaml").string());
    StartAgent();
  }

  ~SiteRun() {
    agent_.reset();
    sim_.reset();
    RemoveStaleFaketimeObjects();  // what they leave when stopped by a signal
  }

  void StartAgent() {
    // What the journal holds so far happened before this agent's life.
    std::size_t lines = 0;
    {
      std::ifstream in(tmp_.path() / "journal.jsonl");
      for (std::string line; std::getline(in, line);) ++lines;
    }
    lives_.push_back(lines);
    agent_ = std::make_unique<testsupport::BackgroundProcess>(agentArgs_, tmp_.path().string(),
                                                              (tmp_.path() / ("agent" + std::to_string(++starts_))).string());
  }
  bool AgentRunning() { return agent_->running(); }
  // The agent's command line (under the same clock), with another
  // configuration file.
  std::vector<std::string> AgentCommand(const fs::path& conf) const {
    std::vector<std::string> args = agentArgs_;
    args.back() = conf.string();
    return args;
  }
  TcpProxy& kesaProxy() { return *kesaProxy_; }
  TcpProxy& hubProxy() { return *hubProxy_; }
  // The agent is stopped with SIGTERM, as systemd stops it, and started
  // again; how the stopped one ended.
  testsupport::ProcessResult TerminateAndRestartAgent() {
    const auto result = agent_->Signal(SIGTERM, 5s);
    RemoveStaleFaketimeObjects();
    StartAgent();
    return result;
  }
  // The agent dies at once, as in a crash, and is started again.
  void KillAndRestartAgent() {
    agent_->Kill();
    RemoveStaleFaketimeObjects();  // its own, left by the kill
    StartAgent();
  }

  // Waits until the journal holds a line with all the given members.
  bool WaitForJournal(const Json& wanted, std::chrono::seconds limit) {
    return WaitForJournalAll({wanted}, limit).empty();
  }
  // Waits until the journal holds, for each of `wanted`, a line with all
  // its members; returns those it still lacked at the time limit. The
  // journal is read on from where the last look ended.
  std::vector<Json> WaitForJournalAll(std::vector<Json> wanted, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto found = [&](const Json& j) {
      std::erase_if(wanted, [&](const Json& w) {
        for (const auto& [k, v] : w.items())
          if (!j.contains(k) || j[k] != v) return false;
        return true;
      });
    };
    for (const Json& j : seen_) found(j);
    // Bound: the time limit.
    while (!wanted.empty()) {
      std::ifstream in(tmp_.path() / "journal.jsonl");
      in.seekg(static_cast<std::streamoff>(seenBytes_));
      for (std::string line; std::getline(in, line);) {
        if (in.eof()) break;  // a line still being written: read again next time
        seenBytes_ += line.size() + 1;
        Json j = Json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        found(j);
        seen_.push_back(std::move(j));
      }
      if (wanted.empty() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(100ms);
    }
    return wanted;
  }

  // Waits for the simulator to see every device at 4 or 5; false on time-out.
  // Then the agent is stopped as systemd stops it; a failure is added when
  // it had ended on its own, did not exit 0 on SIGTERM, or when any of its
  // lives (killed ones included) or the simulator wrote a sanitizer report.
  bool Finish(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (sim_->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    const bool done = !sim_->running();
    simResult_ = sim_->Stop();
    const bool agentLived = agent_->running();
    // A stop takes the agent well under a second of its own; a loaded
    // sanitizer build gets ten.
    agentResult_ = agent_->Signal(SIGTERM, 10s);
    if (!agentLived) {
      ADD_FAILURE() << "the agent ended on its own (exit status " << agentResult_.status << "):\n" << agentResult_.err;
    } else {
      EXPECT_EQ(agentResult_.status, 0) << "the agent did not stop cleanly on SIGTERM:\n" << agentResult_.err;
    }
    std::vector<fs::path> outputs{tmp_.path() / "sim.err"};
    for (int life = 1; life <= starts_; ++life) outputs.push_back(tmp_.path() / ("agent" + std::to_string(life) + ".err"));
    for (const fs::path& output : outputs) {
      std::ifstream in(output);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string report = SanitizerReport(text);
      if (!report.empty()) ADD_FAILURE() << output.filename().string() << " holds a sanitizer report: " << report << "\n" << text;
    }
    // Devices in flight: the fallback for flights all set aside with none
    // to wake them is never meant to be needed.
    EXPECT_EQ(AgentLog().find("is set aside with none to end the wait"), std::string::npos)
        << "every flight was set aside with none to wake them";
    std::ifstream in(tmp_.path() / "journal.jsonl");
    for (std::string line; std::getline(in, line);) journal_.push_back(Json::parse(line));
    // Every run keeps to the protocol, whatever it plays.
    for (const auto& v : sim::CheckProtocol(sim::LoadSite(siteText_), journal_, lives_)) {
      ADD_FAILURE() << "protocol broken at " << v.at << " s: " << v.what;
    }
    return done && simResult_.status == 0;
  }

  const std::vector<Json>& journal() const { return journal_; }
  fs::path dir() const { return tmp_.path(); }
  // The items the agent logged into logs/log (and its rotated files).
  std::size_t LogItems() const {
    std::size_t n = 0;
    std::ifstream in(tmp_.path() / "logs" / "log");
    for (std::string line; std::getline(in, line);) n += line.rfind("- ", 0) == 0;
    return n;
  }
  std::string AgentLog() const {
    std::ifstream in(tmp_.path() / "logs" / "log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string Explain() const { return "sitesim:\n" + simResult_.out + simResult_.err + "\nfwagent:\n" + agentResult_.err; }

  // The final status of a device on the hub.
  int Status(const std::string& serial) const {
    int status = -1;
    for (const auto& j : journal_)
      if (j.value("event", "") == "status" && j.value("serial", "") == serial) status = j["status"].get<int>();
    return status;
  }

  // Hop orders "from->to" that the station server accepted, for a receiver set.
  std::vector<std::string> Hops(const std::set<std::string>& receivers) const {
    std::vector<std::string> out;
    for (const auto& j : journal_) {
      if (j.value("path", "") != "/api/telop/file" || j.value("method", "") != "POST") continue;
      if (j.value("reply", "").find("\"code\":200") == std::string::npos) continue;
      const std::string to = j["form"]["teskid"].get<std::string>();
      if (receivers.contains(to)) out.push_back(j["form"]["from"].get<std::string>() + "->" + to);
    }
    return out;
  }

  std::size_t Count(const std::string& path, const std::string& fault = "") const {
    std::size_t n = 0;
    for (const auto& j : journal_)
      if (j.value("path", "").rfind(path, 0) == 0 && j.value("fault", "") == fault) ++n;
    return n;
  }

 private:
  testsupport::TempDir tmp_;
  std::string siteText_;
  std::vector<Json> seen_;      // the journal's lines that WaitForJournal has read
  std::size_t seenBytes_ = 0;   // and their length
  std::vector<std::size_t> lives_;  // journal positions where an agent started
  std::vector<std::string> agentArgs_;
  int starts_ = 0;
  std::unique_ptr<TcpProxy> kesaProxy_, hubProxy_;
  std::unique_ptr<testsupport::BackgroundProcess> sim_, agent_;
  testsupport::ProcessResult simResult_, agentResult_;
  std::vector<Json> journal_;
};

inline std::string Id(std::uint32_t n) { return std::to_string(testsupport::TeskidBase() + n); }

// A tree three levels deep with a camera under the leaf, and a camera out
// of contact.
inline std::string Site(const std::string& faults) {
  return "ident: e2e\nnetwork: net-e2e\ntiming: {hop: 150, upgrade: 200, approve: 120, heartbeat: 600}\n"
         "devices:\n"
         "  - {serial: ST-A, teskid: " + Id(1) + ", type: station, parent: 0, versions: {rom: V1.0, app: '1.0', ptt: P1, rdt: R1}}\n"
         "  - {serial: ST-B, teskid: " + Id(2) + ", type: station, parent: " + Id(1) + ", versions: {rom: V1.0, app: '1.0', ptt: P1, rdt: R1}}\n"
         "  - {serial: ST-C, teskid: " + Id(3) + ", type: station, parent: " + Id(2) + ", versions: {rom: V1.0, app: '1.0', ptt: P1, rdt: R1}}\n"
         "  - {serial: CAM, teskid: " + Id(4) + ", type: camera, parent: " + Id(3) + ", versions: {ruod: '12', vuod: '3.0'}}\n"
         "  - {serial: CAM-OLD, teskid: " + Id(5) + ", type: camera, parent: " + Id(1) + ", versions: {vuod: '3.0'}, faults: [out_of_contact]}\n"
         "tasks:\n"
         "  - {pub_id: 1, prod: tesk.rom.s, package: rom_V2.0, devices: [ST-C]}\n"
         "  - {pub_id: 2, prod: cam.vuod.c, package: vuod_3.1, devices: [CAM, CAM-OLD]}\n"
         "faults: " + faults + "\n";
}

inline std::string Props(std::uint32_t n) {
  auto db = testsupport::OpenTestDb();
  std::string props;
  *db << "SELECT props FROM device WHERE teskid=:i", soci::use(testsupport::TeskidBase() + n), soci::into(props);
  return props;
}

inline void Cleanup() {
  auto db = testsupport::OpenTestDb();
  const std::uint32_t base = testsupport::TeskidBase();
  *db << "DELETE FROM device WHERE teskid BETWEEN :a AND :b", soci::use(base), soci::use(base + 1023);
}

// The checks after a run that nothing was lost or corrupted:
// - every file under a final staging name holds the whole package it
//   started to hold (a cut download may leave only a ".tmp" body);
// - every device row of the site is still a readable map of texts;
// - the hub never got a system token whose row was not committed (it
//   answers "token refused" to such a token) outside a fault it was told
//   to play;
// - every device the hub holds at 4 was upgraded to the task's version on
//   the site (or ran it from the start), and no report went backwards
//   from 4.
// A device of a task: its serial, its teskid and the version of the task.
struct Target {
  std::string serial, teskid, version;
};

// The bytes sitesim serves as the package of that file name.
inline std::string PackageBytes(const std::string& name) {
  std::string whole;
  while (whole.size() < 64 * 1024) whole += "firmware package " + name + "\n";
  return whole;
}

// Rows planted unreadable on purpose (by their teskid) are left out of the
// row check.
inline void ExpectNothingLost(const SiteRun& run, const std::vector<Target>& targets,
                              const std::set<std::string>& plantedUnreadable = {}) {
  for (const auto& entry : fs::recursive_directory_iterator(run.dir() / "xfer")) {
    if (!entry.is_regular_file() || entry.path().extension() == ".tmp") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string head = "firmware package ";
    if (body.rfind(head, 0) != 0) continue;
    const std::string name = body.substr(head.size(), body.find('\n') - head.size());
    const std::string whole = PackageBytes(name);
    EXPECT_EQ(body.size(), whole.size()) << entry.path() << " is not the whole of " << name;
    EXPECT_TRUE(body == whole) << entry.path();
  }

  auto db = OpenTestDb();
  const std::uint32_t base = TeskidBase();
  soci::rowset<soci::row> rows = (db->prepare << "SELECT CAST(teskid AS CHAR), props FROM device WHERE teskid BETWEEN :a AND :b",
                                  soci::use(base), soci::use(base + 1023));
  int readable = 0;
  for (const auto& row : rows) {
    if (plantedUnreadable.contains(row.get<std::string>(0))) continue;
    const std::string props = row.get<std::string>(1);
    const Json j = Json::parse(props, nullptr, false);
    EXPECT_TRUE(j.is_object()) << props;
    if (!j.is_object()) continue;
    for (const auto& [key, value] : j.items()) EXPECT_TRUE(value.is_string()) << key << " in " << props;
    ++readable;
  }
  EXPECT_GT(readable, 0);

  std::map<std::string, int> last;
  for (const auto& j : run.journal()) {
    if (j.value("path", "").rfind("/api/access/", 0) == 0 && !j.contains("fault")) {
      EXPECT_EQ(j.value("reply", "").find("token refused"), std::string::npos) << j.dump();
    }
    if (j.value("event", "") != "status") continue;
    const std::string serial = j["serial"].get<std::string>();
    const int status = j["status"].get<int>();
    if (last.contains(serial)) {
      EXPECT_FALSE(last[serial] == 4 && status != 4) << serial << " went back from 4";
    }
    last[serial] = status;
  }
  for (const Target& t : targets) {
    if (!last.contains(t.serial) || last[t.serial] != 4) continue;
    bool upgraded = false;
    for (const auto& j : run.journal())
      upgraded = upgraded || (j.value("event", "") == "upgraded" && j.value("version", "") == t.version &&
                              std::to_string(j.value("teskid", 0u)) == t.teskid);
    EXPECT_TRUE(upgraded) << t.serial << " reported 4 without running " << t.version;
  }
}

}  // namespace testsupport
