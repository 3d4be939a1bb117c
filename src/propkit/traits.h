// The two built-in property catalogues, the device traits built from them,
// and the registry of trait names.
//
// Thread-safe: the texts and the registry are constants once the process
// has started. Nothing here throws (beyond memory exhaustion).
#pragma once

#include "propkit/trait.h"

#include <map>
#include <string>
#include <string_view>

namespace propkit {

// The A-network device catalogue (3155 bytes) and the B-network node
// catalogue (1387 bytes), byte for byte.
extern const std::string_view kNetaDeviceSpec;
extern const std::string_view kNetbNodeSpec;

// A trait of the A-network device catalogue: stations, cameras, talkies.
// Build it with init(kNetaDeviceSpec).
class NetaDeviceTrait : public Trait {
 public:
  // The stored version texts; empty when absent.
  std::string RomVer() const { return Text("romVer"); }
  std::string AppVer() const { return Text("appVer"); }
  std::string PttVer() const { return Text("pttVer"); }
  std::string RdtVer() const { return Text("rdtVer"); }

 private:
  std::string Text(const std::string& key) const;
};

// A trait of the B-network node catalogue.
class NetbNodeTrait : public Trait {};

struct TraitInfo {
  std::string Name;
  std::string Help;
  std::string Spec;
};

// Trait name to its description and catalogue; filled when the process
// starts.
const std::map<std::string, TraitInfo>& TraitRegistry();

}  // namespace propkit
