/*
 * Plays a whole site against which an agent can be run: three local HTTP servers, the database
 * rows of the site's devices, a served configuration and a journal of what happened. A request
 * first passes the request cap and the faults of the site file, and then reaches the handler of
 * its peer, which checks it and changes the shared state. Work that takes time is only queued
 * there. A ticker thread wakes about once a second, moves the queued transfers, approvals and
 * upgrades forward and writes the heartbeats. Handlers, ticker and the status queries share one
 * mutex, so the helpers beneath them rely on it being held already.
 */
#include "sim/simulator.h"

#include "common/md5.h"
#include "common/utf8.h"
#include "dbhelpers/record.h"
#include "qlog/failure.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace sim {

namespace {

using Json = nlohmann::ordered_json;

// A parameter sent more than once keeps its last value.
std::map<std::string, std::string> Form(const Request& req) {
  std::map<std::string, std::string> form;
  for (const auto& [k, v] : req.params) form[k] = v;
  return form;
}

// An absent key and an empty value look the same to the callers.
std::string Get(const std::map<std::string, std::string>& form, const std::string& key) {
  const auto it = form.find(key);
  return it == form.end() ? "" : it->second;
}

// Text that is no number gives 0. In the "from" field of a hop order 0 stands for the station
// server, so a missing sender means the server itself.
std::uint32_t Id(const std::string& s) {
  try {
    return static_cast<std::uint32_t>(std::stoul(s));
  } catch (...) {
    return 0;
  }
}

// The version a package brings: "<module>_<version>", where a difference
// package's version is "<from>~<to>[~<ext>]".
std::string Target(const std::string& package) {
  // "rom_V2.0" gives "V2.0". For "rom_V1.0~V2.0~x" the rest after the underscore is cut between
  // its two tildes, at 4 and 9, which again gives "V2.0". Only the first underscore splits, and a
  // name without one gives an empty version.
  const auto us = package.find('_');
  std::string v = us == std::string::npos ? "" : package.substr(us + 1);
  if (const auto t = v.find('~'); t != std::string::npos) {
    const auto t2 = v.find('~', t + 1);
    v = v.substr(t + 1, t2 == std::string::npos ? std::string::npos : t2 - t - 1);
  }
  return v;
}

// Takes an even number of lower-case hex digits, from 64 to 80; upper case is refused.
bool IsHexToken(const std::string& t) {
  if (t.size() < 64 || t.size() > 80 || t.size() % 2 != 0) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Packages travel under the first 12 hex digits of the MD5 of their name. This can't be reversed,
// so TaskBySendName finds a task by computing the name again for each of them.
std::string SendName(const std::string& packageFn) { return common::Md5Hex(packageFn).substr(0, 12); }

// Devices are keyed by teskid, so of two with the same one the later stays. Every pair of task and
// serial starts at status 0; Done and the two reports go by these pairs.
Simulator::Simulator(Site site, SimOptions opts) : site_(std::move(site)), opts_(std::move(opts)) {
  for (const auto& spec : site_.devices) devices_[spec.teskid] = Device{spec, spec.versions, {}, "idle"};
  for (const auto& t : site_.tasks)
    for (const auto& s : t.devices) status_[{t.pubID, s}] = 0;
}

// The flag is set first so that the ticker ends after its current pass, which may take another
// second of sleep. The journal is closed last because Tick still writes to it until the join.
Simulator::~Simulator() {
  stop_ = true;
  for (auto* server : {&kesa_, &hub_, &packages_})
    if (*server) (*server)->Stop();
  if (ticker_.joinable()) ticker_.join();
  if (journal_ != nullptr) std::fclose(journal_);
}

// Seconds since Start, the scale of the fault windows, the due times and "at" in the journal.
double Simulator::Now() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now() - start_).count();
}

// Milliseconds since the epoch, for values that leave the simulator, such as database times; not
// to be mixed with Now.
std::int64_t Simulator::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Does nothing without an open journal. Line and newline go out in one call, since request threads
// may write here without holding mu_, and the flush lets a reader follow the run as it happens.
void Simulator::Journal(const std::string& line) {
  if (journal_ == nullptr) return;
  std::fputs((line + "\n").c_str(), journal_);
  std::fflush(journal_);
}

