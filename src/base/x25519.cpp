/*
 * Computes X25519 products through libgcrypt, either against a given point or against the base
 * point, and creates random private keys. Every scalar is clamped first, secret copies are wiped,
 * and an all-zero product is rejected.
 */
#include "base/x25519.h"

#include <gcrypt.h>

#include "base/crypto_init.h"
#include "base/format.h"
#include "base/random.h"
#include "base/secret.h"

namespace tvn {
namespace {

// `point` null means the base point.
Result<Key25519> Multiply(const Key25519& scalar, const Key25519* point) {
  if (const Result<void>& ready = InitializeCrypto(); !ready)
    return Errorf("X25519: %w", ready.error());
  // libgcrypt clamps the scalar too; clamping a private copy here keeps the
  // result right whatever it does.
  Key25519 clamped = scalar;
  ClampX25519PrivateKey(clamped);
  Key25519 product{};
  const gpg_error_t err = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, product.data(), clamped.data(),
                                             point != nullptr ? point->data() : nullptr);
  // The clamped copy is wiped before the error check, so it is cleared on both outcomes.
  SecureZero(clamped);
  if (err != 0) {
    SecureZero(product);
    return Errorf("X25519: %s", gcry_strerror(err));
  }
  // ORs every byte of the product together; a total of zero, meaning an all-zero result, is
  // returned as kErrLowOrderPoint instead of a key.
  std::uint8_t any = 0;
  for (const std::uint8_t b : product)
    any |= b;
  if (any == 0) return kErrLowOrderPoint;
  return product;
}

}  // namespace

// Clears the low three bits of byte 0, clears the top bit of byte 31 and sets bit 6 of byte 31. A
// byte 0 of 0xFF becomes 0xF8, a byte 31 of 0xFF becomes 0x7F, and a zero byte 31 becomes 0x40.
void ClampX25519PrivateKey(Key25519& key) {
  key[0] &= 248;
  key[31] &= 127;
  key[31] |= 64;
}

Result<Key25519> X25519(const Key25519& scalar, const Key25519& point) {
  return Multiply(scalar, &point);
}

Result<Key25519> X25519BasePoint(const Key25519& scalar) {
  return Multiply(scalar, nullptr);
}

Result<Key25519> GenerateX25519PrivateKey() {
  Key25519 key;
  if (Result<void> filled = SecureRandomFill(key); !filled) {
    SecureZero(key);
    return Errorf("generating an X25519 private key: %w", filled.error());
  }
  // Clamping again in Multiply leaves this key unchanged, since each step only sets or clears
  // fixed bits.
  ClampX25519PrivateKey(key);
  return key;
}

}  // namespace tvn
