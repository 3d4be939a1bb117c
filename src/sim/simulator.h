// The simulated site: the station server (HTTP API, system configuration
// socket, its side of the shared database), a tree of stations, cameras
// and talkies, the hub with its tasks and an approving operator, and a
// package server. Every request and status report is written to a journal
// of JSON lines.
//
// All times are the process's own clock (run it under the same faketime
// as the agent). Thread-safe: the HTTP handlers and the ticker share one
// lock. Start throws std::runtime_error when a server cannot be started;
// database failures are raised (qlog::Failure).
#pragma once

#include "dbhelpers/db.h"
#include "sim/http_server.h"
#include "sim/site.h"
#include "sim/unix_http.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct SimOptions {
  std::string dataDir;      // the DataXfer handed to the agent
  std::string journalPath;  // JSON lines
  std::string socketName = "kesa:admin";
  std::string dbHost = "127.0.0.1";
  std::string agentDbHost;  // the host the system configuration names; dbHost when empty
  int agentHubPort = 0;     // the hub port it names; the hub's own when 0
  int dbPort = 3306;
  std::string dbUser = "kesa";
  std::string dbPass;
  std::string dbName = "kesa";
  bool view = true;  // the live view on standard output
};

class Simulator {
 public:
  Simulator(Site site, SimOptions opts);
  ~Simulator();

  // Creates the tables and rows, starts the servers and the ticker.
  void Start();
  int KesaPort() const { return kesaPort_; }
  int HubPort() const { return hubPort_; }
  int PackagePort() const { return packagePort_; }

  // Whether every device of every task has status 4 or 5 on the hub.
  bool Done() const;
  // The final table: device, task, status, versions.
  void Summary(std::ostream& out) const;

 private:
  struct Device {
    DeviceSpec spec;
    std::map<std::string, std::string> versions;
    std::set<std::string> files;  // send names held
    std::string step = "idle";
  };
  // A hop's file on its way from one device (0: the station server) to
  // another.
  struct Transfer {
    std::uint32_t from = 0, to = 0;
    std::string file;
    double due = 0;   // fixed hop times: when it arrives
    double left = 0;  // airtime: the bytes still to send
  };
  struct Pending {
    double at;
    std::uint32_t teskid;
    std::string what;   // "file", "upgrade", "approve"
    std::string a, b;   // send name / module+version / task key
  };

  double Now() const;  // seconds since the start
  std::int64_t NowMs() const;
  void Journal(const std::string& line);
  const EndpointFault* FaultFor(const std::string& path, const std::map<std::string, std::string>& form);
  bool Faulted(const std::string& peer, const Request& req, const std::map<std::string, std::string>& form,
               Response& res);
  void Serve(const std::string& peer, const Request& req, Response& res);
  void Reply(Response& res, int code, const std::string& data, const std::string& mesg = "");

  void Kesa(const Request& req, const std::map<std::string, std::string>& form, Response& res);
  void Hub(const Request& req, const std::map<std::string, std::string>& form, Response& res);
  void Package(const Request& req, Response& res, bool ranges);
  static void RangeAsked(const Request& req, nlohmann::ordered_json& line);

  Device* ByTeskid(std::uint32_t id);
  Device* BySerial(const std::string& serial);
  const TaskSpec* TaskBySendName(const std::string& sendFn) const;
  bool Staged(const std::string& sendFn) const;
  void WriteDevice(const Device& d);
  void Tick();
  // A limit of the radio tree or the station server that the agent broke.
  void Failure(const std::string& rule, const std::string& what);
  std::string Name(std::uint32_t teskid);
  // Moves every transfer on by the airtime since the last call; arrived
  // files are delivered.
  void Airtime(double now);
  void View();

  Site site_;
  SimOptions opts_;
  std::shared_ptr<dbhelpers::DB> db_;
  mutable std::mutex mu_;
  std::map<std::uint32_t, Device> devices_;
  std::map<std::pair<std::int64_t, std::string>, int> status_;  // (pub_id, serial) -> hub status
  std::vector<Pending> pending_;
  std::vector<Transfer> transfers_;
  std::set<std::uint32_t> upgrading_;  // ordered and not yet upgraded
  double lastAirtime_ = 0;
  std::string latestToken_;
  std::atomic<int> kesaRequests_{0};  // being served now
  std::set<std::string> logins_, codes_;
  long long systemTokens_ = -1;
  int issued_ = 0;
  std::chrono::system_clock::time_point start_;
  double lastBeat_ = -1e18;
  std::string lastView_;

  std::mutex faultMu_;
  std::map<const EndpointFault*, int> faultUses_;  // for faults played a limited number of times

  std::unique_ptr<HttpServer> kesa_, hub_, packages_;
  std::unique_ptr<AbstractHttpServer> syscfg_;
  int kesaPort_ = 0, hubPort_ = 0, packagePort_ = 0;
  std::FILE* journal_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

// The send name of a package file name: the first 12 hex digits of its MD5.
std::string SendName(const std::string& packageFn);
// The bytes of the package of that file name.
std::string PackageBody(const std::string& packageFn);

}  // namespace sim
