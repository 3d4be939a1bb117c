/*
 * Turns the start-up inputs into a filled Context. loadConfig drives the sequence: ReadConfigFile
 * sets defaults and lays the YAML file over them through ParseConfig, the log directory is locked
 * and the log opened, getSysCfg fetches the station server's settings over an abstract Unix
 * socket, and those settings then give the staging directory and the database connection. Each
 * stage uses what the one before it left in the Context, so the order matters. The helpers report
 * failure by raising qlog::Failure, which loadConfig catches and returns as an error.
 */
#include "agent/config.h"

#include "agent/instance_lock.h"
#include "agent/settings.h"
#include "agent/staging_dir.h"
#include "dbhelpers/dsn.h"
#include "peers/curl_easy.h"
#include "peers/json_fold.h"
#include "qlog/failure.h"
#include "qlog/rotate.h"

#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace agent {

namespace {

namespace fs = std::filesystem;

// --- the YAML file ------------------------------------------------------------

[[noreturn]] void YamlFail(const YAML::Node& node, const std::string& why) {
  qlog::Raise(common::Errorf("yaml: line %d: %s", node.Mark().line + 1, why));
}

// Whatever is neither a scalar nor a sequence is called a mapping, so callers deal with null
// before they ask for this text.
std::string Shown(const YAML::Node& node) {
  if (node.IsScalar()) return "\"" + node.Scalar() + "\"";
  if (node.IsSequence()) return "a sequence";
  return "a mapping";
}

// A mapping whose keys are all different.
void CheckMapping(const YAML::Node& node, const std::string& what) {
  if (!node.IsMap()) YamlFail(node, "cannot read " + Shown(node) + " as " + what);
  // Loading alone does not refuse a repeated key, so the keys are collected here and the second
  // occurrence is reported at its own line.
  std::set<std::string> seen;
  for (const auto& kv : node) {
    // A key that is not a scalar counts as the empty text, so two such keys in one mapping are
    // duplicates of each other.
    const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
    if (!seen.insert(key).second) YamlFail(kv.first, "mapping key \"" + key + "\" already defined");
  }
}

// A scalar that YAML itself resolves to the type: plain (unquoted) or
// tagged with it.
bool Resolvable(const YAML::Node& node, const char* type) {
  // yaml-cpp gives a plain untagged scalar the tag "?" and a quoted one "!", so 2271 may be read
  // as an integer while "2271" in quotes is refused.
  return node.IsScalar() && (node.Tag() == "?" || node.Tag() == std::string("tag:yaml.org,2002:") + type);
}

// Reads a signed 64-bit integer in decimal, or in hexadecimal, octal or binary after 0x, 0o or 0b.
// The sign and the prefix are taken off by hand and strtoull reads the rest as a magnitude; out is
// written only once every check has passed.
void ReadInt(const YAML::Node& node, std::int64_t& out, const std::string& key) {
  if (node.IsNull()) return;  // leaves the default
  if (!Resolvable(node, "int")) YamlFail(node, "cannot read " + Shown(node) + " as an integer for " + key);
  std::string s = node.Scalar();
  bool negative = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  // At least one character must follow the prefix: a bare "0x" stays decimal, and strtoull then
  // stops at the x, which is refused below. Without a prefix a leading zero means nothing, so 010
  // is 10.
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'o' || s[i + 1] == 'b')) {
    base = s[i + 1] == 'x' ? 16 : s[i + 1] == 'o' ? 8 : 2;
    i += 2;
  }
  const std::string digits = s.substr(i);
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  // strtoull accepts a sign of its own, so a second one, as in "+-5", is caught here; end then
  // stays null and the check below refuses the text.
  const unsigned long long magnitude = digits.empty() || digits[0] == '-' || digits[0] == '+'
                                           ? 0
                                           : std::strtoull(digits.c_str(), &end, base);
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not.
  const bool limit = negative ? magnitude > static_cast<unsigned long long>(INT64_MAX) + 1
                              : magnitude > static_cast<unsigned long long>(INT64_MAX);
  if (digits.empty() || end == nullptr || *end != '\0' || errno == ERANGE || limit)
    YamlFail(node, "cannot read " + Shown(node) + " as an integer for " + key);
  // The negation is done unsigned, where it wraps: a magnitude of 5 becomes 2^64 - 5, which
  // converts to -5. Negating a signed value instead would overflow for the lowest integer.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Takes three spellings each of true and false; others, such as yes or on, and quoted words fall
