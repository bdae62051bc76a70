#include "base/crypto_init.h"

#include <gcrypt.h>

#include "base/format.h"

namespace tvn {
namespace {

Result<void> Initialize() {
  if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
    return Errorf("libgcrypt %s is older than the required %s", gcry_check_version(nullptr),
                  GCRYPT_VERSION);
  }
  // No secure memory pool: it cannot be locked on Windows, and the buffers
  // that hold secrets on our side are zeroed by their owners instead.
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  return {};
}

}  // namespace

const Result<void>& InitializeCrypto() {
  // The initialisation of a function-local static runs exactly once, and
  // other threads wait for it.
  static const Result<void> outcome = Initialize();
  return outcome;
}

}  // namespace tvn
