#include "support/peers.h"

#include "common/fdio.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: + becomes a space and %XY a byte, so a%2Fb+c gives a/b c (2 * 16 + 15 =
// 47, the slash). A % without two hex digits after it is kept as it stands.
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// data goes in as raw JSON, so a string needs its own quotes; mesg is quoted here but not escaped.
// Empty data drops the key: code 504 with mesg "no answer" gives {"code":504,"mesg":"no answer"}.
std::string Envelope(int code, const std::string& data, const std::string& mesg) {
  std::string out = "{\"code\":" + std::to_string(code);
  if (!data.empty()) out += ",\"data\":" + data;
  return out + ",\"mesg\":\"" + mesg + "\"}";
}

PeerReply Ok(const std::string& data) { return PeerReply{200, Envelope(200, data)}; }

// Splits at & and = before unescaping, so an encoded %26 or %3D stays inside its value. A name
// without = gets an empty value, and of a repeated name the last value counts.
std::map<std::string, std::string> DecodeForm(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(start, end - start);
    const auto eq = pair.find('=');
    out[Unescape(pair.substr(0, eq))] = eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

PeerDouble::PeerDouble(const common::Clock* clock) : clock_(clock ? clock : &common::RealClock::Instance()) {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  server_.Get(".*", serve);
  server_.Post(".*", serve);
  server_.Put(".*", serve);
  server_.Delete(".*", serve);
  server_.Patch(".*", serve);
  server_.Options(".*", serve);
  server_.set_tcp_nodelay(true);  // as real servers do; matters on kept-alive connections
  server_.set_keep_alive_max_count(1);
  // Bound here, not on the thread, so that the port is known when the constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("peer double: no port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Requests queue on the bound socket already; wait for the loop so that
  // stop() in the destructor reaches it.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void PeerDouble::KeepConnections() {
  server_.set_keep_alive_max_count(100);
  server_.set_keep_alive_timeout(1);
}

PeerDouble::~PeerDouble() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

// A second handler for the same method and path replaces the first. A path ending in * matches by
// prefix when no exact entry exists.
void PeerDouble::On(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[{method, path}] = std::move(handler);
}

PeerDouble::Handler PeerDouble::Find(const std::string& method, const std::string& path) const {
  if (const auto it = handlers_.find({method, path}); it != handlers_.end()) return it->second;
  Handler handler;
  for (const auto& [key, h] : handlers_) {
    const std::string& p = key.second;
    if (key.first == method && !p.empty() && p.back() == '*' && path.rfind(p.substr(0, p.size() - 1), 0) == 0)
      handler = h;
  }
  return handler;
}

PeerDouble::Handler PeerDouble::Scripted(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  return Find(method, path);
}

std::vector<PeerRequest> PeerDouble::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<PeerRequest> PeerDouble::Requests(const std::string& path) const {
  std::vector<PeerRequest> out;
  for (auto& r : Requests())
    if (r.path == path) out.push_back(r);
  return out;
}

void PeerDouble::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void PeerDouble::Serve(const httplib::Request& req, httplib::Response& res) {
  PeerRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  const auto q = req.target.find('?');
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  r.body = req.body;
  r.contentType = req.get_header_value("Content-Type");
  r.form = DecodeForm(r.query);
  if (r.contentType == "application/x-www-form-urlencoded")
    for (auto& [k, v] : DecodeForm(r.body)) r.form[k] = v;
  r.at = clock_->now();
  r.clientPort = req.remote_port;

  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    handler = Find(r.method, r.path);
  }
  const PeerReply reply = handler ? handler(r) : PeerReply{404, "no such path"};
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  res.set_content(reply.body, "application/json");
}

