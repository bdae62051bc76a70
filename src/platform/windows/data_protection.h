// The Data Protection API: protected blobs that only this machine (or this
// user) can open, each carrying a description in the clear.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace tvn::windows {

enum class ProtectionScope { kUser, kLocalMachine };

struct Unprotected {
  SecretBytes plaintext;
  // Absent when the blob was protected without one.
  std::optional<std::string> description;
};

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // CryptProtectData without entropy, UI forbidden; no description when
  // `description` is empty.
  virtual Result<std::vector<std::uint8_t>> Protect(std::span<const std::uint8_t> plaintext,
                                                    std::optional<std::string_view> description,
                                                    ProtectionScope scope) = 0;
  // CryptUnprotectData without entropy, UI forbidden, asking for the
  // description. A damaged blob fails (code 13 on Windows).
  virtual Result<Unprotected> Unprotect(std::span<const std::uint8_t> blob) = 0;
};

}  // namespace tvn::windows
