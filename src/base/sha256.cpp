/*
 * Computes SHA-256 with libgcrypt, either in one call or piece by piece through a hasher that owns
 * a digest handle. Each entry point first requires the library to be initialized and aborts the
 * process otherwise, so no caller ever sees a hashing error. A handle is moved between hashers,
 * never shared, and a moved-from hasher holds null.
 */
#include "base/sha256.h"

#include <gcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/crypto_init.h"

namespace tvn {
namespace {

// Reports to stderr and aborts, which is what makes hashing unable to fail.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "SHA-256: %s\n", what);
  std::abort();
}

void RequireCrypto() {
  if (const Result<void>& ready = InitializeCrypto(); !ready) Fatal(ready.error().Text().c_str());
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Sha256Digest Sha256(std::span<const std::uint8_t> data) {
  RequireCrypto();
  Sha256Digest digest;
  // An empty span may carry a null data pointer, so a static byte's address is passed instead;
  // with length zero it is never read.
  static constexpr std::uint8_t kNothing = 0;
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), data.empty() ? &kNothing : data.data(),
                      data.size());
  return digest;
}

Sha256Digest Sha256(std::string_view data) {
  return Sha256(Bytes(data));
}

Sha256Hasher::Sha256Hasher() {
  RequireCrypto();
  if (gcry_md_open(&handle_, GCRY_MD_SHA256, 0) != 0) Fatal("cannot open a digest handle");
}

Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    // The current handle is closed before the other's is taken over, so assigning over a live
    // hasher does not leak it.
    if (handle_ != nullptr) gcry_md_close(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Sha256Hasher::~Sha256Hasher() {
  if (handle_ != nullptr) gcry_md_close(handle_);
}

void Sha256Hasher::Update(std::span<const std::uint8_t> data) {
  // Empty pieces are skipped, so a null pointer from an empty span never reaches gcry_md_write.
  if (!data.empty()) gcry_md_write(handle_, data.data(), data.size());
}

void Sha256Hasher::Update(std::string_view data) {
  Update(Bytes(data));
}

Sha256Digest Sha256Hasher::Finish() {
  // gcry_md_read returns memory inside the handle, so the digest is copied out before the reset
  // clears it for the next message.
  gcry_md_final(handle_);
  Sha256Digest digest;
  std::memcpy(digest.data(), gcry_md_read(handle_, GCRY_MD_SHA256), digest.size());
  gcry_md_reset(handle_);
  return digest;
}

}  // namespace tvn