KesaDouble::KesaDouble(const common::Clock* clock) : PeerDouble(clock) {
  On("GET", "/api/login", [this](const PeerRequest&) {
    std::lock_guard lock(tokMu_);
    tokens_.push_back("kesa-login-" + std::to_string(tokens_.size() + 1));
    return Ok("{\"token\":\"" + tokens_.back() + "\",\"expire\":1800000000}");
  });
  On("GET", "/api/telop/file", [this](const PeerRequest& r) {
    std::lock_guard lock(fileMu_);
    const auto teskid = static_cast<std::uint32_t>(std::stoul(r.form.at("teskid")));
    // FailQueries(7, 2) makes two queries for 7 fail with code 504 inside an HTTP 200, then normal
    // answers resume. A failed query does not advance the arrival countdown below.
    if (auto f = failQueries_.find(teskid); f != failQueries_.end() && f->second > 0) {
      --f->second;
      return PeerReply{200, Envelope(504, "", "no answer")};
    }
    auto& files = files_[teskid];
    auto it = files.find(r.form.at("file"));
    bool present = false;
    if (it != files.end()) {
      // The count is of queries, this one included: a file stored with 3 is absent at the first
      // two (3 to 2, 2 to 1) and present from the third on. A count of 0, as Holds sets, is
      // present at once.
      if (it->second > 0) --it->second;  // still on its way
      present = it->second == 0;
    }
    std::string exist = present ? "y" : "";
    // The forced text replaces the answer even for an unknown file, but the countdown above has
    // already moved.
    if (const auto forced = existText_.find(teskid); forced != existText_.end()) exist = forced->second;
    return Ok("{\"Exist\":\"" + exist + "\"}");
  });
  On("POST", "/api/telop/file", [this](const PeerRequest& r) {
    std::lock_guard lock(fileMu_);
    const auto to = static_cast<std::uint32_t>(std::stoul(r.form.at("teskid")));
    if (auto f = failHops_.find(to); f != failHops_.end() && f->second > 0) {
      --f->second;
      return PeerReply{200, Envelope(500, "", "busy")};
    }
    // emplace keeps an existing entry, so sending a file again neither restarts its countdown nor
    // hides one that has arrived. With arriveAfter_ at 0 the hop succeeds but no file is stored.
    if (arriveAfter_ > 0) files_[to].emplace("downward/ready/" + r.form.at("file"), arriveAfter_);
    return Ok("null");
  });
  On("GET", "/api/telop/get_prop", [this](const PeerRequest& r) {
    std::lock_guard lock(fileMu_);
    const auto it = props_.find({static_cast<std::uint32_t>(std::stoul(r.form.at("teskid"))), r.form.at("props")});
    return Ok(it == props_.end() ? "{\"props\":{}}" : it->second);
  });
  auto upgrade = [this](const PeerRequest& r) {
    std::function<void(const PeerRequest&)> f;
    {
      std::lock_guard lock(fileMu_);
      // Copied out so that the callback runs without fileMu_ and may call setters such as Prop or
      // Holds, which lock it. The reply waits until it returns.
      f = onUpgrade_;
    }
    if (f) f(r);
    return Ok("null");
  };
  On("GET", "/api/telop/upgrade/camera", upgrade);
  On("GET", "/api/telop/upgrade/station", upgrade);
}

void KesaDouble::FailQueries(std::uint32_t teskid, int n) {
  std::lock_guard lock(fileMu_);
  failQueries_[teskid] = n;
}

void KesaDouble::Holds(std::uint32_t teskid, const std::string& file) {
  std::lock_guard lock(fileMu_);
  files_[teskid][file] = 0;
}

void KesaDouble::FailHops(std::uint32_t teskid, int n) {
  std::lock_guard lock(fileMu_);
  failHops_[teskid] = n;
}

void KesaDouble::Prop(std::uint32_t teskid, const std::string& props, const std::string& data) {
  std::lock_guard lock(fileMu_);
  props_[{teskid, props}] = data;
}

void KesaDouble::OnUpgrade(std::function<void(const PeerRequest&)> f) {
  std::lock_guard lock(fileMu_);
  onUpgrade_ = std::move(f);
}

// Applies to hops made from now on; files already on their way keep their count.
void KesaDouble::ArriveAfter(int n) {
  std::lock_guard lock(fileMu_);
  arriveAfter_ = n;
}

