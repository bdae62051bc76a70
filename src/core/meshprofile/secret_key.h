// A 32-byte WireGuard private key held by value: copied with its owner, zeroed
// whenever it lets go of the bytes, compared in constant time, with no text
// form.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>

#include "base/secret.h"
#include "base/x25519.h"

namespace tvn::meshprofile {

class SecretKey {
 public:
  SecretKey() = default;  // 32 zero bytes
  explicit SecretKey(const Key25519& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { SecureZero(other.bytes_); }
  SecretKey& operator=(SecretKey&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      SecureZero(other.bytes_);
    }
    return *this;
  }
  ~SecretKey() { SecureZero(bytes_); }

  const Key25519& Bytes() const { return bytes_; }
  bool IsZero() const {
    std::uint8_t any = 0;
    for (const std::uint8_t byte : bytes_)
      any |= byte;
    return any == 0;
  }

  friend bool operator==(const SecretKey& a, const SecretKey& b) {
    return ConstantTimeEqual(a.bytes_, b.bytes_);
  }
  // Streams, and so GoogleTest's messages, see only a redaction.
  friend std::ostream& operator<<(std::ostream& out, const SecretKey&) {
    return out << "[redacted private key]";
  }

 private:
  Key25519 bytes_{};
};

}  // namespace tvn::meshprofile
