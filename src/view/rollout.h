// Where the rollout stands, as this agent works it: per task and device
// the hub's status and the phase the agent has the device in (evaluating,
// downloading with the bytes so far, staged, relaying with the hop and the
// station that holds the file, delivered, ordered, watching, done, failed
// with the reason), what the task loop is doing now, the last successful
// contact with the hub and the last error.
//
// The task loop writes it as it goes; the service manager's status line
// (and anything else that shows the agent's state) reads it through the
// listener, which is called after every change that shows, on the thread
// that made it, with what kind of change it was: one of a task or a
// device (listed, a phase, a status on the hub, a hop, a flight, an
// error), or progress only (the device the loop works now, what it does,
// the hub's last contact, the bytes so far, a phase entered again). A
// task that leaves the hub's list leaves the state.
//
// Thread-safe. Nothing here throws except on memory exhaustion; a
// listener must not throw.
#pragma once

#include "common/clock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agent {

enum class Phase { Evaluating, Downloading, Staged, Relaying, Delivered, Ordered, Watching, Done, Failed };

// The phase's name as the status file and the status line give it.
const char* PhaseName(Phase p);

struct DeviceState {
  std::string serial;
  std::int64_t hubStatus = -1;  // as the task detail gave it, then as reported
  Phase phase = Phase::Evaluating;
  common::Clock::time_point since{};  // the phase's start
  std::int64_t bytes = 0;             // downloading: received so far
  int hop = 0;                        // relaying: hop `hop` of `hops`
  int hops = 0;
  std::optional<std::uint32_t> holder;  // relaying: the lowest device that holds the file (0: the station server)
  common::Clock::time_point holderSince{};
  std::string reason;  // failed
  // In flight (parallel.devices): when its next step is due.
  std::optional<common::Clock::time_point> nextStep;

  friend bool operator==(const DeviceState&, const DeviceState&) = default;
};

struct TaskState {
  std::string network;
  std::map<std::int64_t, DeviceState> devices;  // by the hub's device id
};

// A copy of the whole state at one moment.
struct RolloutView {
  std::string activity;  // the status line at that moment
  std::optional<std::pair<std::int64_t, std::int64_t>> working;  // the device worked: (pub_id, id)
  std::map<std::int64_t, TaskState> tasks;  // by pub_id
  std::optional<common::Clock::time_point> lastHubContact;
  std::string lastError;
  std::optional<common::Clock::time_point> lastErrorAt;
};

class Rollout {
 public:
  explicit Rollout(const common::Clock& clock = common::RealClock::Instance()) : clock_(&clock) {}

  enum class Change { State, Progress };
  using Listener = std::function<void(const Rollout&, Change)>;
  // Set before the task loop starts.
  void Listen(Listener listener);

  // The task loop: a cycle begins, the list came (tasks no longer listed
  // leave the state; new ones are shown at once, their devices once the
  // loop takes them up), the wait for the next cycle.
  struct ListedTask {
    std::int64_t pubId = 0;
    std::string network;
  };
  void CycleBegins();
  void TaskList(const std::vector<ListedTask>& tasks);
  void Idle();

  // A task is evaluated: its devices with the statuses the hub holds. A
  // device the agent has not worked yet (after a start, say) shows the
  // phase its hub status stands for: delivered (1, and 2: approved, not
  // yet ordered), watching (3), done (4), failed (5).
  struct Listed {
    std::int64_t id = 0;
    std::string serial;
    std::int64_t status = 0;
  };
  void Task(std::int64_t pubId, const std::string& network, const std::vector<Listed>& devices);
  // The same, the devices given one by one (`at(i)` for i below `count`):
  // a caller with the task's list in its own form copies none of it.
  void Task(std::int64_t pubId, const std::string& network, std::size_t count,
            const std::function<Listed(std::size_t i)>& at);
  // The loop works this device of the current task from now on.
  void Work(std::int64_t id);
  // A device of the current task moves to a phase.
  void Move(std::int64_t id, Phase phase, const std::string& reason = "");
  // The device worked: bytes received, a hop begun.
  void Downloaded(std::int64_t bytes);
  void Hop(int hop, int hops, std::uint32_t holder);
  // A status reported to the hub for a device of the current task;
  // returns the status the hub held before (-1: not known).
  std::int64_t Reported(std::int64_t id, std::int64_t status);

  void HubContact();
  void Error(const std::string& message);

  // A device of a task is in flight, its next step due at `next`; it has
  // landed (its flight ended).
  void Flight(std::int64_t pubId, std::int64_t id, common::Clock::time_point next);
  void Landed(std::int64_t pubId, std::int64_t id);

  // A device in flight (parallel.devices) takes a step while the loop
  // works another task or device: as long as the object lives, moves and
  // reports go to that device of its task; then the loop's own come back.
  class Aside {
   public:
    Aside(Rollout& rollout, std::int64_t pubId, std::int64_t id);
    ~Aside();
    Aside(const Aside&) = delete;
    Aside& operator=(const Aside&) = delete;

   private:
    Rollout& rollout_;
    std::int64_t task_;
    std::optional<std::int64_t> device_;
  };

  // What the loop does now, in one line ("task 12: S1234 relaying, hop 2
  // of 3"), after the devices in flight by phase when there are any ("2 in
  // flight: 1 ordered, 1 watching; task 12: ...").
  std::string Line() const;
  RolloutView View() const;
  // Calls f with the state as View would copy it, under the state's lock:
  // for a reader of a large state (every device of every task) that needs
  // no copy. f must be quick and must not call back into the rollout.
  void Visit(const std::function<void(const RolloutView&)>& f);

 private:
  std::string LineLocked() const;
  std::string LoopLineLocked() const;
  DeviceState* DeviceLocked(std::int64_t id);  // of the current task
  DeviceState* DeviceLocked(std::int64_t pubId, std::int64_t id);
  void Changed(Change change = Change::State);
  // The devices in flight by phase, which the line leads with, are counted
  // again only after a change that may alter them (a flight begun or
  // ended, a phase of a device in flight, the lists): the line follows
  // every change, and a task of 10,000 devices is not walked for each.
  void FlyingChangedLocked() { flyingCounted_ = false; }

  const common::Clock* clock_;
  mutable std::mutex mu_;
  std::mutex listenMu_;
  Listener listener_;
  RolloutView view_;
  enum class Doing { Starting, Fetching, Task, Idle } doing_ = Doing::Starting;
  std::int64_t task_ = 0;
  std::optional<std::int64_t> device_;
  mutable bool flyingCounted_ = false;
  mutable std::map<Phase, int> flying_;  // the devices in flight, by phase
};

}  // namespace agent
