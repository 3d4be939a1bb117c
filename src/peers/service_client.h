// The one request path to the two peers, the station server and the hub.
//
// A request is a GET with its form in the query string or a POST with its
// form as a URL-encoded body; every reply is an envelope {code, data, mesg}
// whose data is decoded into the caller's destination. Station-server
// commands (paths beginning "/api/telop/") wait 10 seconds first. A call
// borrows one of its thread's curl handles, so that connections to a peer
// are kept alive between the calls of one thread; no request's options or
// credentials reach the next.
//
// Thread-safe: calls share only the read-only context. The entry points
// return their error (transport failures and undecodable replies are also
// logged by httpDo's capture point); kesaLogin raises.
#pragma once

#include "common/error.h"
#include "peers/json_fold.h"
#include "view/context.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// Form key to its values; keys are written in ascending byte order.
using Form = std::map<std::string, std::vector<std::string>>;
// Receives the envelope's data; empty for a call without destination.
using Dest = std::function<void(const Json& data)>;
// Receives the envelope's data as its JSON text (well-formed, possibly
// null), for a reply too large to hold whole as a document.
using RawDest = std::function<void(std::string data)>;

// key=value pairs joined with &; letters, digits and - _ . ~ stay, a blank
// becomes +, every other byte %XX.
std::string EncodeForm(const Form& form);

// The reply envelope of both peers: {"code": …, "mesg": …, "data": …}.
struct Envelope {
  std::int64_t code = 0;
  std::string mesg;
  bool hasData = false;
  std::string data;  // raw JSON text of the data member
};
// Decodes the first JSON value of the body into the envelope; raises the
// reader's error when the body holds no such value.
Envelope DecodeEnvelope(const std::string& body);

// A peer's own refusal of a call: its reply's envelope says another code
// than 200. The call reached the peer, which did not carry it out (unlike
// a time-out or a broken connection, after which it may have).
class PeerRefusal : public common::ErrorValue {
 public:
  using ErrorValue::ErrorValue;
};

// The hub's base URL "proto://host:port".
std::string orlinAddr(const OrlinCfg& o);

common::Error httpDo(const Context& ctx, std::string_view method, const std::string& base, const std::string& path,
                     const Form& form, const Dest& dest);
common::Error httpDoRaw(const Context& ctx, std::string_view method, const std::string& base, const std::string& path,
                        const Form& form, const RawDest& dest);

common::Error kesaGet(const Context& ctx, const std::string& path, const Form& form, const Dest& dest);
common::Error kesaPost(const Context& ctx, const std::string& path, const Form& form, const Dest& dest);
common::Error orlinGet(const Context& ctx, const std::string& path, const Form& form, const Dest& dest);
common::Error orlinGetRaw(const Context& ctx, const std::string& path, const Form& form, const RawDest& dest);
common::Error orlinPost(const Context& ctx, const std::string& path, const Form& form, const Dest& dest);

// Logs in to the station server and returns the token to send as "t";
// raises on failure.
std::string kesaLogin(const Context& ctx);

// A destination that reads a JSON string.
Dest IntoString(std::string& out);

}  // namespace agent
