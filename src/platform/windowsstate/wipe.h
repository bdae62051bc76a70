// Zeroing of the buffers an operation owns, on every path out of it.
#pragma once

#include <cstdint>
#include <span>

#include "base/secret.h"

namespace tvn::windowsstate {

// Zeroes the bytes when the scope ends, whatever way it ends. The buffer must
// outlive the guard.
class wipeOnExit {
 public:
  explicit wipeOnExit(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
  wipeOnExit(const wipeOnExit&) = delete;
  wipeOnExit& operator=(const wipeOnExit&) = delete;
  ~wipeOnExit() { wipe(bytes_); }

  static void wipe(std::span<std::uint8_t> bytes) { SecureZero(bytes); }

 private:
  std::span<std::uint8_t> bytes_;
};

}  // namespace tvn::windowsstate