void KesaDouble::ExistText(std::uint32_t teskid, const std::string& text) {
  std::lock_guard lock(fileMu_);
  existText_[teskid] = text;
}

std::vector<std::string> KesaDouble::Tokens() const {
  std::lock_guard lock(tokMu_);
  return tokens_;
}

OrlinDouble::OrlinDouble(const std::string& ident, const common::Clock* clock) : PeerDouble(clock) {
  On("GET", "/api/access/" + ident, [this](const PeerRequest& r) {
    std::lock_guard lock(accMu_);
    const auto it = r.form.find("token");
    // A request without a token is recorded as an empty string, so entry n here belongs to the nth
    // access code.
    presented_.push_back(it == r.form.end() ? "" : it->second);
    codes_.push_back("access-" + std::to_string(codes_.size() + 1));
    return Ok("\"" + codes_.back() + "\"");
  });
  On("GET", "/api/pub/fw", [this](const PeerRequest& r) {
    std::lock_guard lock(accMu_);
    const auto pub = r.form.find("pub_id");
    // Without pub_id the answer is the task list, with it the detail stored for that id.
    if (pub == r.form.end()) return Ok(tasks_);
    const auto it = details_.find(std::stoll(pub->second));
    return Ok(it == details_.end() ? "[]" : it->second);
  });
  On("POST", "/api/pub/fw", [this](const PeerRequest& r) {
    std::lock_guard lock(accMu_);
    reports_.push_back({r.form.at("network"), std::stoll(r.form.at("device_id")), std::stoi(r.form.at("status"))});
    return Ok("null");
  });
  On("GET", "/api/teskid", [this](const PeerRequest& r) {
    std::lock_guard lock(accMu_);
    const auto it = devices_.find(r.form.at("serial"));
    return Ok(it == devices_.end() ? "{\"List\":[]}" : "{\"List\":[" + it->second + "]}");
  });
}

void OrlinDouble::Tasks(const std::string& data) {
  std::lock_guard lock(accMu_);
  tasks_ = data;
}

void OrlinDouble::Detail(std::int64_t pubID, const std::string& data) {
  std::lock_guard lock(accMu_);
  details_[pubID] = data;
}

void OrlinDouble::Device(const std::string& serial, std::uint32_t teskid, const std::string& type,
                         const std::string& bom) {
  std::lock_guard lock(accMu_);
  devices_[serial] = "{\"BOM\":\"" + bom + "\",\"TeskID\":\"" + std::to_string(teskid) + "\",\"Serial\":\"" +
                     serial + "\",\"Type\":\"" + type + "\"}";
}

std::vector<OrlinDouble::Report> OrlinDouble::Reports() const {
  std::lock_guard lock(accMu_);
  return reports_;
}

std::vector<std::string> OrlinDouble::AccessCodes() const {
  std::lock_guard lock(accMu_);
  return codes_;
}

std::vector<std::string> OrlinDouble::PresentedTokens() const {
  std::lock_guard lock(accMu_);
  return presented_;
}

namespace {

int ListenLoopback(int& port) {
  const int fd = common::ListenLoopback(16, &port);
  if (fd < 0) throw std::runtime_error("no loopback port");
  return fd;
}

}  // namespace

RawTcpServer::RawTcpServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  fd_ = ListenLoopback(port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // Connections are served one at a time, and the descriptor is closed here, so the callback
      // must not close it. The destructor's join waits for a callback still running.
      serve_(conn);
      close(conn);
    }
  });
}

RawTcpServer::~RawTcpServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  close(fd_);
}

// Nothing accepts: the kernel completes the handshake from the backlog, so a client connects and
// then waits for an answer.
SilentServer::SilentServer() {
  fd_ = ListenLoopback(port_);
}

SilentServer::~SilentServer() { close(fd_); }

// The time is when poll returned, not when the connection came in. As the connection stays queued,
// a later call returns at once with a new time.
std::optional<std::chrono::steady_clock::time_point> SilentServer::WaitForConnection(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  return std::chrono::steady_clock::now();
}

}  // namespace testsupport
