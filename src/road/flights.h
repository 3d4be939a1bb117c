// Devices in flight: with parallel.devices above 0 the task loop does not
// sit out a device's road. A device of status 0, 2 or 3 becomes a flight,
// a small state machine (relay; order, then watch) whose waits are entries
// of a timer queue; the loop's thread runs the entries that fall due
// whenever the loop waits itself (a failing task's retry, the rest
// between cycles, room for one more flight) and between the devices it
// evaluates, so one thread drives them all and a device that never
// upgrades holds nobody but itself.
//
// Per device the road is the one-at-a-time road, step for step: the same
// requests in the same order: the relay's questions up the chain, its hops
// each checked 300 s after the order and every 300 s, a failed walk tried
// again a minute later, the report 1; attempts of the order until one is
// accepted (10 s apart after a failed login), the report 3, checks 120 s
// apart with version reads retried a minute apart, the 72-hour bounds,
// then 4 or 5. An entry runs whole, its station-server call sequence
// (login, pause, call) included, before the next one starts, and never
// inside another request: hub calls stay one at a time. Entries run one
// after another, so when many fall due together the later ones run late:
// the pauses are never shorter than alone, only longer.
//
// The radio tree's rules hold across flights:
// - one hop order in flight per receiver and package: a relay that needs
//   a hop already ordered waits for it and goes on from its receiver, and
//   a walk up the chain asks a device that a hop is filling only once that
//   hop has ended (it is then the lowest holder);
// - a station takes part in one hop at a time, sending or receiving (the
//   station server in any number);
// - no hop from or to a station whose upgrade is ordered or watched, and
//   no upgrade ordered for a station that a hop goes through: the order
//   waits until the hop has ended, and hops not yet ordered wait for the
//   upgrade;
// - a device in flight is left alone by the loop, whatever the task
//   detail in hand says of it, and so is a device whose flight ended after
//   that detail was fetched (its report is newer): the next cycle takes it
//   up from what the hub then holds.
// A flight that must wait for another is set aside and looks again
// whenever a hop or a flight ends. A hop counts as in flight from just
// before its order goes out, so that no other flight can take it or its
// stations meanwhile.
//
// parallel.station_calls at 2 lets a second station-server call sequence
// run during the pause of another (Pause): the peers then see two logins
// before either call, which a station server that honours only its latest
// token refuses; such a site keeps 1. Nothing is persisted: after a restart
// every device resumes from the status the hub holds.
//
// Not thread-safe: the task loop's thread alone uses it. Nothing raises
// out of an entry: a failure is logged as the loop logs a failed device,
// and, as the loop does, the device's road is begun once more (a relay or
// an order from its start, or a watch from then); a second failure ends
// the flight, and the next cycle takes the device up again from what the
// hub holds.
#pragma once

#include "common/clock.h"
#include "road/relay.h"
#include "road/task_item.h"
#include "view/context.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace agent {

class Flights {
 public:
  // At most `limit` devices in flight, of which at most `relays` relay;
  // `stationCalls` station-server call sequences at once (1 or 2). The
  // thread that makes it is the task loop's.
  explicit Flights(std::size_t limit, std::size_t relays = 8, int stationCalls = 1);

  std::size_t Limit() const { return limit_; }
  std::size_t InFlight() const { return flights_.size(); }
  // Whether the device (by serial) is in flight.
  bool Flying(const std::string& serial) const { return flights_.contains(serial); }

  // The loop has fetched a task detail: what it says of a device is older
  // than the reports of flights that end from now on.
  void DetailFetched() { landed_.clear(); }
  // Whether the device's flight ended after the last detail was fetched.
  bool LandedSinceDetail(const std::string& serial) const { return landed_.contains(serial); }

  // The item's road from here as a flight: the relay (status 0, the
  // package staged first), the order (2) or the watch (3) of the item of
  // task pubId. When a limit is reached the loop first waits, running
  // entries, until a flight ends.
  void Relay(const Context& ctx, std::int64_t pubId, const taskItem& item);
  void Order(const Context& ctx, std::int64_t pubId, const taskItem& item);
  void Watch(const Context& ctx, std::int64_t pubId, const taskItem& item);

  // The loop waits d; the entries that fall due meanwhile run, each when
  // it is due (the wait may end later than d by the last entry's run).
  void WaitFor(const Context& ctx, common::Clock::duration d);
  // Runs the entries that are due now, without waiting (each once: one
  // that comes due again at once waits for the next call).
  void RunDueNow(const Context& ctx);

  // The pause d between a station-server login and its call (the
  // context's stationPause). With two call sequences at once, the loop's
  // thread runs the entries that fall due meanwhile, whose own pauses are
  // plain waits: at most two sequences are between their login and their
  // call, and the paused call goes out once its pause is over and the
  // entry that runs then has ended (later, never sooner). On any other
  // thread (the version sweep's), or with one sequence at once, a plain
  // wait.
  void Pause(const Context& ctx, common::Clock::duration d);

