/*
 * Turns a connection description into the text a driver reads, and opens a database handle from
 * that text. String settles the host and checks the user before it looks at the driver, then adds
 * the driver's defaults and writes the options in the map's key order. Host and option defaults
 * stay in the object, so a later call starts from them.
 */
#include "dbhelpers/dsn.h"

#include "common/error.h"

namespace dbhelpers {

namespace {

// Percent-encoding of a URL path segment: letters, digits and
// - _ . ~ $ & + : = @ stay, every other byte becomes %XX.
std::string PathEscape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // For '/', byte 0x2F, the two halves pick '2' and 'F', giving %2F.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::pair<std::string, common::Error> DSN::String(const std::string& driver) {
  if (Host.empty()) Host = "127.0.0.1";
  // Has to follow the host default, or an empty host would be taken for a remote one and need a
  // user.
  if (User.empty() && Host != "127.0.0.1" && Host != "localhost" && Host != "::1")
    return {"", common::NewError("invalid DSN: missing 'user'")};
  if (!Params) Params.emplace();
  auto& params = *Params;

  if (driver == "mysql") {
    // try_emplace adds a default only where the caller set nothing.
    params.try_emplace("loc", "Local");
    params.try_emplace("parseTime", "true");
    std::string user = User.empty() ? "root" : User;
    if (!Pass.empty()) user += ":" + Pass;
    // A colon marks an IPv6 address, which needs brackets to part it from the port: ::1 becomes
    // [::1]:3306.
    const std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
    const std::string addr = host + ":" + std::to_string(Port == 0 ? 3306 : Port);
    std::string text = user + "@tcp(" + addr + ")/" + Name + "?";
    bool first = true;
    for (const auto& [name, value] : params) {
      if (!first) text += "&";
      first = false;
      text += name + "=" + PathEscape(value);
    }
    return {text, nullptr};
  }
  if (driver == "postgres") {
    params.try_emplace("sslmode", "disable");
    std::string text = "host=" + Host + " port=" + std::to_string(Port == 0 ? 5432 : Port) +
                       " user=" + (User.empty() ? std::string("postgres") : User);
    if (!Pass.empty()) text += " password=" + Pass;
    text += " dbname=" + Name;
    for (const auto& [name, value] : params) text += " " + name + "=" + value;
    return {text, nullptr};
  }
  return {"", common::Errorf("invalid DSN: unknown driver '%s'", driver)};
}

std::pair<std::shared_ptr<DB>, common::Error> DSN::Connect(const std::string& driver) {
  auto [text, err] = String(driver);
  if (err) return {nullptr, err};
  return DB::Open(driver, text);
}

}  // namespace dbhelpers
