#include "base/random.h"

#include <gcrypt.h>

#include "base/crypto_init.h"
#include "base/format.h"

namespace tvn {
Result<void> SecureRandomFill(std::span<std::uint8_t> out) {
  if (const Result<void>& ready = InitializeCrypto(); !ready)
    return Errorf("secure random source: %w", ready.error());
  // libgcrypt stops the process itself when the system cannot supply
  // entropy, so there is no failure to report past this point.
  if (!out.empty()) gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return {};
}

}  // namespace tvn