// through to the error. Null keeps the value already in out.
void ReadBool(const YAML::Node& node, bool& out, const std::string& key) {
  if (node.IsNull()) return;
  if (Resolvable(node, "bool")) {
    const std::string& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") {
      out = true;
      return;
    }
    if (s == "false" || s == "False" || s == "FALSE") {
      out = false;
      return;
    }
  }
  YamlFail(node, "cannot read " + Shown(node) + " as a boolean for " + key);
}

// Takes a scalar of any kind, quoted or not, so an unquoted 10 becomes the text "10". A quoted
// empty text overwrites out, whereas null leaves it alone.
void ReadText(const YAML::Node& node, std::string& out, const std::string& key) {
  if (node.IsNull()) return;
  if (!node.IsScalar()) YamlFail(node, "cannot read " + Shown(node) + " as a text for " + key);
  out = node.Scalar();
}

// --- the system configuration ---------------------------------------------

// Who may hand out the system configuration, and what the check found.
struct PeerCheck {
  // User ids that may answer; getSysCfg fills the list before the transfer starts.
  std::vector<uid_t> allowed;
  // Stays -1 until OnSocket has seen a socket, and OnConnected refuses the peer in that case.
  int fd = -1;
  // Empty unless OnConnected aborted the transfer; getSysCfg raises this text in place of curl's
  // own error.
  std::string refusal;
};

// curl calls this when it has created the socket, before connecting. The descriptor is kept
// because the later pre-request callback is not given it.
int OnSocket(void* data, curl_socket_t fd, curlsocktype) {
  static_cast<PeerCheck*>(data)->fd = fd;
  return CURL_SOCKOPT_OK;
}

