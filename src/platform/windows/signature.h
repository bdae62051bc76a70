// Authenticode: whether a file is signed by a publisher that Windows trusts,
// as install asks of wireguard.dll. Implemented by win32/ (WinVerifyTrust)
// and sim/ (a list of trusted contents).
#pragma once

#include <string_view>

#include "base/error.h"

namespace tvn::windows {

class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  // Succeeds when the file carries a valid Authenticode signature that
  // chains to a trusted root and covers the file's bytes as they are now;
  // fails, with the verifier's code, otherwise.
  virtual Result<void> VerifyAuthenticode(std::string_view path) = 0;
};

}  // namespace tvn::windows
