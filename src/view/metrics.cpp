/*
 * Counts what the agent does and writes the counts, together with a snapshot of the rollout, as
 * Prometheus text. A counting method adds to its atomics with relaxed order and then calls
 * Changed, which runs the listener on the same thread, after the count is in. Render is the read
 * side: it takes the gauges from the view it is given and loads the counters one by one, so a text
 * rendered while other threads count may show one figure of an event and not yet its companion.
 */
#include "view/metrics.h"

#include "common/utf8.h"

#include <fmt/format.h>

#include <map>
#include <utility>

namespace agent {

namespace {

double Seconds(common::Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The help text goes out unescaped, so it must hold no newline or backslash. Render writes this
// head even when no sample follows, as when no device is being worked.
void Head(std::string& out, const char* name, const char* type, const char* help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

// Repairs the UTF-8 first, then escapes byte by byte. The second step cannot split a character,
// since the bytes of a multi-byte one are 0x80 or above and never equal a backslash, quote or
// newline. The four characters a, quote, b, newline come out as six.
std::string EscapeLabel(const std::string& value) {
  // node_exporter drops the whole file over one label that is not UTF-8.
  const std::string valid = common::ValidUtf8(value);
  std::string out;
  out.reserve(valid.size());
  for (const char c : valid) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void Metrics::Listen(std::function<void()> listener) {
  std::lock_guard lock(listenMu_);
  listener_ = std::move(listener);
}

// The lock is held through the call, so listener calls come one at a time and Listen waits for a
// running one. The listener must not call Listen or a counting method of the same object, as the
// mutex is not recursive. Without a listener the counts are simply kept.
void Metrics::Changed() {
  std::lock_guard lock(listenMu_);
  if (listener_) listener_();
}

void Metrics::Request(Peer peer, bool ok) {
  requests_[static_cast<int>(peer)][ok ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
  Changed();
}

void Metrics::Downloaded(std::int64_t bytes) {
  downloads_.fetch_add(1, std::memory_order_relaxed);
  // The size must not be negative: converted to unsigned it would wrap to a huge number.
  downloadBytes_.fetch_add(static_cast<std::uint64_t>(bytes), std::memory_order_relaxed);
  Changed();
}

void Metrics::DownloadAttempt(Attempt outcome) {
  attempts_[static_cast<int>(outcome)].fetch_add(1, std::memory_order_relaxed);
  Changed();
}

void Metrics::HopDone(double seconds) {
  hops_.fetch_add(1, std::memory_order_relaxed);
  // Summed in whole microseconds so that an integer atomic can hold it: 150.5 seconds add
  // 150,500,000, and a fraction of a microsecond is cut off.
  hopMicros_.fetch_add(static_cast<std::uint64_t>(seconds * 1e6), std::memory_order_relaxed);
  Changed();
}

void Metrics::Upgrade(bool done) {
  (done ? done_ : failed_).fetch_add(1, std::memory_order_relaxed);
  Changed();
}

void Metrics::SweepWritten() {
  sweepWritten_.fetch_add(1, std::memory_order_relaxed);
  Changed();
}

void Metrics::SweepFailed() {
  sweepFailed_.fetch_add(1, std::memory_order_relaxed);
  Changed();
}

std::string Metrics::Render(const RolloutView& view, const std::string& version, const std::string& revision,
                            common::Clock::time_point started) const {
  std::string out;
  Head(out, "fwagent_build_info", "gauge", "The agent's version and source revision.");
  // Doubled braces are how fmt writes a literal one. The value stays 1, as the labels carry the
  // information.
  out += fmt::format("fwagent_build_info{{version=\"{}\",revision=\"{}\"}} 1\n", EscapeLabel(version),
                     EscapeLabel(revision));
  Head(out, "fwagent_start_time_seconds", "gauge", "When the agent started, in seconds since the epoch.");
  out += fmt::format("fwagent_start_time_seconds {:.3f}\n", Seconds(started));

  Head(out, "fwagent_devices", "gauge", "Devices of the hub's tasks by the status the hub holds for them.");
  // Only pairs of task and status that occur get a series, so one whose last device moves on
  // disappears instead of falling to 0. Statuses 0, 4 and 0 in task 1 give 2 for status 0 and 1
  // for status 4.
  std::map<std::pair<std::int64_t, std::int64_t>, int> byStatus;
  for (const auto& [pubId, task] : view.tasks)
    for (const auto& [id, d] : task.devices) ++byStatus[{pubId, d.hubStatus}];
  for (const auto& [key, n] : byStatus)
    out += fmt::format("fwagent_devices{{task=\"{}\",status=\"{}\"}} {}\n", key.first, key.second, n);

  Head(out, "fwagent_working_device", "gauge", "The device the task loop works now, with its phase.");
  // The pair may name a task or device that the view does not hold, since Rollout::Work does not
  // check its id; then the head stands alone.
  if (view.working) {
    const auto t = view.tasks.find(view.working->first);
    if (t != view.tasks.end()) {
      const auto d = t->second.devices.find(view.working->second);
      if (d != t->second.devices.end())
        out += fmt::format("fwagent_working_device{{task=\"{}\",serial=\"{}\",phase=\"{}\"}} 1\n", t->first,
                           EscapeLabel(d->second.serial), PhaseName(d->second.phase));
    }
  }

  Head(out, "fwagent_devices_in_flight", "gauge", "Devices ordered and watched beside the task loop, by phase.");
  // Keyed by std::string so that phases compare by their text, not by pointer. A device counts as
  // in flight while its nextStep is set, whatever the time in it.
  std::map<std::string, int> inFlight;
  for (const auto& [pubId, task] : view.tasks)
    for (const auto& [id, d] : task.devices)
      if (d.nextStep) ++inFlight[PhaseName(d.phase)];
  for (const auto& [phase, n] : inFlight) out += fmt::format("fwagent_devices_in_flight{{phase=\"{}\"}} {}\n", phase, n);

  Head(out, "fwagent_last_hub_contact_timestamp_seconds", "gauge",
       "When a request to the hub last succeeded, in seconds since the epoch (0: never).");
  out += fmt::format("fwagent_last_hub_contact_timestamp_seconds {:.3f}\n",
                     view.lastHubContact ? Seconds(*view.lastHubContact) : 0.0);

  Head(out, "fwagent_peer_requests_total", "counter", "Requests to the peers by peer and outcome.");
  // The names follow the order of the Peer enumerators, which index requests_. A new peer needs a
  // name here, a row in that array and a higher loop bound.
  const char* peers[] = {"hub", "station_server", "package_server"};
  for (int p = 0; p < 3; ++p)
    for (int ok = 1; ok >= 0; --ok)
      out += fmt::format("fwagent_peer_requests_total{{peer=\"{}\",outcome=\"{}\"}} {}\n", peers[p],
                         ok ? "ok" : "error", requests_[p][ok].load());

  Head(out, "fwagent_downloads_total", "counter", "Packages downloaded whole.");
  out += fmt::format("fwagent_downloads_total {}\n", downloads_.load());
  Head(out, "fwagent_download_bytes_total", "counter", "Bytes of the packages downloaded whole.");
  out += fmt::format("fwagent_download_bytes_total {}\n", downloadBytes_.load());
  Head(out, "fwagent_download_attempts_total", "counter",
       "Download attempts by how they ended: whole, cut short, too large, refused or failed.");
  // Tied in the same way to the order of Attempt and the size of attempts_.
  const char* outcomes[] = {"whole", "cut", "too_large", "refused", "failed"};
  for (int o = 0; o < 5; ++o)
    out += fmt::format("fwagent_download_attempts_total{{outcome=\"{}\"}} {}\n", outcomes[o], attempts_[o].load());

  Head(out, "fwagent_relay_hop_duration_seconds", "summary",
       "Relay hops done (the file reached the receiver) and how long they took.");
  // A summary without quantiles, just sum and count. The microseconds turn back into seconds here:
  // 450,750,000 is written as 450.750.
  out += fmt::format("fwagent_relay_hop_duration_seconds_sum {:.3f}\n", static_cast<double>(hopMicros_.load()) / 1e6);
  out += fmt::format("fwagent_relay_hop_duration_seconds_count {}\n", hops_.load());

  Head(out, "fwagent_upgrades_total", "counter", "Devices reported to the hub as upgraded (done) or failed.");
  out += fmt::format("fwagent_upgrades_total{{result=\"done\"}} {}\n", done_.load());
  out += fmt::format("fwagent_upgrades_total{{result=\"failed\"}} {}\n", failed_.load());

  Head(out, "fwagent_sweep_versions_written_total", "counter", "Station firmware versions the sweep wrote.");
  out += fmt::format("fwagent_sweep_versions_written_total {}\n", sweepWritten_.load());
  Head(out, "fwagent_sweep_failures_total", "counter",
       "Station versions the sweep could not read or write, and station rows it could not read.");
  out += fmt::format("fwagent_sweep_failures_total {}\n", sweepFailed_.load());
  return out;
}

}  // namespace agent