  // Whether the station's upgrade is ordered or watched (off the air at
  // any moment), and whether it takes part in a hop in flight.
  bool Upgrading(std::uint32_t teskid) const;
  bool InHop(std::uint32_t teskid) const;

 private:
  enum class Step { Relay, Order, Check };
  // A relay's stages: the package staged and the target asked; the walk up
  // the chain to the lowest holder; a hop to order; a hop to check.
  enum class Stage { Stage, Walk, Hop, Check };
  enum class Joined { No, Waiting, Arrived, Failed };
  struct RelayState {
    Stage stage = Stage::Stage;
    std::uint32_t target = 0;  // the device that must hold the file (a camera's station)
    std::uint32_t parent = 0;  // the target's parent
    ParentMap parents;
    HopCount count;
    common::Clock::steady_point start{};    // the first walk
    common::Clock::steady_point ordered{};  // the hop in flight
    std::uint32_t node = 0;                 // the walk: the next device asked
    std::uint32_t from = 0;                 // the hops: the device that holds the file
    std::vector<std::uint32_t> down;        // receivers above the target still to reach, the next at the back
    Joined joined = Joined::No;             // another relay's hop to the next receiver
  };
  struct Flight {
    std::int64_t pubId = 0;
    taskItem item;
    Step step = Step::Order;
    Step first = Step::Order;             // where its road began
    common::Clock::steady_point since{};  // the first order attempt, or the watch's start
    bool started = false;                 // `since` is set
    bool retrying = false;                // a check whose version read is tried again
    bool again = false;                   // its road was begun again after a failure
    bool blocked = false;                 // set aside until a hop or a flight ends
    RelayState relay;
  };
  using HopKey = std::pair<std::uint32_t, std::string>;  // receiver, send name
  struct HopInFlight {
    std::uint32_t from = 0;
    std::string owner;                 // the relay that ordered it
    std::vector<std::string> joiners;  // relays that wait for it
  };
  enum class Room { Device, Relay };
  // A question to a device about a package, from just before its login
  // until its answer: no hop to that device is ordered meanwhile.
  class Asking {
   public:
    Asking(Flights& f, HopKey key) : f_(f), it_(f.asking_.insert(std::move(key))) {}
    ~Asking() { f_.asking_.erase(it_); }
    Asking(const Asking&) = delete;
    Asking& operator=(const Asking&) = delete;

   private:
    Flights& f_;
    std::multiset<HopKey>::iterator it_;
  };

  static Flight NewFlight(std::int64_t pubId, const taskItem& item, Step step);
  void Start(const Context& ctx, Flight flight);
  // (Re)begins the flight's road at its first step; the wait until then.
  common::Clock::duration Begin(const Context& ctx, Flight& f);
  // Runs the first entry if it is due; whether one ran.
  bool RunDue(const Context& ctx);
  void Run(const Context& ctx, const std::string& serial);
  // The flight's step; the wait until its next one (none: it has ended).
  std::optional<common::Clock::duration> RelayStep(const Context& ctx, Flight& f);
  std::optional<common::Clock::duration> OrderStep(const Context& ctx, Flight& f);
  std::optional<common::Clock::duration> CheckStep(const Context& ctx, Flight& f);
  // The relay's steps after a hop ended, failed, or a walk failed.
  std::optional<common::Clock::duration> HopDone(const Context& ctx, Flight& f);
  std::optional<common::Clock::duration> HopFailed(const Context& ctx, Flight& f, const common::Error& e);
  std::optional<common::Clock::duration> WalkFailed(const Context& ctx, Flight& f, const common::Error& e);
  // Ends a hop in flight: its joiners learn the outcome, and every flight
  // set aside looks again.
  void EndHop(const HopKey& key, bool arrived);
  // Ends the hops a failed flight ordered, and leaves those it joined.
  void ReleaseHops(const std::string& serial);
  void WakeAll(const Context& ctx);
  bool HasRoom(Room room) const;
  void RunUntil(const Context& ctx, common::Clock::steady_point until, std::optional<Room> room);

  std::size_t limit_;
  std::size_t relays_;
  int stationCalls_;
  std::thread::id owner_;  // the task loop's thread
  bool pausing_ = false;   // a station call's pause runs entries
  std::map<std::string, Flight> flights_;  // by serial
  // The timer queue: (due, order of scheduling, serial); one entry per
  // flight that is not set aside.
  std::set<std::tuple<common::Clock::steady_point, std::uint64_t, std::string>> queue_;
  std::set<std::string> blocked_;         // flights set aside
  std::map<HopKey, HopInFlight> hops_;    // hop orders in flight
  std::multiset<HopKey> asking_;          // questions on their way (Asking)
  bool waitingOnAsk_ = false;             // a hop is set aside for one of them
  std::set<std::string> landed_;          // flights ended since the last task detail
  std::uint64_t seq_ = 0;
  bool running_ = false;  // an entry runs
};

// The task loop's own waits: d on the clock on the one-at-a-time road,
// Flights::WaitFor with devices in flight.
void LoopWait(const Context& ctx, common::Clock::duration d);

}  // namespace agent
