// The secure random source: the operating system's own generator
// (getrandom on Linux, BCryptGenRandom on Windows).
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace tvn {

// Fills `out` with unpredictable bytes, fit for keys, nonces, transaction IDs
// and invites. The system generators are used directly: libgcrypt's own pool
// gathers entropy on Windows with slow polls that took seconds on first use.
Result<void> SecureRandomFill(std::span<std::uint8_t> out);

}  // namespace tvn
