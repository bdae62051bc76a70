// The state file's DPAPI layer: machine scope, a fixed description, no
// entropy.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "platform/windows/data_protection.h"

namespace tvn::windowsstate {

inline constexpr std::string_view kProtectionDescription = "Talvane controller state v1";

// The plaintext of a state file. Every failure, a missing or different
// description included, is ErrCorruptState.
Result<SecretBytes> unprotect(windows::DataProtection& protection,
                              std::span<const std::uint8_t> blob);

// The blob to store, protected for this machine with kProtectionDescription;
// failures read "protecting Windows controller state: %w".
Result<std::vector<std::uint8_t>> protect(windows::DataProtection& protection,
                                          std::span<const std::uint8_t> plaintext);

}  // namespace tvn::windowsstate
