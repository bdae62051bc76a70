// The secure random source: libgcrypt's generator, seeded from the operating
// system's.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace tvn {

// Fills `out` with unpredictable bytes, fit for nonces, transaction IDs,
// invites and other short-lived secrets. Fast (microseconds).
Result<void> SecureRandomFill(std::span<std::uint8_t> out);

// Fills `out` for long-term key material (private keys, preshared keys,
// Network Keys): the generator first takes in fresh entropy from the system
// for as many bytes as it hands out, which costs milliseconds per key.
Result<void> SecureRandomKeyFill(std::span<std::uint8_t> out);

}  // namespace tvn
