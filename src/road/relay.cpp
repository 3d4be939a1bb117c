/*
 * Brings a package file to one device by climbing its chain of parents to a holder and ordering
 * downloads level by level back down. sendFile drives this: checkFiles recurses upward with
 * presence queries, and as the calls return each level orders its own copy through hopFn, which
 * blocks until the file shows up. Presence is asked under the downward/ready/ path, while a hop
 * order carries the bare name.
 */
#include "road/relay.h"

#include "dbhelpers/record.h"
#include "peers/service_client.h"
#include "qlog/failure.h"
#include "road/flights.h"

#include <vector>

namespace agent {

namespace {

constexpr const char* kReady = "downward/ready/";

// Measured on the monotonic clock, so a step of the wall clock neither shortens nor stretches the
// bound; exactly 72 hours already counts as past.
bool Past(const Context& ctx, common::Clock::steady_point start) {
  return ctx.clock->monotonic() - start >= kRelayLimit;
}

}  // namespace

// A raised failure becomes the returned error, so the caller can tell a failed query (false with
// an error) from an absent file (false without one).
std::pair<bool, common::Error> StatFile(const Context& ctx, std::uint32_t teskid, const std::string& file) {
  bool present = false;
  common::Error err;
  qlog::Catch(&err, [&] {
    const std::string token = kesaLogin(ctx);
    std::string exist;
    qlog::Assert(kesaGet(ctx, "/api/telop/file",
                         {{"t", {token}}, {"teskid", {std::to_string(teskid)}}, {"file", {file}}},
                         [&](const Json& d) {
                           ReadObject(d, {{"Exist", [&](const Json& v) { ReadString(v, exist, "Exist"); }}},
                                      "statFileReply");
                         }));
    present = exist == "y";
  });
  if (err) return {false, err};
  return {present, nullptr};
}

namespace {

// The hop order; `posted` says whether its call was made (a failed login
// makes none).
common::Error PostHop(const Context& ctx, std::uint32_t from, std::uint32_t to, const std::string& file,
                      bool& posted) {
  posted = false;
  common::Error err;
  qlog::Catch(&err, [&] {
    const std::string token = kesaLogin(ctx);
    // Set between login and post: if kesaLogin raises, this line is not reached and the caller
    // knows that no order went out.
    posted = true;
    qlog::Assert(kesaPost(ctx, "/api/telop/file",
                          {{"t", {token}},
                           {"teskid", {std::to_string(to)}},
                           {"from", {std::to_string(from)}},
                           {"file", {file}}},
                          nullptr));
  });
  return err;
}

}  // namespace

common::Error SendFile(const Context& ctx, std::uint32_t from, std::uint32_t to, const std::string& file) {
  bool posted = false;
  return PostHop(ctx, from, to, file, posted);
}

bool TargetHolds(const Context& ctx, std::uint32_t target, const std::string& fn) {
  const auto [present, err] = StatFile(ctx, target, kReady + fn);
  qlog::Assert(err);
  if (present) ctx.debug("文件[ {{fn}} ] 在设备[ {{lid}} ]上已存在", "fn", fn, "lid", target);
  return present;
}

bool AskHolder(const Context& ctx, std::uint32_t node, const std::string& fn) {
  ctx.debug("正在询问[ {{lid}} ]是否存升级文件[ {{fn}} ]", "lid", node, "fn", fn);
  const auto [present, err] = StatFile(ctx, node, kReady + fn);
  qlog::Assert(err);
  if (present) {
    ctx.debug("设备[ {{lid}} ]上已存在升级文件[ {{fn}} ]", "lid", node, "fn", fn);
  } else {
    ctx.debug("设备[ {{lid}} ]上不存在升级文件[ {{fn}} ]", "lid", node, "fn", fn);
  }
  return present;
}

void OrderHop(const Context& ctx, std::uint32_t from, std::uint32_t to, const std::string& fn) {
  ctx.debug("正在给{{t}}下发从{{s}}下载升级文件[ {{fn}} ]的指令...", "t", to, "s", from, "fn", fn);
  qlog::Assert(SendFile(ctx, from, to, fn));
  ctx.debug("已给{{t}}下发下载升级文件的指令", "t", to);
}

HopOrder OrderHopOnce(const Context& ctx, std::uint32_t from, std::uint32_t to, const std::string& fn) {
  ctx.debug("正在给{{t}}下发从{{s}}下载升级文件[ {{fn}} ]的指令...", "t", to, "s", from, "fn", fn);
  bool posted = false;
  HopOrder out;
  out.err = PostHop(ctx, from, to, fn, posted);
  if (!out.err) {
    ctx.debug("已给{{t}}下发下载升级文件的指令", "t", to);
    return out;
  }
  // A failed login leaves posted false, so unknown is false; a time-out in the post leaves posted
  // true with no PeerRefusal, so unknown is true.
  out.unknown = posted && out.err.as<PeerRefusal>() == nullptr;
  return out;
}

std::pair<bool, common::Error> CheckHop(const Context& ctx, std::uint32_t to, const std::string& fn) {
  ctx.debug("检查文件[ {{fn}} ]在设备[ {{t}} ]上是否存在...", "fn", fn, "t", to);
  return StatFile(ctx, to, kReady + fn);
}

bool HopArrived(const Context& ctx, std::uint32_t to, const std::string& fn) {
  // A failed check was logged by StatFile and counts as not found.
  return CheckHop(ctx, to, fn).first;
}

void HopLanded(const Context& ctx, std::uint32_t to, const std::string& fn, common::Clock::steady_point ordered) {
  ctx.debug("文件[ {{fn}} ]在设备[ {{t}} ]上已存在", "fn", fn, "t", to);
  ctx.metrics->HopDone(std::chrono::duration<double>(ctx.clock->monotonic() - ordered).count());
}

void RelayBound(const Context& ctx, common::Clock::steady_point start, const std::string& fn, std::uint32_t to) {
  qlog::Assert(!Past(ctx, start), "file %s did not reach device %d within 72 hours", fn, static_cast<int>(to));
}

// The time runs from the accepted order, since OrderHop raises on a refusal. The bound is tested
// after a check that found nothing, so a file seen in the last round still counts even if 72 hours
// have gone by meanwhile.
void hop(const Context& ctx, std::uint32_t from, std::uint32_t to, const std::string& fn) {
  OrderHop(ctx, from, to, fn);
  const auto started = ctx.clock->monotonic();
  for (;;) {
    LoopWait(ctx, kHopCheck);
    if (HopArrived(ctx, to, fn)) break;
    RelayBound(ctx, started, fn, to);
  }
  HopLanded(ctx, to, fn, started);
}

ParentMap BuildParentMap(const Context& ctx, std::uint32_t target) {
  ParentMap parents;
  std::vector<std::uint32_t> chain{target};
  for (std::uint32_t current = target;;) {
    std::uint32_t parent = 0;
    dbhelpers::Scan(ctx.db->QueryRow("SELECT JSON_UNQUOTE(JSON_EXTRACT(props,\"$.parent\")) FROM device WHERE teskid=?",
                                     current),
                    parent);
    // Recorded before both exit tests, so the root is in the map with parent 0, and a device that
    // names itself as parent is caught as a loop.
    parents[current] = parent;
    if (parent == 0) return parents;
    if (parents.contains(parent)) {
      std::string shown;
      for (const auto d : chain) shown += std::to_string(d) + " -> ";
      qlog::Raise(common::Errorf("the parent chain of device %d loops: %s%d", static_cast<int>(target), shown,
                                 static_cast<int>(parent)));
    }
    chain.push_back(parent);
    current = parent;
  }
}

// True means that node holds the file on return. With 20 below 10 and the file on 10 alone, 20 is
// asked, then 10, and then hopFn(10, 20) runs.
bool checkFiles(const Context& ctx, const std::string& fn, std::uint32_t node, const ParentMap& parents,
                const HopFn& hopFn) {
  bool ok = false;
  // Each level catches its own failure and hands back an empty error, which ends it here; the
  // calling level sees just false, so one failure is logged once.
  qlog::Catch([&](common::Error e) {
    if (e) {
      ctx.log("checkFiles", "error", e);
      ok = false;
    }
    return common::Error();
  }, [&] {
    if (node == 0 || AskHolder(ctx, node, fn)) {
      ok = true;
      return;
    }
    const auto it = parents.find(node);
    const std::uint32_t p = it == parents.end() ? 0 : it->second;
    if (p != 0 && !checkFiles(ctx, fn, p, parents, hopFn)) return;  // ok stays false
    hopFn(p, node, fn);
    ok = true;
  });
  return ok;
}

HopCount::HopCount(const ParentMap& parents, std::uint32_t target) {
  int l = 0;
  // Bound: the chain is finite and free of loops (BuildParentMap).
  for (std::uint32_t node = target;; node = parents.at(node)) {
    // For the chain 30 -> 20 -> 10 -> 0 the levels are 30:0, 20:1, 10:2 and 0:3; address 0 needs
    // one because a road may begin there.
    level_[node] = l++;
    if (node == 0) break;
  }
}

void HopCount::Show(const Context& ctx, std::uint32_t from, std::uint32_t to) {
  // An empty lastTo_ differs from every address, so the first hop sets the total. With the levels
  // 30:0, 20:1, 10:2, the hop 10 to 20 shows 1 of 2; the hop 20 to 30 keeps the total and shows 2
  // of 2.
  if (lastTo_ != from) hops_ = level_[from];
  lastTo_ = to;
  ctx.rollout->Hop(hops_ - level_[to], hops_, from);
}

void sendFile(const Context& ctx, std::uint32_t target, const std::string& fn) {
  if (TargetHolds(ctx, target, fn)) return;
  const ParentMap parents = BuildParentMap(ctx, target);
  const std::uint32_t parent = parents.at(target);
  HopCount count(parents, target);
  const HopFn hopFn = [&](std::uint32_t from, std::uint32_t to, const std::string& f) {
    count.Show(ctx, from, to);
    hop(ctx, from, to, f);
  };
  const auto start = ctx.clock->monotonic();
  // Each attempt walks the chain afresh, so a device that received the file earlier answers as a
  // holder. start lies before the start of the hops made in here, so once one of them has used up
  // its 72 hours, this bound has passed too and raises, naming parent.
  while (!checkFiles(ctx, fn, parent, parents, hopFn)) {
    RelayBound(ctx, start, fn, parent);
    LoopWait(ctx, kRelayRetry);
  }
  // This last hop lies outside the retry loop, so its failure, a refused order included, leaves
  // sendFile as raised.
  hopFn(parent, target, fn);
}

}  // namespace agent
