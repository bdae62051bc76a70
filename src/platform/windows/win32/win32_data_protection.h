// Data protection through the real DPAPI (CryptProtectData and
// CryptUnprotectData): no extra entropy, no user interface.
#pragma once

#include "platform/windows/data_protection.h"

namespace tvn::windows {

class Win32DataProtection : public DataProtection {
 public:
  Win32DataProtection() = default;

  Result<std::vector<std::uint8_t>> Protect(std::span<const std::uint8_t> plaintext,
                                            std::optional<std::string_view> description,
                                            ProtectionScope scope) override;
  Result<Unprotected> Unprotect(std::span<const std::uint8_t> blob) override;
};

}  // namespace tvn::windows
