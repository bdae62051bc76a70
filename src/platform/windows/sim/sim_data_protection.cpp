/*
 * Simulates CryptProtectData and CryptUnprotectData with AES-256-GCM, under a key that is either
 * random per instance or supplied as a machine key. A blob is laid out as "TDP", version, scope, a
 * described flag, an optional little-endian u32 length with the description, a 12-byte nonce, the
 * ciphertext and a 16-byte tag. Everything before the ciphertext is authenticated, so any change
 * to the header, description or nonce fails the tag check. Every parse or tag failure reports the
 * same invalid-data error.
 */
#include "platform/windows/sim/sim_data_protection.h"

#include <gcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/crypto_init.h"
#include "base/format.h"
#include "base/random.h"
#include "base/secret.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

constexpr std::uint8_t kMagic[3] = {'T', 'D', 'P'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// An open AES-256-GCM context, closed (and wiped by libgcrypt) when dropped.
class Cipher {
 public:
  Cipher() = default;
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher() {
    if (handle_ != nullptr) gcry_cipher_close(handle_);
  }

  // The && chain stops at the first failing call. A handle that was already opened is still closed
  // by the destructor.
  bool Open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
            std::span<const std::uint8_t> authenticated) {
    if (!InitializeCrypto()) return false;
    return gcry_cipher_open(&handle_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) == 0 &&
           gcry_cipher_setkey(handle_, key.data(), key.size()) == 0 &&
           gcry_cipher_setiv(handle_, nonce.data(), nonce.size()) == 0 &&
           gcry_cipher_authenticate(handle_, authenticated.data(), authenticated.size()) == 0;
  }
  gcry_cipher_hd_t get() const { return handle_; }

 private:
  gcry_cipher_hd_t handle_ = nullptr;
};

// Puts the CryptProtectData prefix on the underlying error.
Error ProtectFailure(const Error& cause) {
  return Errorf("CryptProtectData: %w", cause);
}

// One error for every kind of bad blob.
Error InvalidBlob() {
  return Errorf("CryptUnprotectData: %w", WindowsError(kErrorInvalidData));
}