// The order matters: the clock comes first because all times count from it, the tables before the
// servers whose handlers query them, and the ports before the configuration that names them. The
// ticker starts last, when everything it touches exists.
void Simulator::Start() {
  start_ = std::chrono::system_clock::now();
  if (!opts_.journalPath.empty()) journal_ = std::fopen(opts_.journalPath.c_str(), "a");
  // "at" in every later line counts from here; "unix" ties it to the wall clock.
  Journal(Json{{"at", 0.0}, {"event", "started"},
               {"unix", std::chrono::duration<double>(start_.time_since_epoch()).count()}}
              .dump());

  auto [params, err] = dbhelpers::ParseMySQL(opts_.dbUser + ":" + opts_.dbPass + "@tcp(" + opts_.dbHost + ":" +
                                              std::to_string(opts_.dbPort) + ")/" + opts_.dbName);
  qlog::Assert(err);
  // The site runs under a compressed clock, which shrinks these time-outs
  // too (10 s would be 0.1 s at x100): on a machine busy with other runs
  // the site's own database work must not fail for a late answer.
  params.connectTimeout = params.readTimeout = params.writeTimeout = 3600;
  db_ = std::make_shared<dbhelpers::DB>(params);
  db_->Exec(
      "CREATE TABLE IF NOT EXISTS device (teskid INT UNSIGNED NOT NULL PRIMARY KEY, props LONGTEXT NULL, "
      "updated BIGINT NULL, created DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3)) DEFAULT CHARSET=utf8mb4");
  // Nothing here adds rows to this table. Hub counts them to see that a new system token was
  // recorded.
  db_->Exec(
      "CREATE TABLE IF NOT EXISTS tokens (id BIGINT UNSIGNED NOT NULL PRIMARY KEY, app VARCHAR(64) NOT NULL, "
      "login BIGINT UNSIGNED NOT NULL, name VARCHAR(255) NOT NULL, valid BIGINT NOT NULL) DEFAULT CHARSET=utf8mb4");
  // WriteDevice does a plain INSERT on the primary key, so a row left by an earlier run has to go
  // first. Rows of other devices stay.
  for (const auto& [id, d] : devices_) {
    db_->Exec("DELETE FROM device WHERE teskid=?", id);
    WriteDevice(d);
  }
  // The rows were just written with the time of now: that is the first
  // heartbeat (a second one at once would hold up every peer of a large
  // site for seconds).
  lastBeat_ = Now();

  // Gives each server its own port and ties its peer name to every request it takes; Serve chooses
  // the handler by that name.
  auto route = [this](std::unique_ptr<HttpServer>& s, const std::string& peer) {
    s = std::make_unique<HttpServer>([this, peer](const Request& req, Response& res) { Serve(peer, req, res); });
    const int port = s->Listen();
    if (port <= 0) throw std::runtime_error("sitesim: no port for the " + peer);
    return port;
  };
  kesaPort_ = route(kesa_, "kesa");
  hubPort_ = route(hub_, "hub");
  packagePort_ = route(packages_, "packages");

  // A hub port or database host given in the options replaces the simulator's own in what the
  // agent is told; 0 and empty mean no replacement.
  const Json cfg = {{"ORLIN", {{"Host", "127.0.0.1"}, {"Port", opts_.agentHubPort != 0 ? opts_.agentHubPort : hubPort_}, {"Ident", site_.ident}, {"Proto", "http"}}},
                    {"DBHost", opts_.agentDbHost.empty() ? opts_.dbHost : opts_.agentDbHost},
                    {"DBPass", opts_.dbPass},
                    {"DataXfer", opts_.dataDir}};
  syscfg_ = std::make_unique<AbstractHttpServer>(opts_.socketName, HttpResponse(200, cfg.dump()));
  // With a second of sleep between passes, a timed event takes effect at the first tick after it
  // is due, not at the exact moment.
  ticker_ = std::thread([this] {
    while (!stop_) {
      Tick();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
}

void Simulator::WriteDevice(const Device& d) {
  // The parent is normally written as a string; the unreadable_record fault writes it as a bare
  // number instead. The install time is 30 days back, or "0" for a device that is not installed.
  // 30 days are 2,592,000,000 ms, more than 32 bits hold, hence the LL.
  Json props = {{"type", d.spec.type}, {"serial", d.spec.serial},
                {"parent", d.spec.faults.contains("unreadable_record") ? Json(d.spec.parent) : Json(std::to_string(d.spec.parent))},
                {"install_tx", d.spec.faults.contains("not_installed") ? "0" : std::to_string(NowMs() - 86400000LL * 30)}};
  // Only cameras carry their versions in the record. A station is asked for its own through
  // get_prop.
  if (d.spec.type == "camera") {
    props["swVer"] = d.versions.contains("ruod") ? d.versions.at("ruod") : "";
    props["appVer"] = d.versions.contains("vuod") ? d.versions.at("vuod") : "";
  }
  // Four days old for a device out of contact. Tick leaves such a device out of the heartbeat, so
  // the time stays old.
  const std::int64_t updated = d.spec.faults.contains("out_of_contact") ? NowMs() - 4LL * 86400000 : NowMs();
  db_->Exec("INSERT INTO device (teskid, props, updated) VALUES (?,?,?)", d.spec.teskid, props.dump(), updated);
}

// The first entry in site file order that fits wins, and its use is counted at once. The path is
// compared as a prefix and the window is half open: from 10 until 20 hits at 10 but no longer at
// 20.
const EndpointFault* Simulator::FaultFor(const std::string& path, const std::map<std::string, std::string>& form) {
  const double now = Now();
  // A mutex of its own, as Serve looks for faults before it takes mu_.
  std::lock_guard lock(faultMu_);
  for (const auto& f : site_.endpoints) {
    if (!f.pubID.empty() && Get(form, "pub_id") != f.pubID) continue;
    if (path.rfind(f.path, 0) != 0 || now < f.from || now >= f.until) continue;
    // With times 2 the first two fitting requests are hit and the third goes on to later entries;
    // 0 means no limit. Uses are counted by the entry's address, so site_.endpoints must not
    // change while the simulator runs.
    if (f.times > 0 && faultUses_[&f] >= f.times) continue;
    ++faultUses_[&f];
    return &f;
  }
  return nullptr;
}

// Returns true when the answer is complete and no handler may run. Such a request changes no site
// state: a faulted login issues no token, and a faulted call doesn't use up the one it brought.
bool Simulator::Faulted(const std::string& peer, const Request& req, const std::map<std::string, std::string>& form,
                        Response& res) {
  const EndpointFault* f = FaultFor(req.path, form);
  if (f == nullptr) return false;
  Json line{{"at", Now()}, {"peer", peer}, {"method", req.method}, {"path", req.path}, {"fault", f->fault}};
  RangeAsked(req, line);
  Journal(line.dump());
  if (f->fault == "refuse") {
    // A refusal is an HTTP 200 whose body carries the code 403, like the other answers made by
    // Reply.
    Reply(res, 403, "null", "refused by the site file");
  } else if (f->fault == "http500") {
    res.status = 500;
    res.set_content("down", "text/plain");
  } else if (f->fault == "malformed") {
    res.status = 200;
    // The JSON breaks off after the colon, so the status is fine but the body can't be parsed.
    res.set_content("{\"code\":200,\"data\":", "application/json");
  } else if (f->fault == "deep") {
    res.status = 200;
    res.set_content(std::string(200000, '['), "application/json");
  } else if (f->fault == "stall") {
    // The package is built without regard to ranges, so these faults start from the whole body
    // even when the agent tries to resume.
    Package(req, res, false);
    res.partial = res.body.size() / 2;
  } else if (f->fault == "trickle") {  // a few bytes now, a few every two minutes
    Package(req, res, false);
    // The body has at least 65536 bytes, so at 16 bytes every 120 s it would take more than five
    // days.
    res.partial = 16;
    res.then = Response::Then::Drip;
    res.dripBytes = 16;
    res.dripEvery = std::chrono::seconds(120);
  } else if (f->fault == "cut") {  // the uplink drops half-way
    Package(req, res, false);
    res.partial = res.body.size() / 2;
    res.then = Response::Then::Close;
  } else if (f->fault == "whole") {  // a server that ignores ranges
    Package(req, res, false);
  } else {  // slow: longer than the agent's time-out (unless told), then the real answer
    // Sleeps without holding a mutex, so other requests and the ticker go on. To the request cap,
    // a station server request still counts while it sleeps. A fault name not listed above ends up
    // here too.
    std::this_thread::sleep_for(std::chrono::duration<double>(f->seconds));
    return false;
  }
  return true;
}

// The data is pasted in as it is and must already be valid JSON; only the message is quoted. The
// HTTP status is 200 even for an error, which shows in "code" alone.
void Simulator::Reply(Response& res, int code, const std::string& data, const std::string& mesg) {
  res.status = 200;
  res.set_content("{\"code\":" + std::to_string(code) + ",\"data\":" + data + ",\"mesg\":" + common::JsonQuote(mesg) + "}",
                  "application/json");
}

void Simulator::Serve(const std::string& peer, const Request& req, Response& res) {
  const auto form = Form(req);
  // The requests the station server is serving, this one included.
  struct Count {
    // The destructor gives the place back on every way out of Serve. The number is taken from the
    // increment itself, so two requests arriving together can't both see the same count.
    std::atomic<int>& n;
    int now;
    explicit Count(std::atomic<int>& c) : n(c), now(++c) {}
    ~Count() { --n; }
  };
  std::optional<Count> serving;
  if (peer == "kesa") {
    serving.emplace(kesaRequests_);
    // With a cap of 2, the third request at the same time sees 3, is journalled as arriving while
    // 2 were being served and gets a 503. A cap of 0 turns the check off.
    if (site_.radio.maxRequests > 0 && serving->now > site_.radio.maxRequests) {
      Failure("request cap", req.method + " " + req.path + " while " + std::to_string(serving->now - 1) +
                                 " requests were being served");
      res.status = 503;
      res.set_content("busy", "text/plain");
      return;
    }
  }
  if (Faulted(peer, req, form, res)) return;
  {
    // Taken only after the faults, so a slow one doesn't hold up the site. The handlers must not
    // lock mu_ again.
    std::lock_guard lock(mu_);
    if (peer == "kesa") Kesa(req, form, res);
    else if (peer == "hub") Hub(req, form, res);
    else Package(req, res, true);
  }
  // Only the first four characters of a token in the form reach the journal: "kesa-12" becomes
  // "kesa***".
  Json masked = form;
  for (const char* secret : {"t", "token"})
    if (masked.contains(secret)) masked[secret] = masked[secret].get<std::string>().substr(0, 4) + "***";
  Json line{{"at", Now()}, {"peer", peer}, {"method", req.method}, {"path", req.path}, {"form", masked},
            {"http", res.status}, {"reply", res.body.size() < 300 ? res.body : res.body.substr(0, 300)}};
  RangeAsked(req, line);
  Journal(line.dump());
}

// The pointer leads into devices_, so it may be used only while mu_ is held; null means an unknown
// id.
Simulator::Device* Simulator::ByTeskid(std::uint32_t id) {
  const auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : &it->second;
}

Simulator::Device* Simulator::BySerial(const std::string& serial) {
  for (auto& [id, d] : devices_)
    if (d.spec.serial == serial) return &d;
  return nullptr;
}

const TaskSpec* Simulator::TaskBySendName(const std::string& sendFn) const {
  for (const auto& t : site_.tasks)
    if (SendName(t.package) == sendFn) return &t;
  return nullptr;
}

// A package counts as staged when the data directory holds both its body and its meta file, named
// by the MD5 of the send name, and the meta's uuid is that send name. Meta that doesn't parse, or
// has another shape, counts as not staged.
bool Simulator::Staged(const std::string& sendFn) const {
  namespace fs = std::filesystem;
  const fs::path dn = fs::path(opts_.dataDir) / "dn";
  const std::string key = common::Md5Hex(sendFn);
  std::ifstream meta(dn / (key + ".meta"));
  if (!fs::exists(dn / (key + ".body")) || !meta) return false;
  try {
    const Json m = Json::parse(meta);
    return m.value("uuid", "") == sendFn;
  } catch (const Json::exception&) {
    return false;
  }
}

// Each login pays for one call: the token is removed when it is first shown, even if the call then
// fails.
void Simulator::Kesa(const Request& req, const std::map<std::string, std::string>& form, Response& res) {
  if (req.path == "/api/login") {
    const std::string token = "kesa-" + std::to_string(++issued_);
    logins_.insert(token);
    latestToken_ = token;
    return Reply(res, 200, Json{{"token", token}, {"expire", NowMs() / 1000 + 3600}}.dump());
  }
  if (!logins_.erase(Get(form, "t"))) return Reply(res, 401, "null", "not logged in");
  // With this rule a second login spoils the first: after kesa-1 and then kesa-2 are issued, a
  // call with kesa-1 is refused and journalled, though it was never used.
  if (site_.radio.latestTokenOnly && Get(form, "t") != latestToken_) {
    Failure("superseded token", req.method + " " + req.path + " with a token older than the latest login");
    return Reply(res, 401, "null", "token superseded");
  }
  Device* dev = ByTeskid(Id(Get(form, "teskid")));
  if (dev == nullptr) return Reply(res, 404, "null", "no such device");

  if (req.path == "/api/telop/file" && req.method == "GET") {
    const std::string file = Get(form, "file");
    const std::string prefix = "downward/ready/";
    // "downward/ready/abc" asks whether the device holds "abc". A file gets there only when
    // Airtime lets its transfer arrive.
    const bool held = file.rfind(prefix, 0) == 0 && dev->files.contains(file.substr(prefix.size()));
    return Reply(res, 200, Json{{"Exist", held ? "y" : "n"}}.dump());
  }
  if (req.path == "/api/telop/file" && req.method == "POST") {
    const std::string fn = Get(form, "file");
    const std::uint32_t from = Id(Get(form, "from"));
    // The first hop comes from the station server and needs the package on disk; a later one needs
    // a sender that already holds the file.
    if (from == 0) {
      if (!Staged(fn)) return Reply(res, 404, "null", "package not staged");
    } else {
      Device* sender = ByTeskid(from);
      if (sender == nullptr || !sender->files.contains(fn)) return Reply(res, 409, "null", "the sender does not hold the file");
    }
    const TaskSpec* task = TaskBySendName(fn);
    // The length counts only when a link rate is set. A send name that fits no task still gets a
    // size, from a body made of the name itself.
    const double size = static_cast<double>(PackageBody(task == nullptr ? fn : task->package).size());
    const auto same = std::find_if(transfers_.begin(), transfers_.end(),
                                   [&](const Transfer& t) { return t.to == dev->spec.teskid && t.file == fn; });
    if (same != transfers_.end()) {
      // The receiver starts the transfer over.
      Failure("second order", "a second order of the hop of " + fn + " to " + dev->spec.serial + " while one is in flight");
      // Sender, due time and remaining bytes all start afresh, so no progress is kept and the
      // receiver never has two transfers of one file.
      same->from = from;
      same->due = Now() + site_.timing.hop;
      same->left = size;
      return Reply(res, 200, "null");
    }
    dev->step = "receiving";
    // Off the air while it upgrades: the order is taken, the file never comes.
    for (const std::uint32_t s : {from, dev->spec.teskid}) {
      // The answer is still 200, so the agent can notice only by the file not arriving.
      if (upgrading_.contains(s)) {
        Failure("hop through an upgrade", "a hop of " + fn + " through " + Name(s) + " while it upgrades");
        return Reply(res, 200, "null");
      }
    }
    // The order is accepted either way; with this fault nothing is queued and the file query keeps
    // answering "n".
    if (!dev->spec.faults.contains("never_receives"))
      transfers_.push_back({from, dev->spec.teskid, fn, Now() + site_.timing.hop, size});
    return Reply(res, 200, "null");
  }
  if (req.path == "/api/telop/get_prop") {
    if (dev->spec.type != "station") return Reply(res, 404, "null", "not a station");
    const std::string prop = Get(form, "props");
    auto v = [&](const char* mode) { return dev->versions.contains(mode) ? dev->versions.at(mode) : ""; };
    if (prop == "apps info")
      return Reply(res, 200, Json{{"props", {{"apps info", Json::array({{{"name", "main"}, {"ext_ver", v("app")}, {"rom_ver", v("app")}}})}}}}.dump());
    // The ROM version is reported with ".0" added, so V2.0 reads as "V2.0.0".
    if (prop == "rom ver") return Reply(res, 200, Json{{"props", {{"rom ver", v("rom") + ".0"}}}}.dump());
    if (prop == "PTT ver") return Reply(res, 200, Json{{"props", {{"PTT ver", v("ptt")}}}}.dump());
    if (prop == "RDT ver") return Reply(res, 200, Json{{"props", {{"RDT ver", v("rdt")}}}}.dump());
    return Reply(res, 200, "{\"props\":{}}");
  }
  if (req.path == "/api/telop/upgrade/camera" || req.path == "/api/telop/upgrade/station") {
    const std::string kind = req.path.substr(req.path.rfind('/') + 1);
    if (dev->spec.type != kind) return Reply(res, 400, "null", "not a " + kind);
    const TaskSpec* task = TaskBySendName(Get(form, "file"));
    if (task == nullptr) return Reply(res, 404, "null", "unknown package");
    // A camera takes the package from its parent station, a station from its own files.
    const Device* holder = kind == "camera" ? ByTeskid(dev->spec.parent) : dev;
    if (holder == nullptr || !holder->files.contains(Get(form, "file"))) return Reply(res, 412, "null", "the package is not there");
    dev->step = "upgrading";
    // Only the finished upgrade in Tick removes the device again. With never_upgrades none is
    // queued, so the device stays in this set and hops through it keep being lost.
    upgrading_.insert(dev->spec.teskid);
    if (kind == "station") {
      // Off the air from now: the transfers through it are lost.
      std::erase_if(transfers_, [&](const Transfer& t) {
        if (t.from != dev->spec.teskid && t.to != dev->spec.teskid) return false;
        Failure("upgrade during a hop", "the upgrade of " + dev->spec.serial + " ordered while a hop of " + t.file +
                                            " from " + Name(t.from) + " to " + Name(t.to) + " goes through it");
        return true;
      });
    }
    // Once due, the version taken from the package name is stored under the module the request
    // named.
    if (!dev->spec.faults.contains("never_upgrades"))
      pending_.push_back({Now() + site_.timing.upgrade, dev->spec.teskid, "upgrade", Get(form, "module"), Target(task->package)});
    return Reply(res, 200, "null");
  }
  Reply(res, 404, "null", "no such call");
}

void Simulator::Hub(const Request& req, const std::map<std::string, std::string>& form, Response& res) {
  if (req.path.rfind("/api/access/", 0) == 0) {
    if (req.path != "/api/access/" + site_.ident) return Reply(res, 404, "null", "unknown site");
    // A fresh system token must have been recorded since the last access.
    std::int64_t count = 0;
    dbhelpers::Scan(db_->QueryRow("SELECT COUNT(*) FROM tokens WHERE name='system' AND app='*'"), count);
    // The count must have grown since the last access that was granted. A refusal leaves the old
    // count, so a row recorded for a failed try still serves the next one.
    if (!IsHexToken(Get(form, "token")) || count <= systemTokens_) return Reply(res, 401, "null", "token refused");
    systemTokens_ = count;
    const std::string code = "access-" + std::to_string(++issued_);
    codes_.insert(code);
    return Reply(res, 200, common::JsonQuote(code));
  }
  // An access code, like a station server token, is good for one call.
  if (!codes_.erase(Get(form, "t"))) return Reply(res, 401, "null", "no access");
  if (req.path == "/api/teskid") {
    const Device* d = BySerial(Get(form, "serial"));
    if (d == nullptr) return Reply(res, 200, "{\"List\":[]}");
    return Reply(res, 200, Json{{"List", Json::array({{{"BOM", "bom-" + d->spec.type}, {"TeskID", std::to_string(d->spec.teskid)},
                                                        {"Serial", d->spec.serial}, {"Type", d->spec.type}}})}}.dump());
  }
  if (req.path == "/api/pub/fw" && req.method == "GET") {
    if (Get(form, "ident") != site_.ident) return Reply(res, 404, "null", "unknown site");
    // Without a pub_id the answer lists the tasks; with one it gives that task's devices, their
    // status and the download address.
    if (!form.contains("pub_id")) {
      Json list = Json::array();
      for (const auto& t : site_.tasks) list.push_back({{"hw_type", "sim"}, {"network", site_.network}, {"pub_id", t.pubID}});
      return Reply(res, 200, list.dump());
    }
    for (const auto& t : site_.tasks) {
      if (std::to_string(t.pubID) != Get(form, "pub_id")) continue;
      Json devs = Json::array();
      for (std::size_t i = 0; i < t.devices.size(); ++i)
        devs.push_back({{"id", t.pubID * 1000 + static_cast<long long>(i) + 1}, {"serial", t.devices[i]},
                        {"status", status_[{t.pubID, t.devices[i]}]}});
      const std::string url = "http://127.0.0.1:" + std::to_string(packagePort_) + "/packages/" + t.package;
      return Reply(res, 200, Json::array({{{"device", devs}, {"download", url}, {"network", site_.network}, {"prod", t.prod}}}).dump());
    }
    return Reply(res, 200, "[]");
  }
  if (req.path == "/api/pub/fw" && req.method == "POST") {
    // Device numbers are unique across tasks: pub_id * 1000 + position.
    const int status = std::atoi(Get(form, "status").c_str());
    const long long id = std::atoll(Get(form, "device_id").c_str());
    for (const auto& t : site_.tasks) {
      // Number 7002 gives position 2 in task 7, its second device. For task 6 it would be position
      // 1002, beyond the end of its list. This holds as long as no task has more than 1000
      // devices.
      const long long pos = id - t.pubID * 1000;
      if (pos < 1 || pos > static_cast<long long>(t.devices.size())) continue;
      const std::string& serial = t.devices[static_cast<std::size_t>(pos - 1)];
      status_[{t.pubID, serial}] = status;
      Journal(Json{{"at", Now()}, {"event", "status"}, {"pub_id", t.pubID}, {"serial", serial}, {"status", status}}.dump());
      // The step is only text for the view; a status not named here leaves it as it was.
      if (Device* d = BySerial(serial)) d->step = status == 4 ? "done" : status == 5 ? "failed" : status == 1 ? "delivered" : status == 3 ? "ordered" : d->step;
      // The approval is queued, not given. Tick grants it later, and only if the status is still 1
      // by then.
      if (status == 1) pending_.push_back({Now() + site_.timing.approve, 0, "approve", std::to_string(t.pubID), serial});
      return Reply(res, 200, "null");
    }
    return Reply(res, 404, "null", "no such device");
  }
  Reply(res, 404, "null", "no such call");
}

// The same name always gives the same bytes, so the ETag holds from one request to the next and a
// download can be resumed. The name in each line keeps packages apart.
std::string PackageBody(const std::string& name) {
  std::string body;
  while (body.size() < 64 * 1024) body += "firmware package " + name + "\n";
  return body;
}

// As a web server serves a file: with an ETag, and the part a Range asks
// for when If-Range (if any) names the ETag, unless told to ignore ranges.
void Simulator::Package(const Request& req, Response& res, bool ranges) {
  const std::string name = req.path.substr(req.path.rfind('/') + 1);
  std::string body = PackageBody(name);
  const std::string etag = "\"" + common::Md5Hex(body).substr(0, 16) + "\"";
  res.status = 200;
  res.fields = "ETag: " + etag + "\r\nAccept-Ranges: bytes\r\n";
  const auto field = [&](const char* key) {
    const auto it = req.fields.find(key);
    return it == req.fields.end() ? std::string() : it->second;
  };
  const std::string range = field("range");
  const std::string ifRange = field("if-range");
  // Presets the last byte of the body, which stands when the range names no end, as in
  // "bytes=100-".
  unsigned long long first = 0, last = body.size() - 1;
  char dash = 0;
  // Filled by %n, which sscanf doesn't count in its result. For "bytes=100-199" it becomes 10, and
  // the second scan reads 199 from there.
  int consumed = 0;
  // "bytes=<first>-" or "bytes=<first>-<last>"; anything else is ignored.
  const bool parsed = std::sscanf(range.c_str(), "bytes=%llu%c%n", &first, &dash, &consumed) == 2 && dash == '-' &&
                      (range.size() == static_cast<std::size_t>(consumed) ||
                       std::sscanf(range.c_str() + consumed, "%llu", &last) == 1);
  // An If-Range that names another ETag gets the whole body with 200, so parts of two different
  // bodies are never joined.
  if (ranges && parsed && (ifRange.empty() || ifRange == etag)) {
    const std::string total = std::to_string(body.size());
    if (first >= body.size() || last < first) {
      res.status = 416;
      res.fields += "Content-Range: bytes */" + total + "\r\n";
      body.clear();
    } else {
      last = std::min<unsigned long long>(last, body.size() - 1);
      res.status = 206;
      res.fields += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total + "\r\n";
      // Both ends belong to the range: 100 to 199 is 100 bytes, hence the + 1.
      body = body.substr(first, last - first + 1);
    }
  }
  res.set_content(body, "application/octet-stream");
}

void Simulator::RangeAsked(const Request& req, Json& line) {
  for (const char* key : {"range", "if-range"})
    if (const auto it = req.fields.find(key); it != req.fields.end()) line[key] = it->second;
}

// Only notes in the journal that a rule of the site was broken; what the request gets as an answer
// is up to the caller.
void Simulator::Failure(const std::string& rule, const std::string& what) {
  Journal(Json{{"at", Now()}, {"event", "failure"}, {"rule", rule}, {"what", what}}.dump());
}

std::string Simulator::Name(std::uint32_t teskid) {
  if (teskid == 0) return "the station server";
  const Device* d = ByTeskid(teskid);
  return d == nullptr ? std::to_string(teskid) : d->spec.serial;
}

// Moves the transfers on to the given time and delivers those that are through. With a link rate
// the remaining bytes decide, without one the fixed due time.
void Simulator::Airtime(double now) {
  // The wall clock can be set back; a negative step would add bytes to the transfers.
  const double dt = std::max(0.0, now - lastAirtime_);
  lastAirtime_ = now;
  if (site_.radio.linkRate > 0) {
    // Each station's airtime is split evenly among what uses it: the
    // transfers it sends or receives, and the upgrades of cameras under it.
    std::map<std::uint32_t, int> users;
    for (const Transfer& t : transfers_) {
      ++users[t.from];
      ++users[t.to];
    }
    for (const std::uint32_t id : upgrading_) {
      const Device* d = ByTeskid(id);
      if (d != nullptr && d->spec.type == "camera") ++users[d->spec.parent];
    }
    for (Transfer& t : transfers_) {
      // The busier end sets the pace. At a link rate of 1000, a station sending to two others has
      // two users, so each transfer gets 500 bytes a second. Both ends were counted above, so the
      // divisor is at least 1.
      const double rate = site_.radio.linkRate / std::max(users[t.from], users[t.to]);
      t.left -= rate * dt;
    }
  }
  // The file is handed over inside the test itself, which works because erase_if asks once for
  // each transfer.
  std::erase_if(transfers_, [&](const Transfer& t) {
    const bool arrived = site_.radio.linkRate > 0 ? t.left <= 0 : now >= t.due;
    if (!arrived) return false;
    if (Device* d = ByTeskid(t.to)) {
      d->files.insert(t.file);
      d->step = "holds file";
      Journal(Json{{"at", now}, {"event", "arrived"}, {"teskid", t.to}, {"file", t.file}}.dump());
    }
    return true;
  });
}

void Simulator::Tick() {
  std::lock_guard lock(mu_);
  const double now = Now();
  // Runs before the upgrades below are finished, so the time just passed is still shared with
  // cameras whose upgrade ends in this tick.
  Airtime(now);
  std::vector<Pending> later;
  for (const auto& p : pending_) {
    if (p.at > now) {
      later.push_back(p);
      continue;
    }
    if (p.what == "approve") {
      auto& s = status_[{std::stoll(p.a), p.b}];
      // A status that has moved on since the report is left alone, and a second approval for the
      // same device does nothing.
      if (s == 1) {
        s = 2;
        Journal(Json{{"at", now}, {"event", "approved"}, {"pub_id", std::stoll(p.a)}, {"serial", p.b}}.dump());
      }
      continue;
    }
    Device* d = ByTeskid(p.teskid);
    if (d == nullptr) continue;
    if (p.what == "upgrade") {
      upgrading_.erase(p.teskid);
      d->versions[p.a] = p.b;
      d->step = "upgraded";
      Journal(Json{{"at", now}, {"event", "upgraded"}, {"teskid", p.teskid}, {"module", p.a}, {"version", p.b}}.dump());
      if (d->spec.type == "camera") {
        const std::string key = p.a == "ruod" ? "$.swVer" : "$.appVer";
        // JSON_SET replaces this one field and leaves the rest of the record as it was written.
        db_->Exec("UPDATE device SET props=JSON_SET(props, ?, ?) WHERE teskid=?", key, p.b, p.teskid);
      }
    }
  }
  // Only the entries not yet due are kept; everything handled above is dropped here.
  pending_ = std::move(later);
  if (now - lastBeat_ >= site_.timing.heartbeat) {
    lastBeat_ = now;
    for (const auto& [id, d] : devices_) {
      if (d.spec.faults.contains("out_of_contact")) continue;
      db_->Exec("UPDATE device SET updated=? WHERE teskid=?", NowMs(), id);
    }
  }
  if (opts_.view) View();
}

// True when each device of each task has ended, with 4 for done or 5 for failed. A site without
// tasks is done at once.
bool Simulator::Done() const {
  std::lock_guard lock(mu_);
  // The agent reports nothing for a device that is not installed or whose
  // record it cannot read: those are done as they are.
  return std::all_of(status_.begin(), status_.end(), [this](const auto& kv) {
    for (const auto& [id, d] : devices_)
      if (d.spec.serial == kv.first.second && (d.spec.faults.contains("not_installed") || d.spec.faults.contains("unreadable_record")))
        return true;
    return kv.second == 4 || kv.second == 5;
  });
}

// Called from Tick with mu_ held, so it takes no lock.
void Simulator::View() {
  std::ostringstream out;
  std::size_t done = 0;
  for (const auto& [key, s] : status_) done += s == 4 || s == 5;
  const std::size_t total = status_.size();
  const int width = 30;
  // With 5 of 8 done, 30 * 5 / 8 gives 18 marks. No tasks at all shows a full bar and avoids
  // dividing by zero.
  const int filled = total == 0 ? width : static_cast<int>(width * done / total);
  out << "site " << site_.ident << "  [" << std::string(static_cast<std::size_t>(filled), '#')
      << std::string(static_cast<std::size_t>(width - filled), '.') << "] " << done << "/" << total << "\n";
  for (const auto& [key, s] : status_) {
    const Device* d = nullptr;
    for (const auto& [id, dev] : devices_)
      if (dev.spec.serial == key.second) d = &dev;
    char line[160];
    std::snprintf(line, sizeof line, "  task %-4lld %-10s %-8s status %d  %s\n", static_cast<long long>(key.first),
                  key.second.c_str(), d ? d->spec.type.c_str() : "?", s, d ? d->step.c_str() : "");
    out << line;
  }
  const std::string text = out.str();
  // Printed only when something changed, or a waiting site would repeat the same text every
  // second.
  if (text == lastView_) return;
  lastView_ = text;
  // A terminal is cleared and redrawn in place; in a file or pipe a line of dashes parts one state
  // from the next.
  if (isatty(STDOUT_FILENO)) std::fputs("\033[H\033[2J", stdout);
  else std::fputs("----\n", stdout);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Takes mu_ itself, unlike View, so it must not be called where the mutex is already held. The
// versions shown are those the devices run at that moment.
void Simulator::Summary(std::ostream& out) const {
  std::lock_guard lock(mu_);
  out << "task  device      type     status  versions\n";
  for (const auto& [key, s] : status_) {
    std::string versions;
    std::string type;
    for (const auto& [id, d] : devices_) {
      if (d.spec.serial != key.second) continue;
      type = d.spec.type;
      for (const auto& [m, v] : d.versions) versions += m + "=" + v + " ";
    }
    char line[200];
    std::snprintf(line, sizeof line, "%-5lld %-11s %-8s %-7d %s\n", static_cast<long long>(key.first), key.second.c_str(),
                  type.c_str(), s, versions.c_str());
    out << line;
  }
}

}  // namespace sim
