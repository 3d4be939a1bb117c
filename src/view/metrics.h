// The agent's metrics for Prometheus, in the text format that
// node_exporter's textfile collector reads: devices by task and hub status,
// downloads and their bytes, download attempts by outcome, relay hops and their duration, upgrades done
// and failed, peer requests by peer and outcome, the time of the last
// successful hub contact, the version sweep's writes and failures, and the
// build. The only per-device series is the device being worked, so the
// number of series stays bounded by the tasks and their statuses.
//
// Thread-safe: counters are atomic; the listener is called after each
// change, on the thread that made it. Nothing here throws except Render
// and Listen (memory).
#pragma once

#include "view/rollout.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace agent {

class Metrics {
 public:
  enum class Peer { Hub, StationServer, PackageServer };
  // How a download attempt ended: the package whole; cut short (a
  // transport failure, a body shorter than its length, too slow); too
  // large; refused (a reply other than the package, or a part that does
  // not continue what is kept); failed otherwise (no connection, a write).
  enum class Attempt { Whole, Cut, TooLarge, Refused, Failed };

  void Listen(std::function<void()> listener);

  void Request(Peer peer, bool ok);
  // A package downloaded whole, of `bytes` bytes.
  void Downloaded(std::int64_t bytes);
  // Any download attempt, by how it ended.
  void DownloadAttempt(Attempt outcome);
  // A relay hop done (the file reached the receiver), and how long it took.
  void HopDone(double seconds);
  // A device reported done (4) or failed (5).
  void Upgrade(bool done);
  void SweepWritten();
  void SweepFailed();

  // The file's text. `now` stamps nothing: series carry no timestamps.
  std::string Render(const RolloutView& view, const std::string& version, const std::string& revision,
                     common::Clock::time_point started) const;

 private:
  void Changed();

  std::atomic<std::uint64_t> requests_[3][2]{};  // [peer][ok]
  std::atomic<std::uint64_t> downloads_{0}, downloadBytes_{0};
  std::atomic<std::uint64_t> attempts_[5]{};  // [Attempt]
  std::atomic<std::uint64_t> hops_{0};
  std::atomic<std::uint64_t> hopMicros_{0};
  std::atomic<std::uint64_t> done_{0}, failed_{0};
  std::atomic<std::uint64_t> sweepWritten_{0}, sweepFailed_{0};
  std::mutex listenMu_;
  std::function<void()> listener_;
};

// A label value as the text format writes it: backslash, double quote and
// newline escaped.
std::string EscapeLabel(const std::string& value);

}  // namespace agent
