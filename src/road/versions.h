// Firmware version discovery: what a device runs now.
//
// A station's versions are asked of the station server (one login and one
// paced get_prop per call); a camera's are read from its device record.
// Either way the parent station is read from the record too.
//
// Thread-safe as far as the context is (the task loop and the version
// sweep call in at once). GetVersion returns its error (logging what was
// raised inside); the others raise (qlog::Failure).
#pragma once

#include "common/error.h"
#include "peers/device_lookup.h"
#include "view/context.h"

#include <map>
#include <string>
#include <tuple>

namespace agent {

using Versions = std::map<std::string, std::string>;

// Mode to the property key under which a station's version is stored.
const std::map<std::string, std::string>& ModeKeys();

// The station's versions for the mode ("rom", "app" as "app.<name>",
// "ptt", "rdt") and "parent" (empty when the record has none).
Versions getStationVersion(const Context& ctx, const DeviceIdentity& dev, const std::string& mode);

// The camera's "ruod" and "vuod" and "parent"; empty without a record.
Versions getCameraVersion(const Context& ctx, const DeviceIdentity& dev);

struct VersionResult {
  DeviceIdentity dev;  // Parent filled in
  Versions versions;   // without "parent"
  common::Error err;
};

// Looks the serial up on the hub and asks for the device's versions.
VersionResult GetVersion(const Context& ctx, const std::string& serial, const std::string& mode);
// The same for a device just looked up.
VersionResult GetVersion(const Context& ctx, const DeviceIdentity& dev, const std::string& mode);

}  // namespace agent
