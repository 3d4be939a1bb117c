/*
 * Finds the identity of a device by asking the hub for its serial. LookupDevice obtains an access
 * code, sends it with the serial to /api/teskid and gathers the reply's List; exactly one entry
 * must come back. Failures on the way end up in err and are returned with an empty identity.
 */
#include "agent/device_lookup.h"

#include "agent/hub_access.h"
#include "agent/service_client.h"
#include "qlog/failure.h"

#include <charconv>
#include <vector>

namespace agent {

namespace {

struct TeskIDEntry {
  std::string BOM, TeskID, Serial, Type;
};

// A decimal integer with an optional sign, cut to its low 32 bits; any
// other text is 0.
std::uint32_t ParseTeskID(const std::string& text) {
  // std::from_chars accepts a minus sign but no plus sign, so a plus is removed first.
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12a" gives 0, and so does a number too large for 64 bits.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return 0;
  // "4294967297" becomes 1 and "-1" becomes 4294967295.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
}

}  // namespace

std::pair<DeviceIdentity, common::Error> LookupDevice(const Context& ctx, const std::string& serial) {
  DeviceIdentity id;
  common::Error err;
  qlog::Catch(&err, [&]() -> common::Error {
    const std::string code = orlinAccess(ctx);
    std::vector<TeskIDEntry> list;
    qlog::Assert(orlinGet(ctx, "/api/teskid", {{"t", {code}}, {"serial", {serial}}}, [&](const Json& data) {
      ReadObject(data,
                 {{"List", [&](const Json& l) {
                     ReadList(l, [&](const Json& e) {
                       TeskIDEntry entry;
                       ReadObject(e,
                                  {{"BOM", [&](const Json& v) { ReadString(v, entry.BOM, "BOM"); }},
                                   {"TeskID", [&](const Json& v) { ReadString(v, entry.TeskID, "TeskID"); }},
                                   {"Serial", [&](const Json& v) { ReadString(v, entry.Serial, "Serial"); }},
                                   {"Type", [&](const Json& v) { ReadString(v, entry.Type, "Type"); }}},
                                  "List");
                       list.push_back(std::move(entry));
                     }, "List");
                   }}},
                 "getTeskIDReply");
    }));
    // An empty list and one with several entries fail alike; no entry is picked from several.
    if (list.size() != 1) return common::Errorf("failed to get TeskID for '%s'", serial);
    // The serial is the one asked for, not the one in the reply.
    id = DeviceIdentity{ParseTeskID(list[0].TeskID), list[0].Type, serial, 0, list[0].BOM};
    return nullptr;
  });
  if (err) return {DeviceIdentity{}, err};
  return {id, nullptr};
}

}  // namespace agent
