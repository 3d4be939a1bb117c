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
// the pauses are never shorter than alone, only longer. Of those due
// together, orders (a hop's, an upgrade's) run first, then questions,
// then checks: the station server's paced calls are the site's limit, and
// a check that comes later is more likely to find its wait over. When
// the calls are the limit (as many entries fall due before a check's call
// could go out as there are call sequences at once), a check that comes
// sooner after its order than any hop, or upgrade, of its package was yet
// seen done (by checks that all got an answer) gives way until then, for
// at most ten minutes from its order; with the calls free it goes out at
// its spacing. Side by side, a walk up the
// chain does not ask a device that this agent saw a hop fill (until a hop
// from it is refused or its upgrade is ordered), and the evaluation's
// version read goes by the lookup just made.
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
// - a station's own upgrade is not ordered while a listed device still
//   needs a hop through it (a relay in flight or one the cycle listed),
//   for at most the relay's 72 hours: the hops that go through a station
//   come first, so that a station that never upgrades holds only what
//   lies below it and still needs it. An order that finds a hop still
//   needed before its first attempt is set aside; one that the cycle
//   finds so is left for a later cycle. A relay needs the stations from
//   its target up to the lowest one above it that this agent saw the
//   package arrive at (and whose upgrade it has not tried to order since),
//   which sends it on: what lies above that takes part in none of its
//   hops.
// A flight that must wait for another is set aside and looks again
// whenever a hop or a flight ends; set aside, it holds no place, and its
// bounds count on (every bound counts from the flight's first step). A hop
// counts as in flight from just before its order goes out, so that no
// other flight can take it or its stations meanwhile, and until its
// receiver was asked at least 300 s later when the order's outcome is
// unknown (a time-out, a broken connection): the station server may carry
// it out all the same.
//
// The loop never waits for a place: each cycle reads every task's detail
// first, then hands the devices it found to move to Plan, which starts as
// many as there is room for (watches, then orders, then relays) and keeps
// the rest in line; a place that frees starts the next in line. The next
// cycle's plan replaces the line. A flight whose task has left the hub's
// list, or whose approval was taken back (2 to 1) before its order was
// accepted, ends at its next step with a log line and orders nothing more.
//
#pragma once

