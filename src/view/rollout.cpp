/*
 * Keeps the listed tasks and their devices in one map under mu_ and derives from it the line that
 * says what the loop does. The mutators share one pattern: change the state under mu_, leave that
 * scope, then call Changed, which runs the listener. Move, Reported, Downloaded and Hop look their
 * device up in the current task, set by Task or for a while by an Aside, and return without
 * notifying when it is not there. Line, View and Visit read under the same lock and share a cached
 * count of the devices in flight, which mutators mark stale.
 */
#include "view/rollout.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

namespace agent {

// The switch has no default, so that a compiler warning about unhandled enumerators can point out
// a new phase; the return after it serves a value outside the enumeration.
const char* PhaseName(Phase p) {
  switch (p) {
    case Phase::Evaluating: return "evaluating";
    case Phase::Downloading: return "downloading";
    case Phase::Staged: return "staged";
    case Phase::Relaying: return "relaying";
    case Phase::Delivered: return "delivered";
    case Phase::Ordered: return "ordered";
    case Phase::Watching: return "watching";
    case Phase::Done: return "done";
    case Phase::Failed: return "failed";
  }
  return "unknown";
}

// Waits for a listener call in progress, as both take listenMu_; a listener that called this would
// block itself.
void Rollout::Listen(Listener listener) {
  std::lock_guard lock(listenMu_);
  listener_ = std::move(listener);
}

namespace {

// Used only for a device seen for the first time or under a new serial. A status outside 1 to 5,
// such as 0, reads as evaluating.
Phase PhaseOfHubStatus(std::int64_t status) {
  switch (status) {
    case 1:
    case 2:
      return Phase::Delivered;
    case 3:
      return Phase::Watching;
    case 4:
      return Phase::Done;
    case 5:
      return Phase::Failed;
    default:
      return Phase::Evaluating;
  }
}

}  // namespace

// The listener runs without the state's lock, so that it may read the
// state, and under a lock of its own, so that it keeps its own state.
void Rollout::Changed(Change change) {
  // The lock order is listenMu_ before mu_: a caller that still held mu_ would block itself once
  // the listener asked for Line or View. For the same reason a listener must not call a mutator,
  // which would come back here.
  std::lock_guard lock(listenMu_);
  if (listener_) listener_(*this, change);
}

void Rollout::CycleBegins() {
  {
    std::lock_guard lock(mu_);
    // task_ keeps its old value; the line and View consult it only while doing_ is Task.
    doing_ = Doing::Fetching;
    device_.reset();
  }
  Changed(Change::Progress);
}

void Rollout::TaskList(const std::vector<ListedTask>& tasks) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    std::set<std::int64_t> listed;
    for (const ListedTask& t : tasks) listed.insert(t.pubId);
    // Counted again whatever comes of it (the whole state is walked here
    // anyway, once a cycle).
    FlyingChangedLocked();
    changed = std::erase_if(view_.tasks, [&](const auto& t) { return !listed.contains(t.first); }) > 0;
    // A task queued behind another one's long watch shows from now on.
    for (const ListedTask& t : tasks) {
      // try_emplace leaves a known task and its devices as they are. Only an empty network is
      // filled in here; a different one is replaced when Task takes the task up.
      const auto [it, added] = view_.tasks.try_emplace(t.pubId);
      if (it->second.network.empty()) it->second.network = t.network;
      changed = changed || added;
    }
  }
  Changed(changed ? Change::State : Change::Progress);
}

void Rollout::Idle() {
  {
    std::lock_guard lock(mu_);
    doing_ = Doing::Idle;
    device_.reset();
  }
  Changed(Change::Progress);
}

void Rollout::Task(std::int64_t pubId, const std::string& network, const std::vector<Listed>& devices) {
  Task(pubId, network, devices.size(), [&](std::size_t i) { return devices[i]; });
}

// `at` is called twice per index, once for the id and once for the whole entry, both times under
// mu_: it must give the same answer each time and must not call into this rollout.
void Rollout::Task(std::int64_t pubId, const std::string& network, std::size_t count,
                   const std::function<Listed(std::size_t i)>& at) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_->now();
    doing_ = Doing::Task;
    task_ = pubId;
    device_.reset();
    FlyingChangedLocked();  // (as in TaskList)
    TaskState& t = view_.tasks[pubId];
    changed = t.network != network;
    t.network = network;
    // In place, not into a second map: a task of 10,000 devices would be
    // held twice for a moment each cycle.
    std::vector<std::int64_t> ids;
    ids.reserve(count);
    for (std::size_t i = 0; i < count; ++i) ids.push_back(at(i).id);
    // Sorted for the binary search below, which drops the devices that are no longer in the list.
    std::sort(ids.begin(), ids.end());
    if (std::erase_if(t.devices, [&](const auto& e) { return !std::binary_search(ids.begin(), ids.end(), e.first); }) > 0)
      changed = true;
    for (std::size_t i = 0; i < count; ++i) {
      const Listed d = at(i);
      const auto [it, added] = t.devices.try_emplace(d.id);
      DeviceState& s = it->second;
      // A device keeps what the agent last knew of it (its failure, the
      // station that holds its file) until it is worked again.
      if (added || s.serial != d.serial) {
        // Another serial under the same id is another device, so its holder, reason and next step
        // are forgotten too.
        s = DeviceState{};
        s.serial = d.serial;
        s.phase = PhaseOfHubStatus(d.status);
        if (s.phase == Phase::Failed) s.reason = "reported failed to the hub before";
        s.since = now;
        changed = true;
      }
      // A known device's phase does not follow the hub: one watching at status 3 that is listed
      // with 4 stays watching until Move, but the new status counts as a change.
      changed = changed || s.hubStatus != d.status;
      s.hubStatus = d.status;
    }
  }
  Changed(changed ? Change::State : Change::Progress);
}

