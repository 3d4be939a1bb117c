// Relay of a staged package down the tree of stations to one device.
//
// The target's chain of parents is read from the database; the lowest
// device on the chain that already holds the package is found, and hops
// are ordered from there downward, each followed by presence checks every
// 300 seconds until the receiver holds the file. Address 0 is the station
// server, where the package always lies.
//
// Runs on the task loop; every wait goes through the context's clock. No
// wait is endless: the repeated chain check and each hop's wait give up
// after 72 hours. sendFile raises (qlog::Failure); StatFile and SendFile
// return their error; checkFiles answers false on any failure (logged).
#pragma once

#include "common/error.h"
#include "view/context.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace agent {

using ParentMap = std::map<std::uint32_t, std::uint32_t>;
// Orders one hop (from, to, send name) and waits until `to` holds the file.
using HopFn = std::function<void(std::uint32_t from, std::uint32_t to, const std::string& fn)>;

// How long a device may take to receive a file before the relay gives up.
inline constexpr std::chrono::hours kRelayLimit{72};

// The presence query: whether the device holds the file.
std::pair<bool, common::Error> StatFile(const Context& ctx, std::uint32_t teskid, const std::string& file);
// The hop order: `to` fetches the file from `from`.
common::Error SendFile(const Context& ctx, std::uint32_t from, std::uint32_t to, const std::string& file);

// The hop operation with its presence checks.
void hop(const Context& ctx, std::uint32_t from, std::uint32_t to, const std::string& fn);

// The target's chain of parents up to the root (whose parent is 0).
// Raises for a record without a parent and for a chain that loops.
ParentMap BuildParentMap(const Context& ctx, std::uint32_t target);

bool checkFiles(const Context& ctx, const std::string& fn, std::uint32_t node, const ParentMap& parents,
                const HopFn& hopFn);

void sendFile(const Context& ctx, std::uint32_t target, const std::string& fn);

}  // namespace agent