#include "common/clock.h"
#include "road/relay.h"
#include "road/task_item.h"
#include "road/versions.h"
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
  explicit Flights(std::size_t limit, std::size_t relays = 64, int stationCalls = 1);

  std::size_t Limit() const { return limit_; }
  std::size_t InFlight() const { return flights_.size(); }
  // Whether the device (by serial) is in flight.
  bool Flying(const std::string& serial) const { return flights_.contains(serial); }

  // The loop has fetched a task detail: what it says of a device is older
  // than the reports of flights that end from now on. Returns the
  // detail's number for LandedSince.
  std::uint64_t DetailFetched() { return ++detail_; }
  // Whether the device's flight ended after detail number `detail` was
  // fetched (what that detail says of it is stale).
  bool LandedSince(const std::string& serial, std::uint64_t detail) const;

  // The hub's task list of this cycle: flights of a task no longer in it
  // end at their next step.
  void TaskList(const Context& ctx, const std::set<std::int64_t>& pubIds);
  // What a task's detail says of its devices (serial, status): a device
  // whose order is not yet accepted and whose approval is taken back (1)
  // ends at its next step.
  void Statuses(const Context& ctx, std::int64_t pubId,
                const std::vector<std::pair<std::string, std::int64_t>>& statuses);

  // A device the cycle found to move, from its status: the relay (0, the
  // package staged first), the order (2) or the watch (3) of the item of
  // task pubId, as detail number `detail` said.
  struct Planned {
    std::int64_t pubId = 0;
    taskItem item;
    std::uint64_t detail = 0;
    std::vector<std::uint32_t> chain;  // a relay: its target and the stations above, nearest first (Plan reads them)
    std::optional<common::Clock::steady_point> heldSince;  // a station's order left for hops since
  };
  // The cycle's devices to move: they replace those in line, and as many
  // start as there is room for; the loop does not wait.
  void Plan(const Context& ctx, std::vector<Planned> devices);
  // What the cycle before found for the device of task pubId, listed
  // again with the same status, that still waits (in line for a place, or
  // a station's order left for hops): taken over with its new detail
  // number instead of being looked up and read again.
  std::optional<Planned> Waiting(std::int64_t pubId, const std::string& serial, std::int64_t status,
                                 std::uint64_t detail) const;
  // One device more in line (started if there is room).
  void Relay(const Context& ctx, std::int64_t pubId, const taskItem& item);
  void Order(const Context& ctx, std::int64_t pubId, const taskItem& item);
  void Watch(const Context& ctx, std::int64_t pubId, const taskItem& item);
  // The versions the loop read of a device of task pubId at status 0: a
  // relay of this agent that delivers its package keeps them, so that
  // the evaluation after its approval (2) need not read them again.
  void VersionsRead(std::int64_t pubId, const std::string& serial, const VersionResult& read,
                    common::Clock::steady_point at);
  // What was so kept of the device of task pubId, delivered less than an
  // hour before `now` (used once).
  std::optional<VersionResult> ReadAtDelivery(std::int64_t pubId, const std::string& serial,
                                              common::Clock::steady_point now);
  // Devices in line for a place, and relays that hold a place (not set
  // aside, nor woken and yet to take one back).
  std::size_t InLine() const { return line_.size(); }
  std::size_t Relaying() const;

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
  // any moment), whether it takes part in a hop in flight, and whether a
  // relay in flight still needs a hop to or from it.
  bool Upgrading(std::uint32_t teskid) const;
  bool InHop(std::uint32_t teskid) const;
  bool HopsNeed(std::uint32_t teskid) const;

 private:
  enum class Step { Relay, Order, Check };
  // A relay's stages: the package staged and the target asked; the walk up
  // the chain to the lowest holder; a hop to order; a hop to check.
  enum class Stage { Stage, Walk, Hop, Check };
  enum class Joined { No, Waiting, Arrived, Failed };
  struct RelayState {
    Stage stage = Stage::Stage;
    bool begun = false;        // the first step ran: `target` and `start` are set
    std::uint32_t target = 0;  // the device that must hold the file (a camera's station)
    std::uint32_t parent = 0;  // the target's parent
    ParentMap parents;
    HopCount count;
    common::Clock::steady_point start{};    // the first step
    common::Clock::steady_point ordered{};  // the hop in flight
    std::optional<common::Clock::steady_point> wanted;  // the next hop was first tried (its bound counts from here)
    std::uint32_t node = 0;                 // the walk: the next device asked
    std::uint32_t from = 0;                 // the hops: the device that holds the file
    std::vector<std::uint32_t> down;        // receivers above the target still to reach, the next at the back
    Joined joined = Joined::No;             // another relay's hop to the next receiver
    common::Error unknown;                  // the hop's order, of unknown outcome
    bool checkFailed = false;               // a check of the hop in flight failed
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
    bool attempted = false;               // an order's call was tried
    bool readFailed = false;              // a version read of the watch failed
    bool holds = true;                    // it holds a place (not set aside)
    std::optional<common::Clock::steady_point> heldSince;  // a station's order left for hops since
    std::string gone;                     // why it ends at its next step
    std::vector<std::uint32_t> chain;     // a relay: its target and the stations above, as planned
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

  static Step FirstStep(const taskItem& item);
  // Starts the devices in line while there is room.
  void StartLine(const Context& ctx);
  void Start(const Context& ctx, const Planned& p);
  // The stations whose hops the relay still needs.
  void HopStations(const Flight& f, std::set<std::uint32_t>& out) const;
  // The stations that a relay of package fn along `chain` (its target,
  // then the stations above it, nearest first) still needs hops through:
  // up to the lowest one seen to hold the package, or the whole chain.
  void ChainNeeds(const std::vector<std::uint32_t>& chain, const std::string& fn,
                  std::set<std::uint32_t>& out) const;
  // The index in `chain` (as above) of the lowest station above the target
  // seen to hold package fn; chain.size() when none is.
  std::size_t LowestHolder(const std::vector<std::uint32_t>& chain, const std::string& fn) const;
  // The stations that the relays in flight still need hops through.
  std::set<std::uint32_t> RelaysInFlightNeed() const;
  // Marks the flight to end at its next step (one set aside: now).
  void Gone(const Context& ctx, const std::string& serial, Flight& f, const char* why);
  // Ends the flight (its task or approval gone), logged.
  void EndGone(const Context& ctx, const std::string& serial);
  // (Re)begins the flight's road at its first step; the wait until then.
  common::Clock::duration Begin(const Context& ctx, Flight& f);
  // How soon an entry of the flight should run when several are due (0
  // first).
  static int Urgency(const Flight& f);
  // Runs the most urgent entry that is due; whether one ran.
  bool RunDue(const Context& ctx);
  void Run(const Context& ctx, const std::string& serial);
  // The flight's step; the wait until its next one (none: it has ended).
  std::optional<common::Clock::duration> RelayStep(const Context& ctx, Flight& f);
  std::optional<common::Clock::duration> OrderStep(const Context& ctx, Flight& f);
  std::optional<common::Clock::duration> CheckStep(const Context& ctx, Flight& f);
  // The relay's stages.
  std::optional<common::Clock::duration> StageStep(const Context& ctx, Flight& f);
  std::optional<common::Clock::duration> WalkStep(const Context& ctx, Flight& f);
  std::optional<common::Clock::duration> HopStep(const Context& ctx, Flight& f);
  std::optional<common::Clock::duration> CheckHopStep(const Context& ctx, Flight& f);
  // Sets the flight aside; a relay past its bound fails instead.
  common::Clock::duration SetAside(const Context& ctx, Flight& f);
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
  // A device was found without the file: a walk within the next minute
  // goes past it without asking again (a hop to it that arrives ends
  // that).
  void FoundAbsent(const Context& ctx, const HopKey& key);
  bool FoundAbsentLately(const Context& ctx, const HopKey& key) const;
  // Reports the relay's package delivered (1), and keeps what was read of
  // the device at its evaluation.
  void Delivered(const Context& ctx, const Flight& f);
  // The hops a relay still has to make (before its walk: its chain's).
  static std::size_t HopsAhead(const Flight& f);
  // The receiver of a relay's next hop, as far as it is known, and how
  // many packages a station was seen to receive.
  std::uint32_t NextReceiver(const Flight& f) const;
  std::size_t Holds(std::uint32_t teskid) const;
  // A relay's place in the tree: its target's depth, a camera one below.
  static std::size_t Depth(const taskItem& item, const std::vector<std::uint32_t>& chain);
  bool HasRoom(Room room) const;
  // Whether a flight set aside may take a place again.
  bool HasPlace(const Flight& f) const;
  void RunUntil(const Context& ctx, common::Clock::steady_point until);
  // When a check of the flight is likely to find its wait over: its hop's
  // order (or its upgrade's) plus the shortest time after which one of
  // the same package was seen done, at most kGiveWayMost; none when
  // nothing is known yet.
  std::optional<common::Clock::steady_point> Ripe(const Flight& f) const;
  // Keeps the time after which a hop or an upgrade of package fn was seen
  // done, when it is the shortest yet (only checks that all got an
  // answer count: a failed one makes the time longer than the wait).
  static void Seen(std::map<std::string, common::Clock::duration>& seen, const std::string& fn,
                   common::Clock::duration age);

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
  std::set<HopKey> arrived_;              // hops seen arriving (their receivers hold the file)
  std::map<HopKey, common::Clock::steady_point> absent_;  // devices found without the file, when
  std::multiset<HopKey> asking_;          // questions on their way (Asking)
  bool waitingOnAsk_ = false;             // a hop is set aside for one of them
  std::map<std::string, std::uint64_t> landed_;  // flights ended: the last detail fetched before
  std::uint64_t detail_ = 0;                     // details fetched
  struct Read {
    std::int64_t pubId = 0;
    common::Clock::steady_point at{};
    VersionResult read;
    std::optional<common::Clock::steady_point> delivered;  // by a relay of this agent
  };
  std::map<std::string, Read> reads_;            // versions read at status 0, by serial
  std::vector<Planned> line_;                    // devices waiting for a place, the first at the front
  std::map<std::string, Planned> held_;           // station orders left for hops (heldSince set)
  bool lineStale_ = false;                       // a cycle began: its plan comes
  std::map<std::string, common::Clock::duration> hopSeen_, upgradeSeen_;  // by send name
  std::uint64_t seq_ = 0;
  bool running_ = false;  // an entry runs
};

// The task loop's own waits: d on the clock on the one-at-a-time road,
// Flights::WaitFor with devices in flight.
void LoopWait(const Context& ctx, common::Clock::duration d);

}  // namespace agent
