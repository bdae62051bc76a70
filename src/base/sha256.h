// SHA-256 (FIPS 180-4), one-shot and incremental, on libgcrypt.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

// Spelled out so that users of this header do not see <gcrypt.h>; it is the
// type gcry_md_hd_t points to.
struct gcry_md_handle;

namespace tvn {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::span<const std::uint8_t> data);
Sha256Digest Sha256(std::string_view data);

// Hashes data given in pieces. Hashing cannot fail: if libgcrypt is unusable
// or out of memory the process stops, as it does when memory runs out.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  // A moved-from hasher may only be destroyed or assigned to.
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  ~Sha256Hasher();

  void Update(std::span<const std::uint8_t> data);
  void Update(std::string_view data);

  // The digest of everything given since construction or the last Finish;
  // the hasher then starts over, empty.
  Sha256Digest Finish();

 private:
  gcry_md_handle* handle_ = nullptr;
};

}  // namespace tvn
