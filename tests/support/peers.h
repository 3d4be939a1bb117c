// Doubles of the two peers for tests: HTTP servers on loopback ports that
// answer what a test scripts and record every request they receive.
//
// PeerDouble is the bare server. KesaDouble and OrlinDouble speak the
// station server's and the hub's contracts with answers a test can change:
// login and access codes are handed out, and the other calls answer from
// state the test sets.
#pragma once

#include "common/clock.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct PeerRequest {
  std::string method;
  std::string path;
  std::string target;  // as requested: path and query
  std::string query;   // raw, without "?"
  std::string body;   // raw
  std::string contentType;
  std::map<std::string, std::string> form;  // query and body, decoded
  common::Clock::time_point at;             // on the double's clock
  int clientPort = 0;                        // tells the client's connections apart
};

struct PeerReply {
  PeerReply(int s = 200, std::string b = "", std::map<std::string, std::string> h = {})
      : status(s), body(std::move(b)), headers(std::move(h)) {}
  int status;
  std::string body;
  std::map<std::string, std::string> headers;
};

// {"code":code,"data":data,"mesg":mesg}; data is raw JSON, left out when empty.
std::string Envelope(int code, const std::string& data, const std::string& mesg = "");
// A 200 reply with a code 200 envelope around data.
PeerReply Ok(const std::string& data);

// Decodes application/x-www-form-urlencoded text.
std::map<std::string, std::string> DecodeForm(const std::string& text);

class PeerDouble {
 public:
  using Handler = std::function<PeerReply(const PeerRequest&)>;

  // Request times are read from clock (the real clock when null).
  explicit PeerDouble(const common::Clock* clock = nullptr);
  virtual ~PeerDouble();
  PeerDouble(const PeerDouble&) = delete;
  PeerDouble& operator=(const PeerDouble&) = delete;

  int port() const { return port_; }
  // By default the double closes each connection after its one request, so
  // that it stops at once at the end of a test; this lets connections be
  // kept alive, as real servers do. Call before the first request.
  void KeepConnections();
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The handler for method and path; a path ending in "*" is a prefix.
  // Later scripts replace earlier ones for the same method and path.
  void On(const std::string& method, const std::string& path, Handler handler);
  // What answers method and path now (the double's own handler unless a
  // test replaced it), for a test that wraps it; null when nothing does.
  Handler Scripted(const std::string& method, const std::string& path) const;

  std::vector<PeerRequest> Requests() const;
  std::vector<PeerRequest> Requests(const std::string& path) const;
  void ClearRequests();

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);
  // The handler for method and path; mu_ is held.
  Handler Find(const std::string& method, const std::string& path) const;

  const common::Clock* clock_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<PeerRequest> requests_;
};

// The station server's HTTP API: login gives "kesa-login-N"; file presence
// and hop orders answer from a model of the files on each device.
class KesaDouble : public PeerDouble {
 public:
  explicit KesaDouble(const common::Clock* clock = nullptr);
  // The tokens handed out so far.
  std::vector<std::string> Tokens() const;

  // The device holds the file (as queried: "downward/ready/" + send name).
  void Holds(std::uint32_t teskid, const std::string& file);
  // A hop's file shows on the receiver from its n-th presence query after
  // the order on (default 1); 0 means never.
  void ArriveAfter(int n);
  // The Exist text the device reports instead of "y" / "".
  void ExistText(std::uint32_t teskid, const std::string& text);
  // The next n hop orders to the device are refused (code 500, "busy").
  void FailHops(std::uint32_t teskid, int n);
  // The next n presence queries of the device fail (code 504).
  void FailQueries(std::uint32_t teskid, int n);
  // The data get_prop answers for the device and the asked props ("rom
  // ver", "apps info", ...); {"props":{}} when not set.
  void Prop(std::uint32_t teskid, const std::string& props, const std::string& data);
  // Upgrade orders are accepted; this runs for each (after it is recorded).
  void OnUpgrade(std::function<void(const PeerRequest&)> f);

 private:
  mutable std::mutex tokMu_;
  std::vector<std::string> tokens_;
  mutable std::mutex fileMu_;
  std::map<std::uint32_t, std::map<std::string, int>> files_;  // file -> queries still to wait
  std::map<std::uint32_t, std::string> existText_;
  std::map<std::uint32_t, int> failHops_;
  std::map<std::uint32_t, int> failQueries_;
  std::map<std::pair<std::uint32_t, std::string>, std::string> props_;
  std::function<void(const PeerRequest&)> onUpgrade_;
  int arriveAfter_ = 1;
};

// The hub: the access step gives "access-N" for /api/access/<ident>; the
// task list, task details, device lookups and status reports answer from
// state the test sets.
class OrlinDouble : public PeerDouble {
 public:
  explicit OrlinDouble(const std::string& ident, const common::Clock* clock = nullptr);
  std::vector<std::string> AccessCodes() const;
  // The token texts presented at the access step.
  std::vector<std::string> PresentedTokens() const;

  // The task list's data (raw JSON; "[]" at first).
  void Tasks(const std::string& data);
  // A task detail's data by pub_id (raw JSON; "[]" when not set).
  void Detail(std::int64_t pubID, const std::string& data);
  // A device the lookup finds by serial.
  void Device(const std::string& serial, std::uint32_t teskid, const std::string& type, const std::string& bom = "");

  struct Report {
    std::string network;
    std::int64_t device;
    int status;
    friend bool operator==(const Report&, const Report&) = default;
    // A report shows as "network device status" in failures.
    friend void PrintTo(const Report& r, std::ostream* os) { *os << r.network << ' ' << r.device << ' ' << r.status; }
  };
  std::vector<Report> Reports() const;

 private:
  mutable std::mutex accMu_;
  std::vector<std::string> codes_;
  std::vector<std::string> presented_;
  std::string tasks_ = "[]";
  std::map<std::int64_t, std::string> details_;
  std::map<std::string, std::string> devices_;  // serial -> lookup entry
  std::vector<Report> reports_;
};

// A loopback TCP server that hands every connection to a function of the
// test's own (on a thread of its own), for replies no HTTP library writes.
class RawTcpServer {
 public:
  explicit RawTcpServer(std::function<void(int fd)> serve);
  ~RawTcpServer();
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::function<void(int)> serve_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TCP port that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  int port() const { return port_; }
  // When a connection first came (it is never accepted), waiting up to
  // `limit` for one; none when none came.
  std::optional<std::chrono::steady_clock::time_point> WaitForConnection(std::chrono::milliseconds limit);
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
