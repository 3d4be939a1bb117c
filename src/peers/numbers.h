// Reading device addresses from texts: leniently where a record names a
// parent, strictly where the hub names a device.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

// A decimal integer with an optional sign, cut to its low 32 bits; any
// other text (empty, letters, beyond 64 bits) is 0.
inline std::uint32_t LowU32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
}

// A device address: a whole decimal number from 1 to 4294967295, digits
// only; nullopt for any other text.
inline std::optional<std::uint32_t> DeviceAddress(std::string_view s) {
  std::uint32_t v = 0;
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace agent
