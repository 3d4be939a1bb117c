// The station version sweep: within the configured window of local hours,
// once a minute, the station versions still missing from device records
// are asked of the stations and written in. Failed queries are carried to
// the next pass, which asks them first and then the fresh list.
//
// Runs on a thread of its own beside the task loop; its items go to the
// log file "query_version". Nothing here raises: failures are logged.
#pragma once

#include "view/context.h"

#include <cstdint>
#include <string>
#include <vector>

namespace agent {

struct queryTask {
  std::uint32_t TeskID = 0;
  std::string Mode;
  friend bool operator==(const queryTask&, const queryTask&) = default;
};

class VersionSweep {
 public:
  explicit VersionSweep(const Context& ctx);

  // The pending queries: every empty version of every station, newest
  // record first. A record that cannot be read is logged and skipped; a
  // failure of the database is logged and gives an empty list.
  std::vector<queryTask> getTasks() const;
  // One query: asks the station and stores the version; false on failure.
  bool Run(const queryTask& q) const;

  // Whether the local hour of now lies in the window.
  bool InWindow() const;
  // One pass, when in the window: the carried queries, then those of a
  // new list that are not among them.
  void Pass();
  // Sleeps a minute, then a pass; for ever.
  [[noreturn]] void Loop();

  const std::vector<queryTask>& carried() const { return carried_; }

 private:
  const Context& ctx_;
  qlog::Logger log_;
  qlog::Logger debug_;
  std::vector<queryTask> carried_;
};

// Starts the sweep on its own thread and returns at once.
void startStationVersionQuery(const Context& ctx);

}  // namespace agent
