/*
 * Fills the buffer from the system-preferred generator through BCryptGenRandom, where a negative
 * NTSTATUS means failure.
 */
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <climits>

#include "base/format.h"
#include "base/random.h"

namespace tvn {

Result<void> SecureRandomFill(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // The length parameter is a ULONG, so buffers larger than ULONG_MAX are filled in several
    // calls.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - filled, ULONG_MAX));
    const NTSTATUS status =
        BCryptGenRandom(nullptr, out.data() + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      return Errorf("secure random source: BCryptGenRandom failed with status 0x%08x",
                    static_cast<unsigned long>(status));
    }
    filled += chunk;
  }
  return {};
}

}  // namespace tvn
