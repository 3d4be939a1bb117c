/*
 * Turns a connection text into parameters, runs statements on pooled MySQL connections and hands
 * out their results. DB::Run borrows a connection through Acquire, lets the statement be bound and
 * sent on it, and repeats it once on a fresh connection if a reused one proves dead. For a query
 * the connection moves into the Rows, which gives it back through Release when closed; ExecParams
 * gives it back itself. A mutex guards the idle list and the open count that threads share, while
 * connecting and running statements happen outside it.
 */
#include "dbhelpers/db.h"

#include "common/progress.h"
#include "dbhelpers/conn.h"
#include "qlog/failure.h"

#include <mysql.h>

#include <array>
#include <charconv>
#include <cmath>
#include <mutex>

namespace dbhelpers {

namespace {

// How many idle connections the pool keeps.
constexpr std::size_t kMaxIdle = 2;

void InitLibrary() {
  static std::once_flag once;
  // Several threads may open their first connection at the same moment, and the library's
  // initialisation is not thread-safe, so it has to run once and before mysql_init.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool IsDeadConnection(unsigned number) { return number == kCrServerGone || number == kCrServerLost; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bool is false when a "%" lacks two hex digits after it. "%2F" gives 2 * 16 + 15 = 47, a
// slash; a "+" stays a plus.
std::pair<std::string, bool> PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return {"", false};
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return {"", false};
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return {out, true};
}

// The value first, then whether the text was a bool at all; an empty text is not.
std::pair<bool, bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return {true, true};
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return {false, true};
  return {false, false};
}

}  // namespace

// --- connection text ---------------------------------------------------------

std::pair<ConnParams, common::Error> ParseMySQL(const std::string& text) {
  ConnParams p;
  // The password may hold '/' and '@': the database name follows the last
  // slash, the address the last '@' before it.
  const auto slash = text.rfind('/');
  if (slash == std::string::npos) return {p, common::NewError("invalid DSN: missing the slash separating the database name")};
  // As the last slash splits the text, a slash inside an option's value has to be written %2F, or
  // it would be taken for the one before the database name.
  const std::string head = text.substr(0, slash);
  std::string tail = text.substr(slash + 1);
  std::string options;
  if (const auto q = tail.find('?'); q != std::string::npos) {
    options = tail.substr(q + 1);
    tail.resize(q);
  }
  p.name = tail;

  std::string netaddr = head;
  if (const auto at = head.rfind('@'); at != std::string::npos) {
    const std::string userinfo = head.substr(0, at);
    netaddr = head.substr(at + 1);
    // The first colon ends the user name, so a password may hold colons and a user name may not.
    const auto colon = userinfo.find(':');
    p.user = userinfo.substr(0, colon);
    if (colon != std::string::npos) p.pass = userinfo.substr(colon + 1);
  }

  // Stays in force when the text names no address, as in "user@/name" or "user@tcp/name".
  std::string addr = "127.0.0.1:3306";
  if (!netaddr.empty()) {
    const auto open = netaddr.find('(');
    std::string net = netaddr.substr(0, open);
    if (open != std::string::npos) {
      if (netaddr.back() != ')') return {p, common::NewError("invalid DSN: network address not terminated (missing closing brace)")};
      // Drops both parentheses: "tcp(db:3307)" has 12 characters with open at 3, so 12 - 3 - 2 = 7
      // are taken, "db:3307".
      addr = netaddr.substr(open + 1, netaddr.size() - open - 2);
    }
    if (net != "tcp") return {p, common::Errorf("invalid DSN: network '%s' is not supported", net)};
  }
  std::string port = "3306";
  if (!addr.empty() && addr[0] == '[') {
    const auto close = addr.find(']');
    if (close == std::string::npos) return {p, common::NewError("invalid DSN: bad IPv6 address")};
    // The brackets keep the address's own colons apart from the one before the port. In
    // "[::1]:3307" close is 4, the host is the 3 characters from 1, and the port starts at close +
    // 2 = 6.
    p.host = addr.substr(1, close - 1);
    if (close + 1 < addr.size()) {
      if (addr[close + 1] != ':') return {p, common::NewError("invalid DSN: bad address")};
      port = addr.substr(close + 2);
    }
  } else if (const auto colon = addr.rfind(':'); colon != std::string::npos) {
    p.host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  } else {
    p.host = addr;
  }
  unsigned portNumber = 0;
  const auto res = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  // from_chars stops at the first character that is no digit, so the pointer check is what refuses
  // "3306x"; an empty port fails through ec.
  if (res.ec != std::errc() || res.ptr != port.data() + port.size() || portNumber == 0 || portNumber > 65535)
    return {p, common::Errorf("invalid DSN: bad port '%s'", port)};
  p.port = portNumber;
  if (p.host.empty()) p.host = "127.0.0.1";

  std::size_t start = 0;
  while (!options.empty() && start <= options.size()) {
    auto end = options.find('&', start);
    if (end == std::string::npos) end = options.size();
    const std::string pair = options.substr(start, end - start);
    // Steps past the '&', or past the end of the text after the last option, which ends the loop.
    start = end + 1;
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string key = pair.substr(0, eq);
    const auto [value, ok] = PercentDecode(eq == std::string::npos ? "" : std::string_view(pair).substr(eq + 1));
    if (!ok) return {p, common::Errorf("invalid DSN: bad escape in the value of '%s'", key)};
    if (key == "clientFoundRows" || key == "interpolateParams" || key == "parseTime") {
      const auto [b, valid] = ParseBool(value);
      if (!valid) return {p, common::Errorf("invalid DSN: invalid bool value for '%s'", key)};
      // interpolateParams and parseTime are checked but change nothing: parameters are bound in
      // the client and values are read as text whatever they say.
      if (key == "clientFoundRows") p.clientFoundRows = b;
    } else if (key == "loc") {
      // Times are read as the server's text, so the zone changes nothing.
    } else {
      return {p, common::Errorf("invalid DSN: unsupported option '%s'", key)};
    }
  }
  return {p, nullptr};
}

