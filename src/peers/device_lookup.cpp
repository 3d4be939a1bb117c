/*
 * Asks the hub which device carries a serial number. LookupDevice obtains a new access code for
 * each call, sends it along with the serial, decodes the answer's list and turns the single
 * entry's address text into a number. Failures raised on the way are caught inside it and come
 * back as the error of the pair, beside a blank identity.
 */
#include "peers/device_lookup.h"

#include "peers/hub_access.h"
#include "peers/numbers.h"
#include "peers/service_client.h"
#include "qlog/failure.h"

#include <vector>

namespace agent {

std::vector<TeskIDEntry> DecodeTeskIDList(const Json& data) {
  std::vector<TeskIDEntry> list;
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
  return list;
}

std::pair<DeviceIdentity, common::Error> LookupDevice(const Context& ctx, const std::string& serial) {
  DeviceIdentity id;
  common::Error err;
  qlog::Catch(&err, [&]() -> common::Error {
    const std::string code = orlinAccess(ctx);
    std::vector<TeskIDEntry> list;
    qlog::Assert(orlinGet(ctx, "/api/teskid", {{"t", {code}}, {"serial", {serial}}},
                          [&](const Json& data) { list = DecodeTeskIDList(data); }));
    // None and several are refused alike, so list[0] exists below and no device is picked by its
    // place in the list.
    if (list.size() != 1) return common::Errorf("failed to get TeskID for '%s'", serial);
    const std::optional<std::uint32_t> teskid = DeviceAddress(list[0].TeskID);
    if (!teskid) return common::Errorf("failed to get TeskID for '%s': '%s' is not a device address", serial, list[0].TeskID);
    // The serial is the one asked for, not the entry's own.
    id = DeviceIdentity{*teskid, list[0].Type, serial, 0, list[0].BOM};
    return nullptr;
  });
  if (err) return {DeviceIdentity{}, err};
  return {id, nullptr};
}

}  // namespace agent
