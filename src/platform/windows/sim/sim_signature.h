// Authenticode on the simulated machine: a file is validly signed when its
// bytes, read through the machine's files, are among the contents a test
// signed. Changing one byte breaks the signature, as on Windows.
#pragma once

#include <mutex>
#include <set>
#include <span>
#include <string_view>

#include "base/sha256.h"
#include "platform/windows/files.h"
#include "platform/windows/signature.h"

namespace tvn::windows {

// WinVerifyTrust's answer for a file without a signature.
inline constexpr std::uint32_t kTrustENoSignature = 0x800B0100;

class SimSignatureVerifier : public SignatureVerifier {
 public:
  // `files` must outlive this object.
  explicit SimSignatureVerifier(Files& files);

  // Signs these contents: a file holding exactly them verifies.
  void Sign(std::span<const std::uint8_t> contents);

  Result<void> VerifyAuthenticode(std::string_view path) override;

 private:
  Files& files_;
  std::mutex mu_;
  std::set<Sha256Digest> signed_;
};

}  // namespace tvn::windows
