// The access check of a simulated pipe: what the DACL of an SDDL security
// descriptor grants a process, with the generic rights mapped as Windows
// maps them for files and pipes. It is what decides, on a simulated machine,
// whether a process may open a pipe and whether it may create another
// instance of a name already served.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tvn::windows {

inline constexpr std::uint32_t kFileReadData = 0x1;
inline constexpr std::uint32_t kFileWriteData = 0x2;
// FILE_APPEND_DATA on files; on a pipe, the right to create an instance.
inline constexpr std::uint32_t kFileCreatePipeInstance = 0x4;

// Who creates a pipe, as the owner check sees it.
struct SimPipeCreator {
  std::string_view account;       // string SID of the token user
  bool administrator = false;     // Administrators enabled in the token (elevated)
  bool restorePrivilege = false;  // may name any owner
};

// Who asks, as the access check sees it.
struct SimPipeCaller {
  std::string_view account;    // string SID of the token user
  bool administrator = false;  // Administrators enabled in the token (elevated)
  bool interactive = false;    // INTERACTIVE in the token (a console or RDP logon)
};

// The rights the DACL of `sddl` grants `caller`: access-denied and
// access-allowed entries read in order, a right denied before it is allowed
// staying denied. An SDDL this check cannot read grants nothing.
std::uint32_t SimGrantedAccess(std::string_view sddl, const SimPipeCaller& caller);

// The owner a pipe created by `creator` with `sddl` gets: the SDDL's "O:"
// (SY and BA by their aliases, or a string SID) or, without one, the
// creator's own account. As on Windows, a process may make only itself, or
// Administrators when it is elevated, the owner; LocalSystem holds the
// restore privilege and may name any owner, as may any process holding it
// enabled. Any other owner fails with 1307.
Result<std::string> SimPipeOwner(std::string_view sddl, const SimPipeCreator& creator);

}  // namespace tvn::windows
