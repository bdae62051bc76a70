/*
 * Wraps data protection for the state file. protect seals the plaintext for the whole machine and
 * labels it with kProtectionDescription. unprotect opens a blob and accepts it only when that
 * exact label comes back. Every unprotect failure collapses into ErrCorruptState, so a caller
 * cannot tell a wrong label from a damaged blob.
 */
#include "platform/windowsstate/state_protection.h"

#include "base/format.h"
#include "platform/windowsstate/errors.h"

namespace tvn::windowsstate {

Result<SecretBytes> unprotect(windows::DataProtection& protection,
                              std::span<const std::uint8_t> blob) {
  Result<windows::Unprotected> opened = protection.Unprotect(blob);
  if (!opened) return ErrCorruptState;
  // A blob that opens but was written by something else is no state of ours.
  if (!opened->description || *opened->description != kProtectionDescription) {
    return ErrCorruptState;
  }
  return std::move(opened->plaintext);
}

Result<std::vector<std::uint8_t>> protect(windows::DataProtection& protection,
                                          std::span<const std::uint8_t> plaintext) {
  Result<std::vector<std::uint8_t>> blob = protection.Protect(
      plaintext, kProtectionDescription, windows::ProtectionScope::kLocalMachine);
  if (!blob) return Errorf("protecting Windows controller state: %w", blob.error());
  return blob;
}

}  // namespace tvn::windowsstate
