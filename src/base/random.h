// The secure random source: libgcrypt's generator, seeded from the operating
// system's.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace tvn {

// Fills `out` with unpredictable bytes, fit for keys, nonces, transaction IDs
// and invites. libgcrypt's strong level is a CSPRNG seeded and reseeded from
// the operating system; its "very strong" level would gather fresh entropy
// for every byte, which on Windows takes seconds per key for no gain in
// practice.
Result<void> SecureRandomFill(std::span<std::uint8_t> out);

}  // namespace tvn
