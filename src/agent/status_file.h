// The status view for the people on site: status.json in the log
// directory, replaced whole after each change of a task or a device (at
// most once a second) and every 30 seconds, and `fwagent -conf FILE
// -status`, which prints it as a table.
//
// status.json holds the agent's pid and start, what the task loop does
// now, the last successful contact with the hub, the last error, and per
// task and device the hub's status and the agent's phase with its details
// (bytes so far, the hop and the station that holds the file and since
// when, the reason of a failure). Times are UTC, ISO 8601.
//
// The functions are thread-safe (pure). ShowStatus never throws.
#pragma once

#include "view/rollout.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>

namespace agent {

inline constexpr const char* kStatusFileName = "status.json";

// The file's text.
std::string StatusJson(const RolloutView& view, long pid, common::Clock::time_point started,
                       common::Clock::time_point now);

// The same text appended to `out`: the writer's buffer, whose room a large
// task's file reuses from one write to the next.
void AppendStatusJson(std::string& out, const RolloutView& view, long pid, common::Clock::time_point started,
                      common::Clock::time_point now);

// The table that -status prints: a head (the agent, what it does, the
// hub's last contact, the last error), then one line per device.
std::string StatusTable(const nlohmann::json& status, common::Clock::time_point now);

// -status: reads the configuration for the log directory and prints the
// table of its status.json. 0 while an agent holds the log directory's
// lock: the table when that agent wrote the file, else that it is
// starting; 1 (with what it knows) when no agent runs or the
// configuration cannot be read.
int ShowStatus(const std::string& confPath, std::ostream& out, std::ostream& err);

}  // namespace agent