// Little-endian: 10 is appended as 0A 00 00 00.
void AppendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Reads the blob front to back; every read fails once past the end.
class BlobReader {
 public:
  explicit BlobReader(std::span<const std::uint8_t> blob) : rest_(blob) {}
  // On a short read, `out` is left as it was and nothing is consumed.
  bool Take(std::size_t count, std::span<const std::uint8_t>& out) {
    if (rest_.size() < count) return false;
    out = rest_.first(count);
    rest_ = rest_.subspan(count);
    return true;
  }
  bool Byte(std::uint8_t& out) {
    std::span<const std::uint8_t> one;
    if (!Take(1, one)) return false;
    out = one[0];
    return true;
  }
  bool U32(std::uint32_t& out) {
    std::span<const std::uint8_t> four;
    if (!Take(4, four)) return false;
    // Rebuilds the little-endian value AppendU32 writes.
    out = four[0] | (std::uint32_t{four[1]} << 8) | (std::uint32_t{four[2]} << 16) |
          (std::uint32_t{four[3]} << 24);
    return true;
  }
  std::size_t Remaining() const { return rest_.size(); }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace

SimDataProtection::SimDataProtection() {
  // The random key means one instance's blobs cannot be opened by another instance. A constructor
  // cannot return an error, so a failed fill aborts.
  if (auto filled = SecureRandomFill(key_); !filled) {
    std::fprintf(stderr, "simulated data protection: %s\n", filled.error().Text().c_str());
    std::abort();
  }
}

// A shared machine key lets separate instances open each other's blobs.
SimDataProtection::SimDataProtection(std::span<const std::uint8_t, kSimMachineKeySize> machineKey) {
  std::memcpy(key_.data(), machineKey.data(), key_.size());
}

SimDataProtection::~SimDataProtection() {
  SecureZero(key_);
}

Result<std::vector<std::uint8_t>> SimDataProtection::Protect(
    std::span<const std::uint8_t> plaintext, std::optional<std::string_view> description,
    ProtectionScope scope) {
  // An empty description is no description, as with CryptProtectData.
  const bool described = description.has_value() && !description->empty();
  // The length must fit the u32 length field.
  if (described && description->size() > 0xFFFFFFFFu) {
    return ProtectFailure(WindowsError(kErrorInvalidParameter));
  }

  // With no description and empty plaintext, the blob is 3 + 1 + 1 + 1 + 12 + 0 + 16 = 34 bytes.
  std::vector<std::uint8_t> blob(std::begin(kMagic), std::end(kMagic));
  blob.push_back(kVersion);
  // Scope is stored as 1 for local machine and 0 otherwise. Unprotect rejects any other value.
  blob.push_back(scope == ProtectionScope::kLocalMachine ? 1 : 0);
  blob.push_back(described ? 1 : 0);
  if (described) {
    AppendU32(blob, static_cast<std::uint32_t>(description->size()));
    blob.insert(blob.end(), description->begin(), description->end());
  }
  const std::size_t nonceAt = blob.size();
  blob.resize(nonceAt + kNonceSize);
  if (auto filled = SecureRandomFill(std::span(blob).subspan(nonceAt)); !filled) {
    return ProtectFailure(filled.error());
  }

  // Everything written so far is authenticated: header, description and
  // nonce.
  Cipher cipher;
  // A copy is needed because blob is resized below, which can move its storage and leave spans
  // into it dangling.
  const std::vector<std::uint8_t> authenticated(blob);
  // The nonce is the last 12 bytes of the authenticated copy.
  if (!cipher.Open(key_, std::span(authenticated).subspan(nonceAt), authenticated)) {
    return ProtectFailure(WindowsError(kErrorInvalidParameter));
  }
  const std::size_t ciphertextAt = blob.size();
  blob.resize(ciphertextAt + plaintext.size() + kTagSize);
  // Encryption is skipped for empty plaintext, but the tag is still taken, so the blob is still
  // authenticated.
  if (!plaintext.empty() &&
      gcry_cipher_encrypt(cipher.get(), blob.data() + ciphertextAt, plaintext.size(),
                          plaintext.data(), plaintext.size()) != 0) {
    return ProtectFailure(WindowsError(kErrorInvalidParameter));
  }
  if (gcry_cipher_gettag(cipher.get(), blob.data() + ciphertextAt + plaintext.size(), kTagSize) !=
      0) {
    return ProtectFailure(WindowsError(kErrorInvalidParameter));
  }
  return blob;
}

Result<Unprotected> SimDataProtection::Unprotect(std::span<const std::uint8_t> blob) {
  BlobReader reader(blob);
  std::span<const std::uint8_t> magic;
  std::uint8_t version = 0;
  std::uint8_t scope = 0;
  std::uint8_t described = 0;
  // Checked in order: the magic, the version, a scope of 0 or 1 and a flag of 0 or 1. The first
  // mismatch or short read rejects the blob.
  if (!reader.Take(sizeof kMagic, magic) || std::memcmp(magic.data(), kMagic, sizeof kMagic) != 0 ||
      !reader.Byte(version) || version != kVersion || !reader.Byte(scope) || scope > 1 ||
      !reader.Byte(described) || described > 1) {
    return InvalidBlob();
  }
  std::optional<std::string> description;
  if (described == 1) {
    std::uint32_t length = 0;
    std::span<const std::uint8_t> text;
    // A zero length is rejected because Protect writes the described flag as 0 for an empty
    // description.
    if (!reader.U32(length) || length == 0 || !reader.Take(length, text)) return InvalidBlob();
    description.emplace(text.begin(), text.end());
  }
  std::span<const std::uint8_t> nonce;
  // At least a full tag must follow the nonce; the ciphertext may be empty.
  if (!reader.Take(kNonceSize, nonce) || reader.Remaining() < kTagSize) return InvalidBlob();
  // For the 34-byte blob: 6 header bytes plus 12 nonce bytes leave 16, so ciphertextAt is 18 and
  // ciphertextSize is 0.
  const std::size_t ciphertextAt = blob.size() - reader.Remaining();
  const std::size_t ciphertextSize = reader.Remaining() - kTagSize;

  Cipher cipher;
  // The prefix is authenticated up to the ciphertext, the same bytes Protect authenticated.
  if (!cipher.Open(key_, nonce, blob.first(ciphertextAt))) return InvalidBlob();
  // Zeroed when dropped, so a blob whose tag fails leaves nothing behind.
  SecretBytes plaintext(ciphertextSize);
  if (ciphertextSize > 0 &&
      gcry_cipher_decrypt(cipher.get(), plaintext.Data().data(), ciphertextSize,
                          blob.data() + ciphertextAt, ciphertextSize) != 0) {
    return InvalidBlob();
  }
  // The tag is checked only after decryption. On a mismatch, plaintext is dropped without being
  // returned.
  if (gcry_cipher_checktag(cipher.get(), blob.data() + ciphertextAt + ciphertextSize, kTagSize) !=
      0) {
    return InvalidBlob();
  }
  return Unprotected{.plaintext = std::move(plaintext), .description = std::move(description)};
}

}  // namespace tvn::windows
