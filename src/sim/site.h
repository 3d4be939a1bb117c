// The site file of the simulator: devices, tasks, timing and faults.
//
// Thread-safe to read once loaded. Load raises (qlog::Failure) with the
// reason a site file cannot be used.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sim {

struct DeviceSpec {
  std::string serial;
  std::uint32_t teskid = 0;
  std::string type;  // station, camera, talkie
  std::uint32_t parent = 0;
  std::map<std::string, std::string> versions;  // rom/app/ptt/rdt or ruod/vuod
  // never_receives, never_upgrades, not_installed, out_of_contact,
  // unreadable_record (its parent a number, not a text)
  std::set<std::string> faults;
};

struct TaskSpec {
  std::int64_t pubID = 0;
  std::string prod;
  std::string package;  // the package file name, "<module>_<version>"
  std::vector<std::string> devices;  // serials
};

struct EndpointFault {
  std::string path;   // a path prefix, of either peer
  // refuse, http500, malformed, slow; deep (a reply of 200,000 "["); stall
  // (half the package, then nothing); trickle (16 bytes of the package,
  // then 16 every two minutes); cut (half the package, then the
  // connection ends); whole (the package whole, whatever range is asked)
  std::string fault;
  std::string pubID;  // when set, only requests whose form names this pub_id
  int times = 0;      // played at most this often (0: without limit)
  double seconds = 90;  // slow: how long the answer takes
  double from = 0;    // seconds after the start, simulated time
  double until = 1e18;
};

struct Timing {
  double hop = 400;        // a hop's file appears on the receiver after this
  double upgrade = 500;    // an ordered upgrade completes after this
  double approve = 300;    // the operator approves a device reported 1 after this
  double heartbeat = 600;  // device records are refreshed this often
};

// What the radio tree imposes beyond the fixed times above. Whatever is
// set here, a station is off the air while it upgrades (a hop through it
// fails and is never confirmed), and a second order of a hop in flight
// starts the transfer over; each is written to the journal as a failure.
struct Radio {
  // A station's airtime in bytes per second (the station server's link to
  // the roots too), shared by the transfers it takes part in and by a
  // camera under it that upgrades; a hop then takes as long as its package
  // needs. 0: every hop takes timing.hop.
  double linkRate = 0;
  // The station server honours only the latest token it handed out.
  bool latestTokenOnly = false;
  // The most requests the station server takes at once (0: no cap); more
  // are answered 503.
  int maxRequests = 0;
};

struct Site {
  std::string ident = "sim-site";
  std::string network = "net-sim";
  Timing timing;
  Radio radio;
  std::vector<DeviceSpec> devices;
  std::vector<TaskSpec> tasks;
  std::vector<EndpointFault> endpoints;
};

Site LoadSite(const std::string& yamlText);

}  // namespace sim