// Runs once the connection is made and before the request is sent.
int OnConnected(void* data, char*, char*, int, int) {
  auto* check = static_cast<PeerCheck*>(data);
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED has the kernel name the process at the other end, so the identity does not depend
  // on anything the peer sends.
  if (check->fd < 0 || getsockopt(check->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    check->refusal = std::string("system configuration: cannot identify the peer: ") + std::strerror(errno);
    return CURL_PREREQFUNC_ABORT;
  }
  if (std::find(check->allowed.begin(), check->allowed.end(), cred.uid) == check->allowed.end()) {
    // The message repeats the uid as a ready setting: a peer running as 1001 yields "kesa_uid:
    // 1001".
    check->refusal = common::Errorf(
                         "system configuration refused: the peer (uid %d, pid %d) is neither root, the agent's "
                         "user nor kesa_uid; if it is the station server, set \"kesa_uid: %d\" in the configuration",
                         static_cast<int>(cred.uid), static_cast<int>(cred.pid), static_cast<int>(cred.uid))
                         .message();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Counts the parser's events and stops it past a limit. yaml-cpp 0.7 loops
// for ever on some malformed texts (a tag before a stray ']' makes it
// emit null nodes without end, until memory runs out); no configuration
// file has anywhere near this many events.
class EventLimit final : public YAML::EventHandler {
 public:
  // The handlers ignore what the events carry; the first pass in ParseConfig needs nothing but
  // their number.
  void OnDocumentStart(const YAML::Mark&) override { Count(); }
  void OnDocumentEnd() override { Count(); }
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { Count(); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { Count(); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override { Count(); }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Count();
  }
  void OnSequenceEnd() override { Count(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Count();
  }
  void OnMapEnd() override { Count(); }

 private:
  static constexpr int kMaxEvents = 100000;
  void Count() {
    // The 100000th event still passes and the next one raises. Raising out of the handler is what
    // makes the parser stop.
    if (++events_ > kMaxEvents) qlog::Raise(common::NewError("yaml: the text is not a configuration (too many nodes)"));
  }
  int events_ = 0;
};

}  // namespace

void ParseConfig(const std::string& text, Config& cfg) {
  // Only the first document counts: what follows it, even a broken
  // document, is never parsed.
  YAML::Node root;
  // The text is parsed twice: first with events merely counted, then to build the tree. Load has
  // no such limit, so it may run only after the counting pass has reached the end of the document.
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    EventLimit limit;
    // An empty text holds no document and is an error, whereas a document that is just null is
    // accepted below.
    if (!parser.HandleNextDocument(limit)) qlog::Raise(common::NewError("yaml: the file holds no document (EOF)"));
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // Turns the library's exceptions into qlog::Failure, the one kind of failure that callers
    // expect from here.
    qlog::Raise(common::NewError(e.what()));
  }
  // A null document sets nothing, so cfg keeps what the caller put there.
  if (root.IsNull()) return;
  CheckMapping(root, "the configuration");

  // Values go straight into cfg as the keys are met, so after a raise the settings read earlier
  // remain changed.
  for (const auto& kv : root) {
    const std::string key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    if (key == "kesa_port") {
      ReadInt(v, cfg.KESAPort, key);
      // The check looks at what cfg now holds, not at the node: for a null value it tests the
      // number that was there before.
      if (cfg.KESAPort < 1 || cfg.KESAPort > 65535) YamlFail(v, "kesa_port must be a port from 1 to 65535");
    } else if (key == "max_package_bytes") {
      ReadInt(v, cfg.MaxPackageBytes, key);
      if (cfg.MaxPackageBytes < 1) YamlFail(v, "max_package_bytes must be a positive number of bytes");
    } else if (key == "download_min_rate") {
      ReadInt(v, cfg.DownloadMinRate, key);
      if (cfg.DownloadMinRate < 1) YamlFail(v, "download_min_rate must be a positive number of bytes per second");
    } else if (key == "kesa_proto") {
      ReadText(v, cfg.KESAProto, key);
    } else if (key == "metrics_file") {
      ReadText(v, cfg.MetricsFile, key);
    } else if (key == "kesa_uid") {
      // Read into a local first, so that a number out of range never reaches cfg. Null leaves
      // KesaUID as it was; 4294967295 is the highest value taken.
      std::int64_t uid = -1;
      ReadInt(v, uid, key);
      if (!v.IsNull()) {
        if (uid < 0 || uid > UINT32_MAX) YamlFail(v, "kesa_uid must be a user id");
        cfg.KesaUID = uid;
      }
    } else if (key == "ver_query_time") {
      if (v.IsNull()) continue;
      if (!v.IsSequence()) YamlFail(v, "cannot read " + Shown(v) + " as ver_query_time");
      if (v.size() != 2) YamlFail(v, "ver_query_time needs exactly 2 elements, not " + std::to_string(v.size()));
      // A null element keeps its old number: over the defaults {1, 5}, [~, 7] gives {1, 7}.
      ReadInt(v[0], cfg.VersQueryTime[0], key);
      ReadInt(v[1], cfg.VersQueryTime[1], key);
    } else if (key == "parallel") {
      if (v.IsNull()) continue;
      CheckMapping(v, "parallel");
      for (const auto& pkv : v) {
        const std::string pkey = pkv.first.Scalar();
        const YAML::Node& pv = pkv.second;
        if (pkey == "devices") {
          ReadInt(pv, cfg.Parallel.Devices, "parallel.devices");
          // 0 turns parallel work off, and 1 is refused, so one device at a time has a single
          // spelling.
          if (cfg.Parallel.Devices != 0 && (cfg.Parallel.Devices < 2 || cfg.Parallel.Devices > 64))
            YamlFail(pv, "parallel.devices must be 0 (one device at a time) or from 2 to 64");
        } else if (pkey == "relays") {
          ReadInt(pv, cfg.Parallel.Relays, "parallel.relays");
          if (cfg.Parallel.Relays < 1 || cfg.Parallel.Relays > 64) YamlFail(pv, "parallel.relays must be from 1 to 64");
        } else if (pkey == "station_calls") {
          ReadInt(pv, cfg.Parallel.StationCalls, "parallel.station_calls");
          if (cfg.Parallel.StationCalls < 1 || cfg.Parallel.StationCalls > 2)
            YamlFail(pv, "parallel.station_calls must be 1 or 2");
        } else {
          // Nested names are listed with their section, so a stray key x under parallel appears as
          // "parallel.x".
          cfg.UnknownKeys.push_back("parallel." + pkey);
        }
      }
    } else if (key == "logging") {
      // A section with nothing under it is null and keeps the settings as they are.
      if (v.IsNull()) continue;
      CheckMapping(v, "logging");
      for (const auto& lkv : v) {
        const std::string lkey = lkv.first.Scalar();
        if (lkey == "debug") ReadBool(lkv.second, cfg.Logging.Debug, "logging.debug");
        else if (lkey == "path") ReadText(lkv.second, cfg.Logging.Path, "logging.path");
        else if (lkey == "split") ReadInt(lkv.second, cfg.Logging.Split, "logging.split");
        else if (lkey == "keep") ReadInt(lkv.second, cfg.Logging.Keep, "logging.keep");
        else cfg.UnknownKeys.push_back("logging." + lkey);
      }
    } else {
      cfg.UnknownKeys.push_back(key);
    }
  }
}

std::string absPath(const Config& cfg, const std::string& path) {
  // An absolute path comes back exactly as given, without cleaning.
  if (!path.empty() && path[0] == '/') return path;
  const fs::path dir = fs::path(cfg.file).parent_path();
  // Purely textual: symbolic links are not followed and the path need not exist. With cfg.file at
  // /etc/a/b.yml, "../logs/" becomes /etc/logs/ and then loses its final slash below.
  std::string out = (dir / path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// Each known member is paired with a reader that writes directly into k, so a raise part-way can
// leave k partly filled. The dotted names are labels passed to the readers.
void DecodeSysCfg(const std::string& body, KesaCfg& k) {
  const Json value = ParseFirst(body);
  ReadObject(value,
             {{"ORLIN",
               [&](const Json& v) {
                 ReadObject(v,
                            {{"Host", [&](const Json& x) { ReadString(x, k.ORLIN.Host, "ORLIN.Host"); }},
                             {"Port", [&](const Json& x) { ReadInt(x, k.ORLIN.Port, "ORLIN.Port"); }},
                             {"Ident", [&](const Json& x) { ReadString(x, k.ORLIN.Ident, "ORLIN.Ident"); }},
                             {"Proto", [&](const Json& x) { ReadString(x, k.ORLIN.Proto, "ORLIN.Proto"); }}},
                            "ORLIN");
               }},
              {"DBHost", [&](const Json& v) { ReadString(v, k.DBHost, "DBHost"); }},
              {"DBPass", [&](const Json& v) { ReadString(v, k.DBPass, "DBPass"); }},
              {"DataXfer", [&](const Json& v) { ReadString(v, k.DataXfer, "DataXfer"); }}},
             "syscfg");
}

void getSysCfg(Context& ctx, const StartOptions& opts) {
  Config& cfg = ctx.cfg;
  ctx.kesaBase = fmt::format("{}://127.0.0.1:{}", cfg.KESAProto, cfg.KESAPort);

  // Declared before the curl handle and therefore destroyed after it: the callbacks hold a pointer
  // to this object for as long as the handle lives.
  PeerCheck check;
  check.allowed = {0, geteuid()};
  if (cfg.KesaUID) check.allowed.push_back(static_cast<uid_t>(*cfg.KesaUID));

  CurlEasy easy;
  // The host name "unix" is never looked up, because the option below sends the connection to the
  // abstract socket.
  easy.Set(CURLOPT_URL, "http://unix/syscfg");
  easy.Set(CURLOPT_ABSTRACT_UNIX_SOCKET, opts.sysCfgSocket.c_str());
  // An empty proxy text also makes curl ignore proxy settings from the environment.
  easy.Set(CURLOPT_PROXY, "");
  easy.Set(CURLOPT_SOCKOPTFUNCTION, &OnSocket);
  easy.Set(CURLOPT_SOCKOPTDATA, &check);
  easy.Set(CURLOPT_PREREQFUNCTION, &OnConnected);
  easy.Set(CURLOPT_PREREQDATA, &check);
  // A station server that takes the connection and never answers must
  // not hold start-up for ever.
  easy.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(opts.sysCfgTimeout.count()));
  // Caps the reply at kMaxReplyBytes.
  easy.CollectBody(kMaxReplyBytes);
  const common::Error err = easy.Perform("get http://unix/syscfg");
  // Comes before the look at err: a refused peer makes curl report just an aborted callback, and
  // the reason stands in the refusal.
  if (!check.refusal.empty()) qlog::Raise(check.refusal);
  if (const auto* curl = err.as<CurlError>(); curl != nullptr && curl->code() == CURLE_OPERATION_TIMEDOUT) {
    // Whole seconds are shown as such: 30000 becomes "30 s", while 1500 stays "1500 ms".
    const long long ms = opts.sysCfgTimeout.count();
    qlog::Raise(common::Errorf("system configuration: no answer on the abstract socket @%s within %s", opts.sysCfgSocket,
                               ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
  }
  if (const auto* curl = err.as<CurlError>(); curl != nullptr && curl->code() == CURLE_COULDNT_CONNECT) {
    qlog::Raise(common::Errorf("%s: nothing serves the abstract socket @%s: start the station server first",
                               err.message(), opts.sysCfgSocket));
  }
  // Raises for the remaining transfer errors, so the body is decoded only after a completed
  // transfer.
  qlog::Assert(err);

  // The status is not looked at: the body is the configuration.
  DecodeSysCfg(easy.body(), cfg.kesa);
}

void ReadConfigFile(const std::string& path, Config& cfg) {
  // These defaults must be in place before parsing, because ParseConfig leaves absent and null
  // settings alone.
  cfg.KESAPort = 2271;
  cfg.VersQueryTime = {1, 5};
  cfg.MaxPackageBytes = Config{}.MaxPackageBytes;
  cfg.DownloadMinRate = Config{}.DownloadMinRate;

  if (!path.empty()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) qlog::Raise(common::Errorf("open %s: %s", path, std::strerror(errno)));
    std::stringstream text;
    text << in.rdbuf();
    ParseConfig(text.str(), cfg);
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec);
    qlog::Assert(!ec, "abs %s: %s", path, ec.message());
    // Must be set before the absPath calls below, which resolve relative paths against it.
    cfg.file = abs.lexically_normal().string();
  } else {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    cfg.file = ec ? "" : cwd.string();
  }

  // Filled in after parsing, so an explicit 0 means the same as a missing key: "keep: 0" gives 10.
  if (cfg.Logging.Split == 0) cfg.Logging.Split = 1048576;
  if (cfg.Logging.Keep == 0) cfg.Logging.Keep = 10;
  if (cfg.Logging.Path.empty()) cfg.Logging.Path = "logs";
  cfg.Logging.Path = absPath(cfg, cfg.Logging.Path);
  // An empty name stays empty; absPath would turn it into the directory itself.
  if (!cfg.MetricsFile.empty()) cfg.MetricsFile = absPath(cfg, cfg.MetricsFile);
}

common::Error loadConfig(const std::string& path, Context& ctx, const StartOptions& opts) {
  common::Error err;
  // A raise in any step below skips the remaining steps and ends up in err; what earlier steps put
  // into ctx stays there.
  qlog::Catch(&err, [&] {
    Config& cfg = ctx.cfg;
    ReadConfigFile(path, cfg);

    CheckHours(cfg);

    // One agent per log directory, locked before anything is written
    // there: a second one refuses to start.
    std::error_code ec;
    // The directory has to exist before it can be locked; one that already exists is no error.
    fs::create_directories(cfg.Logging.Path, ec);
    qlog::Assert(!ec, "mkdir %s: %s", cfg.Logging.Path, ec.message());
    qlog::Assert(LockDirectory(cfg.Logging.Path));

    // Clamped before narrowing, so that 3000000000 becomes 2147483647 instead of wrapping to a
    // negative number.
    const int keep = static_cast<int>(std::clamp<std::int64_t>(cfg.Logging.Keep, INT_MIN, INT_MAX));
    qlog::Setup(qlog::RotatedHandler(cfg.Logging.Path, cfg.Logging.Split, keep));
    qlog::Debug(cfg.Logging.Debug);
    ctx.log = qlog::NewLogger();
    ctx.debug = qlog::NewDebugger();
    // A key of a newer version, or a misspelt one, is no reason not to
    // start; the operator learns of it here and from -check.
    for (const std::string& key : cfg.UnknownKeys)
      ctx.log("configuration: unknown key {{key}} in {{file}} ignored", "key", key, "file", path);

    CheckProto(cfg);

    getSysCfg(ctx, opts);
    // Has to follow getSysCfg, since DataXfer arrives with the system configuration, as do the
    // database host and password used below.
    ctx.stagingDirFd = PrepareStagingDir(cfg.kesa.DataXfer).fd;

    dbhelpers::DSN dsn{cfg.kesa.DBHost, 3306, "kesa", cfg.kesa.DBPass, "kesa",
                       std::map<std::string, std::string>{{"clientFoundRows", "true"},
                                                          {"interpolateParams", "true"},
                                                          {"parseTime", "true"},
                                                          {"loc", "Local"}}};
    auto [db, dbErr] = dsn.Connect("mysql");
    // Checked before the handle is stored, so ctx.db is assigned only after Connect has reported
    // no error.
    qlog::Assert(dbErr);
    ctx.db = db;
  });
  return err;
}

}  // namespace agent
