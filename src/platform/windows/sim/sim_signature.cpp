/*
 * Checks simulated signatures by hash. Sign adds the SHA-256 digest of some contents to a set, and
 * VerifyAuthenticode reads the file through Files, hashes it and looks the digest up.
 */
#include "platform/windows/sim/sim_signature.h"

#include "platform/windows/file_error.h"

namespace tvn::windows {

SimSignatureVerifier::SimSignatureVerifier(Files& files) : files_(files) {}

void SimSignatureVerifier::Sign(std::span<const std::uint8_t> contents) {
  const std::lock_guard lock(mu_);
  signed_.insert(Sha256(contents));
}

Result<void> SimSignatureVerifier::VerifyAuthenticode(std::string_view path) {
  Result<std::vector<std::uint8_t>> contents = files_.ReadFile(path);
  // A read error is returned as it is, not as a missing signature.
  if (!contents) return contents.error();
  const Sha256Digest digest = Sha256(*contents);
  // The lock is taken only after reading and hashing, so file reads never hold it.
  const std::lock_guard lock(mu_);
  if (!signed_.contains(digest)) return FileError("verify signature", path, kTrustENoSignature);
  return {};
}

}  // namespace tvn::windows
