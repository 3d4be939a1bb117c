// The protocol checker: reads a sitesim journal and lists every place
// where the agent broke the road a device must take or a rule that keeps
// the radio tree and the peers safe. It holds for the one-at-a-time road
// and for devices in flight alike:
// - a station-server call comes at least 10 s after its login (logins and
//   calls paired in order), and never with a token already used;
// - a hop's receiver is not asked for the file within 300 s of the order;
// - a station's version is read no sooner than 120 s after its upgrade
//   order, then at least 120 s after the last read that answered (60 s
//   after one that failed), and its watch ends (4 or 5) within 72 hours
//   (a watch's read follows a lookup of the device on the hub; the version
//   sweep's reads, which do not, keep a pace of their own);
// - reports keep their order: no 1 once the device was approved or
//   reported 3, 4 or 5; no 3 before the approval or after a 4;
// - never two orders of the same hop (receiver and file) in flight, a
//   station in one hop at a time, no hop from or to a station whose
//   upgrade is ordered and not yet reported final, and no upgrade order
//   for a station that a hop goes through;
// - no limit that the site models is broken (its "failure" lines).
// A hop is in flight from its accepted order until its file arrives (or
// 72 hours, when the agent gives up); an upgrade from its accepted order
// until the device's final report. The agent persists none of this: what
// an agent knew ends with it, so each of its lives is checked on its own
// (`lives`: the journal positions where a new agent started).
//
// Pure: no I/O; thread-compatible.
#pragma once

#include "sim/site.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace sim {

// One broken rule: the journal's time and what happened.
struct Violation {
  double at = 0;
  std::string what;
};

std::vector<Violation> CheckProtocol(const Site& site, const std::vector<nlohmann::json>& journal,
                                     const std::vector<std::size_t>& lives = {});

}  // namespace sim
