// Device lookup: which device carries a serial number, asked of the hub.
//
// Thread-safe as far as the context is. LookupDevice returns its error
// (failures of the access step and of the call are also logged).
#pragma once

#include "common/error.h"
#include "peers/json_fold.h"
#include "view/context.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace agent {

struct DeviceIdentity {
  std::uint32_t TeskID = 0;
  std::string Type;
  std::string Serial;
  std::uint32_t Parent = 0;  // the lookup does not learn it
  std::string Bom;
};

// One entry of the hub's answer to a serial number.
struct TeskIDEntry {
  std::string BOM, TeskID, Serial, Type;
};
// The data of that answer; raises (qlog::Failure) on a member of the wrong
// type.
std::vector<TeskIDEntry> DecodeTeskIDList(const Json& data);

std::pair<DeviceIdentity, common::Error> LookupDevice(const Context& ctx, const std::string& serial);

}  // namespace agent
