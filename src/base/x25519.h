// X25519 (RFC 7748) on libgcrypt: the Diffie-Hellman function of WireGuard
// keys, and the generation of private keys.
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"

namespace tvn {

// A scalar or a u-coordinate, little-endian, as RFC 7748 encodes them.
using Key25519 = std::array<std::uint8_t, 32>;

// Returned when the product is zero, which happens only for points of small
// order; the text is the one of Go's curve25519.X25519.
inline const Error kErrLowOrderPoint = Error::New("bad input point: low order point");

// scalar * point. The scalar is clamped and the top bit of the point is
// ignored, as RFC 7748 requires.
Result<Key25519> X25519(const Key25519& scalar, const Key25519& point);

// scalar * 9: the public key of a private key.
Result<Key25519> X25519BasePoint(const Key25519& scalar);

// 32 bytes from SecureRandomFill, clamped as WireGuard clamps private
// keys: the low three bits of byte 0 cleared, the top bit of byte 31 cleared
// and its next bit set.
Result<Key25519> GenerateX25519PrivateKey();

// Applies that clamping to `key` in place.
void ClampX25519PrivateKey(Key25519& key);

}  // namespace tvn
