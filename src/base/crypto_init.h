// One-time set-up of libgcrypt, which must happen before any other call into
// it, from whichever thread gets there first.
#pragma once

#include "base/error.h"

namespace tvn {

// Initialises libgcrypt on the first call (thread-safe) and returns the same
// outcome on every call. Fails only when the linked library is older than
// the headers the program was built with.
const Result<void>& InitializeCrypto();

}  // namespace tvn
