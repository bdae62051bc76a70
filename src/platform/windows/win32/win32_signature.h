// Authenticode through WinVerifyTrust, from wintrust.dll loaded explicitly
// out of System32 (never through the import table or the executable's
// folder).
#pragma once

#include "platform/windows/signature.h"

namespace tvn::windows {

class Win32SignatureVerifier : public SignatureVerifier {
 public:
  Win32SignatureVerifier() = default;

  Result<void> VerifyAuthenticode(std::string_view path) override;
};

}  // namespace tvn::windows
