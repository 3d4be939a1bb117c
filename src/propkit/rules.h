// The name rules of the property model. Internal to propkit.
#pragma once

#include <string_view>

namespace propkit {

// ^[A-Za-z]\w{0,31}$ over the whole text (ASCII \w).
inline bool KeyMatches(std::string_view key) {
  auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
  if (key.empty() || key.size() > 32) return false;
  if (!((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= 'A' && key[0] <= 'Z'))) return false;
  for (const char c : key)
    if (!word(c)) return false;
  return true;
}

// ^[a-z][a-z0-9_]{0,30}[a-z0-9]$ over the whole text.
inline bool GetterMatches(std::string_view name) {
  auto lowerDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.size() < 2 || name.size() > 32) return false;
  if (!(name.front() >= 'a' && name.front() <= 'z')) return false;
  if (!lowerDigit(name.back())) return false;
  for (const char c : name)
    if (!lowerDigit(c) && c != '_') return false;
  return true;
}

}  // namespace propkit