DeviceState* Rollout::DeviceLocked(std::int64_t id) { return DeviceLocked(task_, id); }

// Uses find, not operator[], so that a lookup never adds an entry. The pointer may be used only
// while mu_ is held, as the lists can erase the device afterwards.
DeviceState* Rollout::DeviceLocked(std::int64_t pubId, std::int64_t id) {
  const auto t = view_.tasks.find(pubId);
  if (t == view_.tasks.end()) return nullptr;
  const auto d = t->second.devices.find(id);
  return d == t->second.devices.end() ? nullptr : &d->second;
}

// Asides that overlap must end in reverse order, since each restores what it found. doing_ is left
// alone, so the device shows in the line only if the loop is in a task.
Rollout::Aside::Aside(Rollout& rollout, std::int64_t pubId, std::int64_t id) : rollout_(rollout) {
  {
    std::lock_guard lock(rollout_.mu_);
    task_ = rollout_.task_;
    device_ = rollout_.device_;
    rollout_.task_ = pubId;
    rollout_.device_ = id;
  }
  rollout_.Changed(Change::Progress);
}

Rollout::Aside::~Aside() {
  {
    std::lock_guard lock(rollout_.mu_);
    rollout_.task_ = task_;
    rollout_.device_ = device_;
  }
  rollout_.Changed(Change::Progress);
}

void Rollout::Flight(std::int64_t pubId, std::int64_t id, common::Clock::time_point next) {
  bool moved = false;
  {
    std::lock_guard lock(mu_);
    DeviceState* d = DeviceLocked(pubId, id);
    if (d == nullptr) return;
    // The next step is shown with the device; a flight begun changes the
    // devices in flight too.
    if (!d->nextStep) FlyingChangedLocked();
    // An empty optional differs from every time, so the first step of a flight always counts as
    // moved.
    moved = d->nextStep != next;
    d->nextStep = next;
  }
  Changed(moved ? Change::State : Change::Progress);
}

void Rollout::Landed(std::int64_t pubId, std::int64_t id) {
  bool landed = false;
  {
    std::lock_guard lock(mu_);
    DeviceState* d = DeviceLocked(pubId, id);
    if (d == nullptr) return;
    landed = d->nextStep.has_value();
    d->nextStep.reset();
    if (landed) FlyingChangedLocked();
  }
  Changed(landed ? Change::State : Change::Progress);
}

// The id is not checked here; with one the task does not hold, the line falls back to
// "evaluating".
void Rollout::Work(std::int64_t id) {
  {
    std::lock_guard lock(mu_);
    device_ = id;
  }
  Changed(Change::Progress);
}

void Rollout::Move(std::int64_t id, Phase phase, const std::string& reason) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    DeviceState* d = DeviceLocked(id);
    if (d == nullptr) return;
    // A phase entered again (a device on target, checked each cycle) only
    // moves its start.
    const DeviceState before = *d;
    d->phase = phase;
    d->since = clock_->now();
    d->reason = phase == Phase::Failed ? reason : "";
    if (phase == Phase::Downloading) d->bytes = 0;
    // The holder survives the phase change, unlike the hop numbers.
    if (phase != Phase::Relaying) {
      d->hop = 0;
      d->hops = 0;
    }
    // Compared with the old start put back, so that done entered again is progress only, while
    // downloading entered again after 5 MiB is a change, its bytes being back at 0.
    DeviceState after = *d;
    after.since = before.since;
    changed = !(after == before);
    if (changed && d->nextStep) FlyingChangedLocked();
  }
  Changed(changed ? Change::State : Change::Progress);
}

// From 1,048,575 to 1,048,576 bytes the shifted value goes from 0 to 1 and the listener is called;
// 1,048,577 after that is only stored.
void Rollout::Downloaded(std::int64_t bytes) {
  bool shows = false;
  {
    std::lock_guard lock(mu_);
    DeviceState* d = device_ ? DeviceLocked(*device_) : nullptr;
    if (d == nullptr) return;
    // The line shows whole MiB: a change below that is kept, not shown.
    shows = (bytes >> 20) != (d->bytes >> 20);
    d->bytes = bytes;
  }
  if (shows) Changed(Change::Progress);
}

