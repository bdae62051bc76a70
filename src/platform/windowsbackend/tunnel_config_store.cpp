/*
 * Builds the error for a failed protected-configuration operation from the operation's name alone,
 * tagged with kErrProtectedConfig.
 */
#include "platform/windowsbackend/tunnel_config_store.h"

#include <string>

namespace tvn::windowsbackend {

Error protectedConfigError(std::string_view operation) {
  return Error::Wrapping(std::string(operation) + " failed; protected config details were redacted",
                         {kErrProtectedConfig});
}

}  // namespace tvn::windowsbackend
