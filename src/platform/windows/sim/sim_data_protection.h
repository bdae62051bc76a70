// Data protection of a simulated machine: blobs really encrypted and
// authenticated (AES-256-GCM) under a key of the machine, so that a changed
// byte, a blob of another machine or a made-up blob fails to open with code
// 13, as on Windows. Both scopes use the machine key (one simulated user per
// machine); the scope is kept in the blob.
//
// Blob layout (all of it but the tag is authenticated):
//   "TDP" magic, version 1, scope (0 user, 1 local machine),
//   description flag (0 none, 1 present), description length (u32,
//   little-endian) and UTF-8 bytes when present, 12-byte nonce,
//   ciphertext, 16-byte tag.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/windows/data_protection.h"

namespace tvn::windows {

inline constexpr std::size_t kSimMachineKeySize = 32;

class SimDataProtection : public DataProtection {
 public:
  // A machine with a fresh random key (the process ends if the system's
  // random source fails, which it does not in practice).
  SimDataProtection();
  // A machine with the given key: two objects with the same key are the
  // same machine.
  explicit SimDataProtection(std::span<const std::uint8_t, kSimMachineKeySize> machineKey);
  SimDataProtection(const SimDataProtection&) = delete;
  SimDataProtection& operator=(const SimDataProtection&) = delete;
  ~SimDataProtection() override;

  Result<std::vector<std::uint8_t>> Protect(std::span<const std::uint8_t> plaintext,
                                            std::optional<std::string_view> description,
                                            ProtectionScope scope) override;
  Result<Unprotected> Unprotect(std::span<const std::uint8_t> blob) override;

 private:
  std::array<std::uint8_t, kSimMachineKeySize> key_{};
};

}  // namespace tvn::windows
