// Devices in flight: with parallel.devices above 0 the task loop does not
// sit out a device's upgrade order or its watch. A device of status 2 or 3
// becomes a flight, a small state machine (order, then watch) whose waits
// are entries of a timer queue; the loop's thread runs the entries that
// fall due whenever the loop waits itself (a relay's checks, a failing
// task's retry, the rest between cycles), so one thread drives them all
// and a device that never upgrades holds nobody but itself.
//
// Per device the road is the one-at-a-time road, step for step: the same
// requests in the same order, attempts of the order until one is accepted
// (10 s apart after a failed login), the report 3, checks 120 s apart with
// version reads retried a minute apart, the 72-hour bounds, then 4 or 5.
// An entry runs whole, its station-server call sequence (login, pause,
// call) included, before the next one starts, and never inside another
// request: hub calls stay one at a time. Entries run one after another,
// so when many fall due together the later ones run late: the pauses are
// never shorter than alone, only longer. A device is in flight once: the
// loop leaves it alone, whatever the task detail in hand says, until its
// flight ends. No hop goes from or to a station in flight. Nothing is
// persisted: after a restart every device resumes from the status the hub
// holds.
//
// Not thread-safe: the task loop's thread alone uses it. Nothing raises
// out of an entry: a failure is logged as the loop logs a failed device,
// and, as the loop does, the device's road is begun once more (an order,
// or a watch from then); a second failure ends the flight, and the next
// cycle takes the device up again from what the hub holds.
#pragma once

#include "common/clock.h"
#include "road/task_item.h"
#include "view/context.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

namespace agent {

class Flights {
 public:
  explicit Flights(std::size_t limit);

  std::size_t Limit() const { return limit_; }
  std::size_t InFlight() const { return flights_.size(); }
  // Whether the device (by serial) is in flight.
  bool Flying(const std::string& serial) const { return flights_.contains(serial); }

  // The item's road from here as a flight: the order (status 2), or the
  // watch (status 3), of the item of task pubId. When the limit is reached
  // the loop first waits, running entries, until a flight ends.
  void Order(const Context& ctx, std::int64_t pubId, const taskItem& item);
  void Watch(const Context& ctx, std::int64_t pubId, const taskItem& item);

  // The loop waits d; the entries that fall due meanwhile run, each when
  // it is due (the wait may end later than d by the last entry's run).
  void WaitFor(const Context& ctx, common::Clock::duration d);

  // Whether the station is in flight (ordered or watched: off the air at
  // any moment). A hop from or to such a station waits, running entries,
  // until its flight has ended (ClearForHop). The converse needs no wait:
  // only the loop starts flights, never while it relays.
  bool Upgrading(std::uint32_t teskid) const;
  void ClearForHop(const Context& ctx, std::uint32_t from, std::uint32_t to);

 private:
  enum class Step { Order, Check };
  struct Flight {
    std::int64_t pubId = 0;
    taskItem item;
    Step step = Step::Order;
    Step first = Step::Order;             // where its road began
    common::Clock::steady_point since{};  // the first order attempt, or the watch's start
    bool started = false;                 // `since` is set
    bool retrying = false;                // a check whose version read is tried again
    bool again = false;                   // its road was begun again after a failure
  };

  void Start(const Context& ctx, Flight flight);
  // (Re)begins the flight's road at its first step; the wait until then.
  common::Clock::duration Begin(const Context& ctx, Flight& f);
  // Runs the first entry if it is due; whether one ran.
  bool RunDue(const Context& ctx);
  void Run(const Context& ctx, const std::string& serial);
  // The flight's step; the wait until its next one (none: it has ended).
  std::optional<common::Clock::duration> OrderStep(const Context& ctx, Flight& f);
  std::optional<common::Clock::duration> CheckStep(const Context& ctx, Flight& f);
  void RunUntil(const Context& ctx, common::Clock::steady_point until, bool untilRoom);

  std::size_t limit_;
  std::map<std::string, Flight> flights_;  // by serial
  // The timer queue: (due, order of scheduling, serial); one entry per flight.
  std::set<std::tuple<common::Clock::steady_point, std::uint64_t, std::string>> queue_;
  std::uint64_t seq_ = 0;
  bool running_ = false;  // an entry runs
};

// The task loop's own waits: d on the clock on the one-at-a-time road,
// Flights::WaitFor with devices in flight.
void LoopWait(const Context& ctx, common::Clock::duration d);

}  // namespace agent
