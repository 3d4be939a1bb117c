#include "view/rollout.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using agent::Phase;

// Each case: what the loop did, and the line it shows.
struct LineCase {
  const char* name;
  std::function<void(agent::Rollout&)> act;
  std::string line;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of LineCase.
// Without it a failing case would print as raw bytes instead of its name.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class RolloutLine : public testing::TestWithParam<LineCase> {};

TEST_P(RolloutLine, ShowsWhatTheLoopDoesNow) {
  common::FakeClock clock;
  agent::Rollout r(clock);
  GetParam().act(r);
  EXPECT_EQ(r.Line(), GetParam().line);
  // The copied view carries the line too, and both ways of reading it must agree.
  EXPECT_EQ(r.View().activity, GetParam().line);
}

// Hub status 0 starts S1234 as evaluating, and status 3 starts CAM9 as watching before the loop
// has worked it.
void TwoDevices(agent::Rollout& r) { r.Task(12, "N1", {{1, "S1234", 0}, {2, "CAM9", 3}}); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RolloutLine,
    testing::Values(
        LineCase{"Starting", [](agent::Rollout&) {}, "starting"},
        LineCase{"Fetching", [](agent::Rollout& r) { r.CycleBegins(); }, "fetching the task list"},
        LineCase{"Idle", [](agent::Rollout& r) { r.Idle(); }, "waiting for the next cycle"},
        LineCase{"Evaluating", TwoDevices, "task 12: evaluating 2 devices"},
        LineCase{"EvaluatingOne", [](agent::Rollout& r) { r.Task(3, "N", {{1, "S", 0}}); }, "task 3: evaluating 1 device"},
        LineCase{"Downloading",
                 [](agent::Rollout& r) {
                   TwoDevices(r);
                   r.Work(1);
                   r.Move(1, Phase::Downloading);
                   // The line counts whole MiB and drops the rest, so 3 MiB and 5 bytes shows as 3
                   // MiB.
                   r.Downloaded((3 << 20) + 5);
                 },
                 "task 12: S1234 downloading, 3 MiB"},
        LineCase{"DownloadingLessThanAMiB",
                 [](agent::Rollout& r) {
                   TwoDevices(r);
                   r.Work(1);
                   r.Move(1, Phase::Downloading);
                   // One byte short of the first MiB rounds down to 0, and the line then leaves
                   // the amount out.
                   r.Downloaded((1 << 20) - 1);
                 },
                 "task 12: S1234 downloading"},
        LineCase{"Relaying",
                 [](agent::Rollout& r) {
                   TwoDevices(r);
                   r.Work(1);
                   // No Move comes first: Hop itself puts the worked device into relaying.
                   r.Hop(2, 3, 77);
                 },
                 "task 12: S1234 relaying, hop 2 of 3"},
        LineCase{"Watching",
                 [](agent::Rollout& r) {
                   TwoDevices(r);
                   r.Work(2);
                   r.Move(2, Phase::Watching);
                 },
                 "task 12: CAM9 watching"},
        LineCase{"FailedWithItsReason",
                 [](agent::Rollout& r) {
                   TwoDevices(r);
                   r.Work(2);
                   r.Move(2, Phase::Failed, "not installed");
                 },
                 "task 12: CAM9 failed: not installed"},
        // A device the hub no longer lists is not shown.
        LineCase{"WorkedDeviceNoLongerListed",
                 [](agent::Rollout& r) {
                   TwoDevices(r);
                   r.Work(2);
                   // Taking up the same task again without device 2 drops the device being worked,
                   // so the line falls back to the count of those left.
                   r.Task(12, "N1", {{1, "S1234", 0}});
                 },
                 "task 12: evaluating 1 device"},
        // Devices in flight come first, by phase; a landed one leaves the count.
        LineCase{"InFlight",
                 [](agent::Rollout& r) {
                   TwoDevices(r);
                   r.Move(2, Phase::Watching);
                   r.Flight(12, 2, {});
                   r.Move(1, Phase::Ordered);
                   r.Flight(12, 1, {});
                   // Task 13 becomes current here, yet the two flights of task 12 stay counted.
                   // With device 5 that makes one ordered and two watching.
                   r.Task(13, "N1", {{5, "S5", 3}});
                   r.Move(5, Phase::Watching);
                   r.Flight(13, 5, {});
                   r.Idle();
                 },
                 "3 in flight: 1 ordered, 2 watching; waiting for the next cycle"},
        LineCase{"InFlightLanded",
                 [](agent::Rollout& r) {
                   TwoDevices(r);
                   r.Move(2, Phase::Watching);
                   r.Flight(12, 2, {});
                   r.Flight(12, 1, {});
                   // Device 1 leaves the flight count but stays in the task, so the loop can work
                   // it in the next calls.
                   r.Landed(12, 1);
                   r.Work(1);
                   r.Hop(1, 2, 0);
                 },
                 "1 in flight: 1 watching; task 12: S1234 relaying, hop 1 of 2"},
        LineCase{"NextCycle",
                 [](agent::Rollout& r) {
                   TwoDevices(r);
                   r.Work(2);
                   r.Idle();
                   r.CycleBegins();
                 },
                 "fetching the task list"}));

TEST(Rollout, ADeviceKeepsWhatWasKnownOfItAcrossCyclesUntilItLeavesTheList) {
  common::FakeClock clock;
  agent::Rollout r(clock);
  TwoDevices(r);
  r.Work(1);
  r.Hop(1, 2, 0);
  const auto holderSince = clock.now();
  clock.advance(10min);
  // A new holder restarts holderSince, which is why the view is expected to give the first hop's
  // time plus 10 minutes.
  r.Hop(2, 2, 77);  // the file is at station 77 from now on
  r.Move(1, Phase::Delivered);
  r.Reported(1, 1);
  clock.advance(1h);
  r.TaskList({{12, "N1"}, {13, "N2"}});
  // Device 1 is listed again and keeps its phase and holder, device 2 is missing and goes, and
  // device 3 is new and starts at the current time.
  r.Task(12, "N1", {{1, "S1234", 1}, {3, "NEW", 0}});
  const agent::RolloutView v = r.View();
  ASSERT_EQ(v.tasks.size(), 2u);
  EXPECT_EQ(v.tasks.at(13).network, "N2") << "listed from the start of the cycle";
  EXPECT_TRUE(v.tasks.at(13).devices.empty());
  const auto& devices = v.tasks.at(12).devices;
  ASSERT_EQ(devices.size(), 2u) << "CAM9 left the list";
  const agent::DeviceState& s = devices.at(1);
  EXPECT_EQ(s.phase, Phase::Delivered);
  EXPECT_EQ(s.hubStatus, 1);
  EXPECT_EQ(s.holder, 77u);
  EXPECT_EQ(s.holderSince, holderSince + 10min);
  EXPECT_EQ(devices.at(3).phase, Phase::Evaluating);
  EXPECT_EQ(devices.at(3).since, clock.now());
  // A task that leaves the hub's list leaves the state.
  r.TaskList({{13, "N2"}});
  EXPECT_EQ(r.View().tasks.size(), 1u);
  r.TaskList({});
  EXPECT_TRUE(r.View().tasks.empty());
}

// After a start, a device that the agent has not worked yet shows what its
// hub status says, not "evaluating" for as long as the loop is elsewhere.
TEST(Rollout, UnworkedDeviceShowsThePhaseOfItsHubStatus) {
  common::FakeClock clock;
  agent::Rollout r(clock);
  r.Task(1, "N", {{10, "A", 0}, {11, "B", 1}, {12, "C", 2}, {13, "D", 3}, {14, "E", 4}, {15, "F", 5}});
  const agent::RolloutView v = r.View();
  const auto& d = v.tasks.at(1).devices;
  const std::vector<Phase> phases{Phase::Evaluating, Phase::Delivered, Phase::Delivered,
                                  Phase::Watching,   Phase::Done,      Phase::Failed};
  // Ids run from 10 in step with the hub statuses 0 to 5, so id - 10 is both the status and the
  // index of the expected phase. Id 12 has status 2, which shows as delivered just like status 1.
  for (std::int64_t id = 10; id <= 15; ++id) EXPECT_EQ(d.at(id).phase, phases[id - 10]) << id;
  // A device failed by its hub status alone still gets some reason; the wording is left open.
  EXPECT_FALSE(d.at(15).reason.empty());
  EXPECT_EQ(r.Reported(14, 4), 4) << "what the hub held";
}

TEST(Rollout, ListenerHearsChangesThatShowAndNotEveryChunk) {
  common::FakeClock clock;
  agent::Rollout r(clock);
  std::vector<std::string> heard;
  r.Listen([&](const agent::Rollout& ro, agent::Rollout::Change) { heard.push_back(ro.Line()); });
  r.Task(1, "N", {{5, "S", 0}});
  r.Work(5);
  r.Move(5, Phase::Downloading);
  heard.clear();
  // Bound: 3 MiB in chunks of 16 KiB.
  for (std::int64_t got = 16 << 10; got <= 3 << 20; got += 16 << 10) r.Downloaded(got);
  EXPECT_EQ(heard, (std::vector<std::string>{"task 1: S downloading, 1 MiB", "task 1: S downloading, 2 MiB",
                                             "task 1: S downloading, 3 MiB"}));
  EXPECT_EQ(r.View().tasks.at(1).devices.at(5).bytes, 3 << 20);
}

// What the listener is told of each change: one of a task or a device, or
// progress only, which the status file leaves to its next rewrite. A
// device on target, checked again each cycle, makes progress only.
TEST(Rollout, ListenerTellsAChangeOfStateFromProgress) {
  using Change = agent::Rollout::Change;
  common::FakeClock clock;
  agent::Rollout r(clock);
  std::vector<Change> heard;
  r.Listen([&](const agent::Rollout&, Change c) { heard.push_back(c); });
  const auto t0 = clock.now();
  struct Step {
    const char* what;
    std::function<void()> act;
    Change change;
  };
  const std::vector<Step> steps{
      {"a task listed", [&] { r.TaskList({{1, "N"}}); }, Change::State},
      {"the same list", [&] { r.TaskList({{1, "N"}}); }, Change::Progress},
      {"devices listed", [&] { r.Task(1, "N", {{5, "S5", 4}, {6, "S6", 0}}); }, Change::State},
      {"the same devices", [&] { r.Task(1, "N", {{5, "S5", 4}, {6, "S6", 0}}); }, Change::Progress},
      {"a status on the hub changed", [&] { r.Task(1, "N", {{5, "S5", 4}, {6, "S6", 1}}); }, Change::State},
      {"a device worked", [&] { r.Work(5); }, Change::Progress},
      {"the hub reached", [&] { r.HubContact(); }, Change::Progress},
      {"done again", [&] { r.Move(5, Phase::Done); }, Change::Progress},
      {"the hub's 4 again", [&] { r.Reported(5, 4); }, Change::Progress},
      {"failed", [&] { r.Move(5, Phase::Failed, "x"); }, Change::State},
      {"failed for another reason", [&] { r.Move(5, Phase::Failed, "y"); }, Change::State},
      {"reported failed", [&] { r.Reported(5, 5); }, Change::State},
      {"a hop", [&] { r.Hop(1, 2, 0); }, Change::State},
      {"the same hop", [&] { r.Hop(1, 2, 0); }, Change::Progress},
      {"the next hop", [&] { r.Hop(2, 2, 0); }, Change::State},
      {"a flight begun", [&] { r.Flight(1, 5, t0 + 1min); }, Change::State},
      {"its next step moved", [&] { r.Flight(1, 5, t0 + 2min); }, Change::State},
      {"the same next step", [&] { r.Flight(1, 5, t0 + 2min); }, Change::Progress},
      {"landed", [&] { r.Landed(1, 5); }, Change::State},
      {"landed again", [&] { r.Landed(1, 5); }, Change::Progress},
      {"an error", [&] { r.Error("e"); }, Change::State},
      {"a cycle begun", [&] { r.CycleBegins(); }, Change::Progress},
      {"idle", [&] { r.Idle(); }, Change::Progress},
      {"the task left the list", [&] { r.TaskList({}); }, Change::State},
  };
  for (const Step& step : steps) {
    heard.clear();
    clock.advance(10s);
    step.act();
    ASSERT_EQ(heard.size(), 1u) << step.what;
    EXPECT_EQ(heard[0], step.change) << step.what;
  }
}

// The devices in flight that the line leads with follow the flights, the
// phases of the devices in flight and the lists, change after change.
TEST(Rollout, LineCountsTheDevicesInFlightAfterEachChange) {
  common::FakeClock clock;
  agent::Rollout r(clock);
  const auto t0 = clock.now();
  r.Task(1, "N", {{5, "S5", 0}, {6, "S6", 0}});
  r.Work(5);
  r.Move(5, Phase::Delivered);
  EXPECT_EQ(r.Line(), "task 1: S5 delivered");
  r.Flight(1, 5, t0 + 1min);
  EXPECT_EQ(r.Line(), "1 in flight: 1 delivered; task 1: S5 delivered");
  r.Move(5, Phase::Ordered);
  EXPECT_EQ(r.Line(), "1 in flight: 1 ordered; task 1: S5 ordered");
  r.Work(6);
  r.Move(6, Phase::Staged);
  r.Flight(1, 6, t0 + 1min);
  EXPECT_EQ(r.Line(), "2 in flight: 1 staged, 1 ordered; task 1: S6 staged");
  r.Hop(1, 2, 0);
  EXPECT_EQ(r.Line(), "2 in flight: 1 relaying, 1 ordered; task 1: S6 relaying, hop 1 of 2");
  r.Landed(1, 5);
  EXPECT_EQ(r.Line(), "1 in flight: 1 relaying; task 1: S6 relaying, hop 1 of 2");
  r.Task(1, "N", {{5, "S5", 0}});  // S6 left the list
  EXPECT_EQ(r.Line(), "task 1: evaluating 1 device");
  r.Work(5);
  r.Flight(1, 5, t0 + 1min);
  EXPECT_EQ(r.Line(), "1 in flight: 1 ordered; task 1: S5 ordered");
  r.TaskList({});
  EXPECT_EQ(r.Line(), "task 1: evaluating");
}

TEST(Rollout, ChangesToADeviceNotListedAreIgnored) {
  common::FakeClock clock;
  agent::Rollout r(clock);
  r.Move(9, Phase::Done);  // no task yet
  r.Downloaded(1 << 20);   // no device worked
  r.Hop(1, 1, 0);
  r.Task(1, "N", {{5, "S", 0}});
  // A task is current now, but id 9 is not among its devices. The move and the report below must
  // neither create an entry nor touch device 5.
  r.Move(9, Phase::Failed, "x");
  r.Reported(9, 5);
  const agent::RolloutView v = r.View();
  ASSERT_EQ(v.tasks.at(1).devices.size(), 1u);
  EXPECT_EQ(v.tasks.at(1).devices.at(5).phase, Phase::Evaluating);
}

}  // namespace