// --- Conn ----------------------------------------------------------------------

Conn::Conn(const ConnParams& params) {
  InitLibrary();
  mysql_ = mysql_init(nullptr);
  if (mysql_ == nullptr) qlog::Raise(common::MakeError<DbError>("mysql_init: out of memory", 2008));
  // TCP also for "localhost", which the client would otherwise take as
  // its local socket.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &params.connectTimeout);
  mysql_options(mysql_, MYSQL_OPT_READ_TIMEOUT, &params.readTimeout);
  mysql_options(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &params.writeTimeout);
  // With this flag an UPDATE counts the rows it matched; without it, a row set to the value it
  // already had is not counted.
  const unsigned long flags = params.clientFoundRows ? CLIENT_FOUND_ROWS : 0;
  const MYSQL* connected = mysql_real_connect(mysql_, params.host.c_str(), params.user.c_str(),
                                              params.pass.empty() ? nullptr : params.pass.c_str(),
                                              params.name.c_str(), params.port, nullptr, flags);
  common::Beat();
  if (connected == nullptr) {
    // The destructor will not run: close here, or every failed connect
    // leaks its client handle.
    const common::Error err = LastError();
    // Comes after LastError, which reads the number and the text from this handle.
    mysql_close(mysql_);
    mysql_ = nullptr;
    qlog::Raise(err);
  }
}

Conn::~Conn() {
  if (mysql_ != nullptr) mysql_close(mysql_);
}

// Call it before anything else is done on the handle, since the next call may replace the error.
// The broken_ it sets is what makes Release close the connection instead of pooling it.
common::Error Conn::LastError() {
  const unsigned number = mysql_errno(mysql_);
  // Client-side errors (2000 and up) leave the connection unusable.
  if (number >= 2000) broken_ = true;
  const std::string text = common::Errorf("Error %u (%s): %s", number, mysql_sqlstate(mysql_), mysql_error(mysql_)).message();
  return common::MakeError<DbError>(text, number);
}

void Conn::Fail() { qlog::Raise(LastError()); }

