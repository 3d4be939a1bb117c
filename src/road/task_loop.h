// The task loop: once a minute, the hub's firmware tasks for this site,
// each evaluated device by device and its work handed to the task item
// progression in the order status 3, 0, 2.
//
// Runs on the main thread for ever; every wait goes through the context's
// clock. getTaskList raises (qlog::Failure); getTaskDetail and RunTask
// return their error (logged at their capture points).
#pragma once

#include "common/error.h"
#include "peers/json_fold.h"
#include "view/context.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace agent {

struct task {
  std::string Type;
  std::string Network;
  std::int64_t PubID = 0;
};

struct updDevice {
  std::int64_t ID = 0;
  std::string Serial;
  std::int64_t Status = 0;
};

struct taskDetail {
  std::vector<updDevice> UpdDevices;
  std::string Download;
  std::string Network;
  std::string Prod;
};

// The data of the hub's task list and task detail replies (the detail's as
// the well-formed JSON text of the reply's data); raise (qlog::Failure) on a
// member of the wrong type.
std::vector<task> DecodeTaskList(const Json& data);
std::vector<taskDetail> DecodeTaskDetails(const std::string& data);

std::vector<task> getTaskList(const Context& ctx);
std::pair<taskDetail, common::Error> getTaskDetail(const Context& ctx, const std::string& network, std::int64_t pubID);
common::Error RunTask(const Context& ctx, const std::string& type, const std::string& network, std::int64_t pubID);

// One cycle: the task list and every task, a failing task retried after
// waits that double from a second up to a minute, until it succeeds or has
// failed for 10 minutes in a row. Never raises.
void RunCycle(const Context& ctx);

// Runs the cycles, 60 seconds apart, for ever.
[[noreturn]] void StartProcess(const Context& ctx);

}  // namespace agent
