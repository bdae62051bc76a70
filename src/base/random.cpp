#include "base/random.h"

#include <gcrypt.h>

#include "base/crypto_init.h"
#include "base/format.h"

namespace tvn {
namespace {

Result<void> Fill(std::span<std::uint8_t> out, gcry_random_level level) {
  if (const Result<void>& ready = InitializeCrypto(); !ready)
    return Errorf("secure random source: %w", ready.error());
  // libgcrypt stops the process itself when the system cannot supply
  // entropy, so there is no failure to report past this point.
  if (!out.empty()) gcry_randomize(out.data(), out.size(), level);
  return {};
}

}  // namespace

Result<void> SecureRandomFill(std::span<std::uint8_t> out) {
  return Fill(out, GCRY_STRONG_RANDOM);
}

Result<void> SecureRandomKeyFill(std::span<std::uint8_t> out) {
  return Fill(out, GCRY_VERY_STRONG_RANDOM);
}

}  // namespace tvn