// Copies the statement character by character; quote holds the quote character that is open, or 0
// outside of quotes, and only there does a "?" take the next parameter.
std::string Conn::Interpolate(std::string_view sql, const std::vector<Param>& params) {
  std::string out;
  out.reserve(sql.size() + 16 * params.size());
  std::size_t next = 0;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote != 0) {
      out += c;
      // A backslash keeps the next character from closing a string, but means nothing inside
      // backticks. A doubled quote, as in 'it''s', closes and reopens at once and needs no case of
      // its own.
      if (c == '\\' && quote != '`' && i + 1 < sql.size()) {
        out += sql[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
      continue;
    }
    if (c != '?') {
      out += c;
      continue;
    }
    if (next >= params.size()) {
      ++next;  // one placeholder more than there are values
      break;
    }
    const Param& p = params[next++];
    if (std::holds_alternative<std::nullptr_t>(p)) {
      out += "NULL";
    } else if (const auto* b = std::get_if<bool>(&p)) {
      out += *b ? "1" : "0";
    } else if (const auto* i64 = std::get_if<std::int64_t>(&p)) {
      out += std::to_string(*i64);
    } else if (const auto* u64 = std::get_if<std::uint64_t>(&p)) {
      out += std::to_string(*u64);
    } else if (const auto* d = std::get_if<double>(&p)) {
      if (!std::isfinite(*d)) qlog::Raise(common::NewError("sql: cannot bind a non-finite number"));
      // to_chars writes the shortest text that reads back as the same double, at most 24
      // characters, with a point whatever the locale.
      std::array<char, 32> buf{};
      const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), *d);
      out.append(buf.data(), r.ptr);
    } else {
      const auto& s = std::get<std::string>(p);
      // At worst each byte is doubled and a terminating null added; the resize cuts to the length
      // really written.
      std::string escaped(s.size() * 2 + 1, '\0');
      const auto n = mysql_real_escape_string(mysql_, escaped.data(), s.data(), static_cast<unsigned long>(s.size()));
      escaped.resize(n);
      out += '\'';
      out += escaped;
      out += '\'';
    }
  }
  // Catches a mismatch both ways. With one value, "a = ? AND b = ?" leaves next at 2 and "a = 1"
  // leaves it at 0.
  if (next != params.size()) {
    qlog::Raise(common::Errorf("sql: statement and %d arguments do not match", static_cast<int>(params.size())));
  }
  return out;
}

std::int64_t Conn::Exec(const std::string& sql) {
  const int rc = mysql_real_query(mysql_, sql.data(), sql.size());
  common::Beat();  // a statement that ended, however, is progress
  if (rc != 0) Fail();
  // A result has to be taken and freed even if unwanted, or the next statement on this connection
  // fails as out of sync. Null with a field count above zero means that reading the result failed,
  // not that there was none.
  if (MYSQL_RES* res = mysql_store_result(mysql_)) mysql_free_result(res);
  else if (mysql_field_count(mysql_) != 0) Fail();
  return static_cast<std::int64_t>(mysql_affected_rows(mysql_));
}

MYSQL_RES* Conn::Query(const std::string& sql) {
  const int rc = mysql_real_query(mysql_, sql.data(), sql.size());
  common::Beat();
  if (rc != 0) Fail();
  // Reads the whole result into memory, so fetching its rows later does not touch the server.
  MYSQL_RES* res = mysql_store_result(mysql_);
  if (res == nullptr && mysql_field_count(mysql_) != 0) Fail();
  return res;  // null for a statement without a result set
}

// --- Rows ----------------------------------------------------------------------

Rows::Rows(MYSQL_RES* res, std::shared_ptr<DB> db, std::unique_ptr<Conn> conn)
    : res_(res), db_(std::move(db)), conn_(std::move(conn)) {
  // Without a result set nothing is left to read, so the connection goes back at once. Moving
  // conn_ out leaves it null, which keeps Close from releasing it again.
  if (res_ != nullptr) {
    const unsigned n = mysql_num_fields(res_);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res_);
    for (unsigned i = 0; i < n; ++i) columns_.emplace_back(fields[i].name, fields[i].name_length);
  } else if (db_ && conn_) {
    db_->Release(std::move(conn_));
  }
}

// The source ends up with no result, DB or connection, so its destructor frees and releases
// nothing.
Rows::Rows(Rows&& o) noexcept
    : res_(std::exchange(o.res_, nullptr)), columns_(std::move(o.columns_)), db_(std::move(o.db_)), conn_(std::move(o.conn_)) {}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // Gives up the result and connection held so far before they are overwritten.
    Close();
    res_ = std::exchange(o.res_, nullptr);
    columns_ = std::move(o.columns_);
    db_ = std::move(o.db_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Rows::~Rows() { Close(); }

bool Rows::Next(std::vector<Value>& values) {
  if (res_ == nullptr) return false;
  MYSQL_ROW row = mysql_fetch_row(res_);
  if (row == nullptr) return false;
  // The lengths bound each value, since its text may hold null bytes. They belong to the row just
  // fetched and are asked for anew each time.
  const unsigned long* lengths = mysql_fetch_lengths(res_);
  values.clear();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (row[i] == nullptr) values.emplace_back(std::nullopt);
    else values.emplace_back(std::string(row[i], lengths[i]));
  }
  return true;
}

