/*
 * Drives a Metrics and a Rollout on a fake clock, renders them and looks for exact lines in the
 * text. Series first strips the HELP and TYPE lines, so the checks see samples alone, and Has
 * compares a whole line, including label order and number format. The cases cover the counters and
 * gauges, the escaping of labels, the devices in flight and a state in which nothing has happened
 * yet.
 */
#include "view/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

using agent::Metrics;
using agent::Phase;

// The series of a rendered text: "name{labels} value" lines, comments left
// out.
std::vector<std::string> Series(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

bool Has(const std::vector<std::string>& series, const std::string& line) {
  return std::find(series.begin(), series.end(), line) != series.end();
}

TEST(Metrics, CountersGaugesAndTheDeviceBeingWorked) {
  // A fixed time makes both time stamps predictable: the start and the hub contact each render as
  // 1800000000.000.
  common::FakeClock clock(std::chrono::system_clock::from_time_t(1'800'000'000));
  agent::Rollout rollout(clock);
  Metrics m;
  int changes = 0;
  m.Listen([&] { ++changes; });
  rollout.HubContact();
  // The third serial holds a quote, a backslash and a newline, so the escaping is also checked
  // through Render, not only by calling EscapeLabel.
  rollout.Task(1, "n", {{1, "ST-A", 0}, {2, "ST-B", 4}, {3, "CAM\"x\\y\nz", 0}});
  rollout.Task(2, "n", {{4, "CAM-D", 5}});
  // Task 1 is announced again because Work and Hop act on the task announced last. Without this
  // line that would be task 2, which has no device 3.
  rollout.Task(1, "n", {{1, "ST-A", 0}, {2, "ST-B", 4}, {3, "CAM\"x\\y\nz", 0}});
  rollout.Work(3);
  // Hop itself moves the device being worked to the relaying phase, which is the phase the
  // expected series shows.
  rollout.Hop(1, 2, 0);
  m.Request(Metrics::Peer::Hub, true);
  m.Request(Metrics::Peer::Hub, true);
  m.Request(Metrics::Peer::Hub, false);
  m.Request(Metrics::Peer::StationServer, true);
  m.Request(Metrics::Peer::PackageServer, false);
  m.Downloaded(65536);
  m.Downloaded(100);
  m.DownloadAttempt(Metrics::Attempt::Whole);
  m.DownloadAttempt(Metrics::Attempt::Cut);
  m.DownloadAttempt(Metrics::Attempt::Cut);
  m.DownloadAttempt(Metrics::Attempt::Refused);
  m.HopDone(150.5);
  m.HopDone(300.25);
  m.Upgrade(true);
  m.Upgrade(false);
  m.Upgrade(true);
  m.SweepWritten();
  m.SweepFailed();
  m.SweepFailed();
  // Five requests, two downloads, four attempts, two hops, three upgrades and three sweep results
  // make 19. The rollout's changes do not count, as the listener is set on the Metrics alone.
  EXPECT_EQ(changes, 19);  // one per count

  const auto s = Series(m.Render(rollout.View(), "1.0.0", "abc123", clock.now()));
  // The byte total is 65536 + 100 = 65636, and the hop sum 150.5 + 300.25 = 450.750. Outcomes that
  // never occurred are expected too, with the value 0.
  for (const char* line : {
           "fwagent_build_info{version=\"1.0.0\",revision=\"abc123\"} 1",
           "fwagent_start_time_seconds 1800000000.000",
           "fwagent_devices{task=\"1\",status=\"0\"} 2",
           "fwagent_devices{task=\"1\",status=\"4\"} 1",
           "fwagent_devices{task=\"2\",status=\"5\"} 1",
           "fwagent_working_device{task=\"1\",serial=\"CAM\\\"x\\\\y\\nz\",phase=\"relaying\"} 1",
           "fwagent_last_hub_contact_timestamp_seconds 1800000000.000",
           "fwagent_peer_requests_total{peer=\"hub\",outcome=\"ok\"} 2",
           "fwagent_peer_requests_total{peer=\"hub\",outcome=\"error\"} 1",
           "fwagent_peer_requests_total{peer=\"station_server\",outcome=\"ok\"} 1",
           "fwagent_peer_requests_total{peer=\"station_server\",outcome=\"error\"} 0",
           "fwagent_peer_requests_total{peer=\"package_server\",outcome=\"error\"} 1",
           "fwagent_downloads_total 2",
           "fwagent_download_bytes_total 65636",
           "fwagent_download_attempts_total{outcome=\"whole\"} 1",
           "fwagent_download_attempts_total{outcome=\"cut\"} 2",
           "fwagent_download_attempts_total{outcome=\"too_large\"} 0",
           "fwagent_download_attempts_total{outcome=\"refused\"} 1",
           "fwagent_download_attempts_total{outcome=\"failed\"} 0",
           "fwagent_relay_hop_duration_seconds_sum 450.750",
           "fwagent_relay_hop_duration_seconds_count 2",
           "fwagent_upgrades_total{result=\"done\"} 2",
           "fwagent_upgrades_total{result=\"failed\"} 1",
           "fwagent_sweep_versions_written_total 1",
           "fwagent_sweep_failures_total 2",
       })
    EXPECT_TRUE(Has(s, line)) << line << "\n" << testing::PrintToString(s);
}

// One odd serial must not make node_exporter drop the whole file: label
// values are escaped and valid UTF-8.
TEST(Metrics, LabelValuesAreEscapedAndValidUtf8) {
  // Each bad byte gives one replacement character: two stray bytes become two, and so do the first
  // two bytes of a three-byte character cut short. Valid Chinese text passes unchanged.
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{"ST-1", "ST-1"}, Case{"a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
                        Case{"CAM\xff\xfe", "CAM\uFFFD\uFFFD"}, Case{"\xe4\xb8", "\uFFFD\uFFFD"},
                        Case{"站点", "站点"}})
    EXPECT_EQ(agent::EscapeLabel(c.in), c.out) << c.in;
}

TEST(Metrics, DevicesInFlightByPhase) {
  common::FakeClock clock;
  agent::Rollout rollout(clock);
  // The hub status sets the first phase of a new device: 2 gives delivered, 3 watching and 0
  // evaluating.
  rollout.Task(1, "n", {{1, "S1", 2}, {2, "S2", 3}, {3, "S3", 3}, {4, "S4", 0}});
  rollout.Move(1, Phase::Ordered);
  for (std::int64_t id : {1, 2, 3}) rollout.Flight(1, id, clock.now());
  // Device 3 leaves the flight but stays in the watching phase, so the watching count of 1 shows
  // that nextStep decides and not the phase.
  rollout.Landed(1, 3);
  const auto s = Series(Metrics().Render(rollout.View(), "0", "x", clock.now()));
  EXPECT_TRUE(Has(s, "fwagent_devices_in_flight{phase=\"ordered\"} 1"));
  EXPECT_TRUE(Has(s, "fwagent_devices_in_flight{phase=\"watching\"} 1"));
  // Exactly two series: phases with no device in flight are left out, not written as 0.
  EXPECT_EQ(std::count_if(s.begin(), s.end(), [](const std::string& l) { return l.rfind("fwagent_devices_in_flight", 0) == 0; }), 2);
}

TEST(Metrics, NothingYetRendersZerosAndNoWorkedDevice) {
  common::FakeClock clock;
  agent::Rollout rollout(clock);
  rollout.Task(1, "n", {{1, "S", 0}});
  const auto s = Series(Metrics().Render(rollout.View(), "0", "x", clock.now()));
  EXPECT_TRUE(Has(s, "fwagent_last_hub_contact_timestamp_seconds 0.000"));
  EXPECT_TRUE(Has(s, "fwagent_downloads_total 0"));
  // Searching backwards from position 0 can match only at the start of the line, so this is a
  // prefix test.
  for (const auto& line : s) EXPECT_EQ(line.rfind("fwagent_working_device", 0), std::string::npos) << line;
}

}  // namespace
