// sitesim: a simulated field site for fwagent, for the demo and the
// end-to-end tests.
//
//   sitesim --site FILE --data-dir DIR --journal FILE --ports-file FILE
//           [--db-host H] [--db-port N] [--db-user U] [--db-pass P]
//           [--db-name N] [--agent-db-host H] [--agent-hub-port P] [--socket NAME] [--exit-when-done] [--no-view]
//   sitesim --site FILE --check JOURNAL
//           the protocol checker over a run's journal: prints what the
//           agent broke, one line each, and exits 1 if anything
#include "qlog/failure.h"
#include "sim/protocol_check.h"
#include "sim/simulator.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

// Set by the signal handler and polled by the wait loop in main, so a stop request still reaches
// the summary instead of ending the process at once.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
  sim::SimOptions opts;
  std::string siteFile, portsFile, checkJournal;
  bool exitWhenDone = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i by reference, so the loop does not read the value again as an option of its own. An
    // option standing last ends the process with status 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "sitesim: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--site") siteFile = next();
    else if (a == "--data-dir") opts.dataDir = next();
    else if (a == "--journal") opts.journalPath = next();
    else if (a == "--ports-file") portsFile = next();
    else if (a == "--db-host") opts.dbHost = next();
    else if (a == "--agent-db-host") opts.agentDbHost = next();
    else if (a == "--agent-hub-port") opts.agentHubPort = std::stoi(next());
    else if (a == "--db-port") opts.dbPort = std::stoi(next());
    else if (a == "--db-user") opts.dbUser = next();
    else if (a == "--db-pass") opts.dbPass = next();
    else if (a == "--db-name") opts.dbName = next();
    else if (a == "--socket") opts.socketName = next();
    else if (a == "--exit-when-done") exitWhenDone = true;
    else if (a == "--no-view") opts.view = false;
    else if (a == "--check") checkJournal = next();
    else {
      std::cerr << "sitesim: unknown argument " << a << "\n";
      return 2;
    }
  }
  // The check returns before the simulator's own options are looked at, so it needs no --data-dir.
  // With --check but no --site, control falls through to the usage message.
  if (!siteFile.empty() && !checkJournal.empty()) {
    common::Error err;
    std::size_t broken = 0;
    qlog::Catch(&err, [&] {
      std::ifstream in(siteFile), journal(checkJournal);
      qlog::Assert(in && journal, "sitesim: cannot read %s or %s", siteFile, checkJournal);
      std::stringstream text;
      text << in.rdbuf();
      std::vector<nlohmann::json> lines;
      for (std::string line; std::getline(journal, line);) {
        // With exceptions turned off, bad text gives a discarded value, which the next line turns
        // into a failure that names the journal. An empty line counts as bad too.
        auto j = nlohmann::json::parse(line, nullptr, false);
        qlog::Assert(!j.is_discarded(), "sitesim: %s holds a line that is not JSON", checkJournal);
        lines.push_back(std::move(j));
      }
      // No lives are passed, so the whole journal is judged as one life of the agent.
      for (const auto& v : sim::CheckProtocol(sim::LoadSite(text.str()), lines)) {
        std::cout << v.at << " " << v.what << "\n";
        ++broken;
      }
    });
    // Status 2 keeps a check that could not be made apart from status 1, a check that found broken
    // rules.
    if (err) return 2;
    return broken == 0 ? 0 : 1;
  }
  if (siteFile.empty() || opts.dataDir.empty()) {
    std::cerr << "usage: sitesim --site FILE --data-dir DIR [--journal FILE] [--ports-file FILE] [--db-...]\n";
    return 2;
  }

  common::Error err;
  int status = 0;
  qlog::Catch(&err, [&] {
    std::ifstream in(siteFile);
    qlog::Assert(static_cast<bool>(in), "sitesim: cannot read %s", siteFile);
    std::stringstream text;
    text << in.rdbuf();
    sim::Simulator simulator(sim::LoadSite(text.str()), opts);
    simulator.Start();
    if (!portsFile.empty()) {
      // The temporary stream is closed at the end of this statement, so the text is complete
      // before the rename. A reader waiting for the final name does not meet a half-written file.
      std::ofstream(portsFile + ".tmp") << "kesa_port: " << simulator.KesaPort() << "\nhub_port: " << simulator.HubPort()
                                        << "\npackage_port: " << simulator.PackagePort() << "\n";
      std::filesystem::rename(portsFile + ".tmp", portsFile);
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // Without --exit-when-done the site keeps serving after its work is done, until a signal
    // comes.
    while (!g_stop) {
      if (exitWhenDone && simulator.Done()) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::cout << "\n";
    simulator.Summary(std::cout);
    // Status 3 tells a run stopped before the site was done from one that failed (1).
    status = simulator.Done() ? 0 : 3;
  });
  if (err) return 1;
  return status;
}
