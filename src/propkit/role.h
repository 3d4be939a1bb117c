// The roles a token can carry: bits 40 to 46 of a token id.
//
// Thread-safe (constants). Nothing here throws.
#pragma once

#include <cstdint>
#include <string_view>

namespace propkit {

using Role = std::uint64_t;

inline constexpr Role RoleAdmin = Role{1} << 40;          // 管理员
inline constexpr Role RoleProjectManager = Role{1} << 41; // 项目经理
inline constexpr Role RoleOperations = Role{1} << 42;     // 运维人员
inline constexpr Role RoleDevelopment = Role{1} << 43;    // 研发人员
inline constexpr Role RoleProduction = Role{1} << 44;     // 产线人员
inline constexpr Role RoleCameraAdmin = Role{1} << 45;    // 相机管理员
inline constexpr Role RoleCustomer = Role{1} << 46;       // 客户

// Every bit from 40 to 63: all roles and the undefined bits above them.
inline constexpr Role RoleAll = 0xFFFFFF0000000000ull;

struct RoleInfo {
  Role bit;
  std::string_view caption;
};

inline constexpr RoleInfo kRoles[] = {
    {RoleAdmin, "管理员"},      {RoleProjectManager, "项目经理"}, {RoleOperations, "运维人员"},
    {RoleDevelopment, "研发人员"}, {RoleProduction, "产线人员"},     {RoleCameraAdmin, "相机管理员"},
    {RoleCustomer, "客户"},
};

// The caption of one role bit; empty for a bit that is no role.
constexpr std::string_view RoleCaption(Role bit) {
  for (const auto& r : kRoles)
    if (r.bit == bit) return r.caption;
  return {};
}

}  // namespace propkit
