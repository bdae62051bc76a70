/*
 * Fills the buffer from Linux getrandom, looping because one call may return fewer bytes than
 * asked, and retrying whenever a signal interrupts it.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/random.h"

namespace tvn {

Result<void> SecureRandomFill(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Errorf("secure random source: getrandom: %s", std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace tvn
