// The read-only context that start-up builds and hands to every part of
// the agent: configuration, base URLs, database handle, logger and
// debugger, clock and the request-trace switch.
//
// Thread-safe to read once start-up has filled it; never written after.
#pragma once

#include "common/clock.h"
#include "dbhelpers/db.h"
#include "qlog/logger.h"
#include "view/metrics.h"
#include "view/rollout.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace agent {

class Flights;

// The hub endpoint.
struct OrlinCfg {
  std::string Host;
  std::int64_t Port = 0;
  std::string Ident;
  std::string Proto;
};

// The system configuration handed out by the station server.
struct KesaCfg {
  OrlinCfg ORLIN;
  std::string DBHost;
  std::string DBPass;  // never logged
  std::string DataXfer;
};

struct LoggingCfg {
  bool Debug = false;
  std::string Path;
  std::int64_t Split = 0;
  std::int64_t Keep = 0;
};

// Many devices of a site worked at once (devices 0: one at a time, the
// serial road). Relays and station-server call sequences in flight are
// bounded apart.
struct ParallelCfg {
  std::int64_t Devices = 0;       // 0, or 2 to 64
  std::int64_t Relays = 64;       // 1 to 64 (64: as many as are in flight)
  std::int64_t StationCalls = 1;  // 1 or 2
};

struct Config {
  std::int64_t KESAPort = 2271;
  std::string KESAProto;
  LoggingCfg Logging;
  std::array<std::int64_t, 2> VersQueryTime{1, 5};
  // The largest package a download may bring (a body past it fails).
  std::int64_t MaxPackageBytes = std::int64_t{2} << 30;
  // The least a download must bring, in bytes per second over each
  // downloadWindow, not to be given up as a trickle.
  std::int64_t DownloadMinRate = 1024;
  // The Prometheus textfile the agent keeps its metrics in (none: empty).
  std::string MetricsFile;
  // A further user id whose process may hand out the system configuration
  // (besides root and the agent's own user).
  std::optional<std::int64_t> KesaUID;
  ParallelCfg Parallel;
  // Keys of the file that the agent does not know (dotted), in the file's
  // order: ignored, and named in a warning.
  std::vector<std::string> UnknownKeys;
  std::string file;  // the configuration file, or the working directory
  KesaCfg kesa;
};

// The most a peer's reply (or the system configuration) may hold.
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;

struct Context {
  Config cfg;
  std::string kesaBase;  // "http://127.0.0.1:2271"
  bool trace = false;    // the -debug flag: trace every request
  qlog::Logger log;
  qlog::Logger debug;
  std::shared_ptr<dbhelpers::DB> db;
  const common::Clock* clock = &common::RealClock::Instance();
  // The overall time-out of one request to a peer, and the most its reply
  // may hold.
  std::chrono::milliseconds httpTimeout{std::chrono::seconds(60)};
  std::size_t maxReply = kMaxReplyBytes;
  // A download's bounds: connecting (each redirect's connection too),
  // waiting for a reply's head after the request, and the window over
  // which its body must average cfg.DownloadMinRate. Together they stay
  // well inside the watchdog's 10 minutes without progress.
  std::chrono::milliseconds downloadConnectTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds downloadHeadTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds downloadWindow{std::chrono::minutes(5)};
  // Certificates that a package server's must chain to, instead of the
  // system's store (tests name a CA of their own).
  std::string downloadCaFile;
  // The staging directory <DataXfer>/dn as start-up opened it (-1: opened
  // by its path at each staging): its files are reached through it, so
  // that a directory swapped for a link later is not followed.
  int stagingDirFd = -1;
  // Where the rollout stands, for the people and tools that watch the
  // agent; written by the task loop.
  std::shared_ptr<Rollout> rollout = std::make_shared<Rollout>();
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  // The devices in flight when parallel.devices is above 0 (none: the
  // serial road); used by the task loop's thread alone.
  std::shared_ptr<Flights> flights;
  // The pause between a station-server login and its call. Empty: a plain
  // wait on the clock. With parallel.station_calls at 2, the devices in
  // flight make call sequences of their own meanwhile (flights.h).
  std::function<void(const Context&, common::Clock::duration)> stationPause;
};

}  // namespace agent