void Rollout::Hop(int hop, int hops, std::uint32_t holder) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    DeviceState* d = device_ ? DeviceLocked(*device_) : nullptr;
    if (d == nullptr) return;
    // Worked out before the fields are overwritten. An unset holder differs from 0, so a first hop
    // from the station server counts.
    changed = d->phase != Phase::Relaying || d->hop != hop || d->hops != hops || d->holder != holder;
    if (d->phase != Phase::Relaying && d->nextStep) FlyingChangedLocked();
    const auto now = clock_->now();
    // The start is that of the relaying as a whole: hop 2 keeps the time set at hop 1.
    if (d->phase != Phase::Relaying) d->since = now;
    d->phase = Phase::Relaying;
    d->hop = hop;
    d->hops = hops;
    if (d->holder != holder) d->holderSince = now;
    d->holder = holder;
  }
  Changed(changed ? Change::State : Change::Progress);
}

std::int64_t Rollout::Reported(std::int64_t id, std::int64_t status) {
  std::int64_t before = -1;
  {
    std::lock_guard lock(mu_);
    DeviceState* d = DeviceLocked(id);
    if (d == nullptr) return before;
    before = d->hubStatus;
    d->hubStatus = status;
  }
  Changed(before == status ? Change::Progress : Change::State);
  return before;
}

void Rollout::HubContact() {
  {
    std::lock_guard lock(mu_);
    view_.lastHubContact = clock_->now();
  }
  Changed(Change::Progress);
}

void Rollout::Error(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    view_.lastError = message;
    view_.lastErrorAt = clock_->now();
  }
  Changed();
}

std::string Rollout::Line() const {
  std::lock_guard lock(mu_);
  return LineLocked();
}

RolloutView Rollout::View() const {
  std::lock_guard lock(mu_);
  RolloutView v = view_;
  v.activity = LineLocked();
  v.working.reset();  // (a Visit leaves its own in view_)
  if (doing_ == Doing::Task && device_) v.working = std::make_pair(task_, *device_);
  return v;
}

// Unlike View, fills activity and working into view_ itself, and f sees the live state: the
// reference must not be kept after f returns.
void Rollout::Visit(const std::function<void(const RolloutView&)>& f) {
  std::lock_guard lock(mu_);
  view_.activity = LineLocked();
  view_.working.reset();
  if (doing_ == Doing::Task && device_) view_.working = std::make_pair(task_, *device_);
  f(view_);
}

// Recounts when the cache is stale, even from const readers, hence the mutable members; mu_ guards
// them. One device ordered and one watching give "2 in flight: 1 ordered, 1 watching; " before the
// loop's line, with phases in the order of the enumeration.
std::string Rollout::LineLocked() const {
  if (!flyingCounted_) {
    flying_.clear();
    for (const auto& [pubId, t] : view_.tasks)
      for (const auto& [id, d] : t.devices)
        if (d.nextStep) ++flying_[d.phase];
    flyingCounted_ = true;
  }
  if (flying_.empty()) return LoopLineLocked();
  int inFlight = 0;
  for (const auto& [phase, n] : flying_) inFlight += n;
  std::string line = fmt::format("{} in flight: ", inFlight);
  for (auto p = flying_.begin(); p != flying_.end(); ++p)
    line += fmt::format("{}{} {}", p == flying_.begin() ? "" : ", ", p->second, PhaseName(p->first));
  return line + "; " + LoopLineLocked();
}

std::string Rollout::LoopLineLocked() const {
  switch (doing_) {
    case Doing::Starting: return "starting";
    case Doing::Fetching: return "fetching the task list";
    case Doing::Idle: return "waiting for the next cycle";
    case Doing::Task: break;
  }
  const auto t = view_.tasks.find(task_);
  const std::string head = fmt::format("task {}: ", task_);
  if (t == view_.tasks.end()) return head + "evaluating";
  if (!device_) return fmt::format("{}evaluating {} device{}", head, t->second.devices.size(),
                                   t->second.devices.size() == 1 ? "" : "s");
  const auto d = t->second.devices.find(*device_);
  if (d == t->second.devices.end()) return head + "evaluating";
  const DeviceState& s = d->second;
  std::string line = head + s.serial + " " + PhaseName(s.phase);
  switch (s.phase) {
    case Phase::Downloading:
      // Below 1 MiB the amount is left out rather than shown as 0; 5,242,880 bytes give ", 5 MiB".
      if (s.bytes >= (1 << 20)) line += fmt::format(", {} MiB", s.bytes >> 20);
      break;
    case Phase::Relaying: line += fmt::format(", hop {} of {}", s.hop, s.hops); break;
    case Phase::Failed:
      if (!s.reason.empty()) line += ": " + s.reason;
      break;
    default: break;
  }
  return line;
}

}  // namespace agent