void Rows::Close() {
  if (res_ != nullptr) {
    mysql_free_result(res_);
    res_ = nullptr;
  }
  // Releases before dropping db_: this may be the last owner of the DB, which has to live through
  // the call.
  if (db_ && conn_) db_->Release(std::move(conn_));
  db_.reset();
}

// --- DB --------------------------------------------------------------------------

std::pair<std::shared_ptr<DB>, common::Error> DB::Open(const std::string& driver, const std::string& text) {
  if (driver != "mysql") return {nullptr, common::Errorf("sql: unknown driver \"%s\" (forgotten import?)", driver)};
  auto [params, err] = ParseMySQL(text);
  if (err) return {nullptr, err};
  // Made as a shared_ptr because QueryParams calls shared_from_this.
  return {std::make_shared<DB>(std::move(params)), nullptr};
}

DB::DB(ConnParams params) : params_(std::move(params)) {}
// Defined here, where Conn is complete; the header only declares it, and destroying idle_ needs
// the full type.
DB::~DB() = default;

std::unique_ptr<Conn> DB::Acquire(bool* reused, bool fresh) {
  {
    std::lock_guard lock(mu_);
    if (!fresh && !idle_.empty()) {
      // The connection given back last goes out first, so it has had the least time to be dropped
      // by the server.
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (reused) *reused = true;
      return conn;
    }
    // open_ counts idle connections and those in use. It goes up before connecting, so that a slow
    // connect does not hold the lock, and the catch below takes it back on failure.
    ++open_;
  }
  if (reused) *reused = false;
  try {
    return std::make_unique<Conn>(params_);
  } catch (...) {
    std::lock_guard lock(mu_);
    --open_;
    throw;
  }
}

void DB::Release(std::unique_ptr<Conn> conn) noexcept {
  if (!conn) return;
  std::lock_guard lock(mu_);
  // With two idle already, a third is closed and open_ drops by one; a broken connection is closed
  // however few are idle.
  if (!conn->broken() && idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(conn));
    return;
  }
  --open_;
  conn.reset();
}

std::size_t DB::OpenCount() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t DB::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

// f gets the connection by reference and on success takes it over, into a Rows or back to the
// pool. If it raises first, conn is still set and is released here.
template <class F>
auto DB::Run(F&& f) {
  bool reused = false;
  auto conn = Acquire(&reused);
  for (int attempt = 0;; ++attempt) {
    try {
      return f(conn);
    } catch (const qlog::Failure& failure) {
      const bool dead = IsDeadConnection(ErrorNumber(failure.error()));
      if (conn) Release(std::move(conn));  // a broken one is dropped there
      // A server error such as a duplicate key is passed on at once. A second try needs a dead
      // connection that came from the idle list, and skips that list, whose other connections may
      // have died with it.
      if (!(dead && reused && attempt == 0)) throw;
      // The server dropped the idle connection: once more on a new one.
      conn = Acquire(&reused, true);
    }
  }
}

Rows DB::QueryParams(std::string_view sql, const std::vector<Param>& params) {
  // The Rows keeps this share, so the DB outlives the connection it has to take back.
  auto self = shared_from_this();
  return Run([&](std::unique_ptr<Conn>& conn) {
    // Must finish before conn is moved: if binding or running raises, Run still holds the
    // connection.
    MYSQL_RES* res = conn->Query(conn->Interpolate(sql, params));
    return Rows(res, self, std::move(conn));
  });
}

Row DB::QueryRowParams(std::string_view sql, const std::vector<Param>& params) noexcept {
  return RowOf([&] { return QueryParams(sql, params); });
}

std::int64_t DB::ExecParams(std::string_view sql, const std::vector<Param>& params) {
  return Run([&](std::unique_ptr<Conn>& conn) {
    const std::int64_t n = conn->Exec(conn->Interpolate(sql, params));
    Release(std::move(conn));
    return n;
  });
}

// A Failure hands over its error object, so a DbError keeps its number; other standard exceptions
// leave just their text.
Row RowOf(const std::function<Rows()>& query) noexcept {
  try {
    return FirstRow(query());
  } catch (const qlog::Failure& failure) {
    return Row{failure.error(), {}, {}};
  } catch (const std::exception& e) {
    return Row{common::NewError(e.what()), {}, {}};
  }
}

// Takes the Rows by value, so returning frees the result and gives the connection back, even with
// rows unread. The column names are filled in when there is no row, too.
Row FirstRow(Rows rows) {
  Row row;
  row.columns = rows.Columns();
  if (!rows.Next(row.values)) row.err = ErrNoRows();
  return row;
}

}  // namespace dbhelpers
