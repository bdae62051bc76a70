/*
 * Gives Options copy, move, assignment and destruction that zero the Network Key buffer they give
 * up, a text form that shows only whether the key and the advertised peer's public key are set,
 * and the validation the backend runs. validateOptions checks the fields in a fixed order, returns
 * the first failure, and builds its result through the copy constructor, so the advertised peer is
 * cloned.
 */
#include "platform/windowsbackend/options.h"

#include <ostream>
#include <utility>

#include "base/format.h"
#include "base/secret.h"

namespace tvn::windowsbackend {
namespace {

// Zeroes the whole buffer of `text`, the bytes past its end included, and
// empties it.
void Wipe(std::string& text) {
  // Growing to the capacity never reallocates, so the zeroing reaches bytes that a longer earlier
  // value left past the current size.
  text.resize(text.capacity());
  SecureZero(text);
}

}  // namespace

Options::Options(const Options& other)
    : TunnelName(other.TunnelName),
      AdvertisedPeer(other.AdvertisedPeer.Clone()),
      NetworkKey(other.NetworkKey),
      OperationTimeout(other.OperationTimeout) {}

Options::Options(Options&& other) noexcept
    : TunnelName(std::move(other.TunnelName)),
      AdvertisedPeer(std::move(other.AdvertisedPeer)),
      NetworkKey(std::move(other.NetworkKey)),
      OperationTimeout(other.OperationTimeout) {
  // A short text moves by copying, which leaves its bytes in the source.
  Wipe(other.NetworkKey);
}

Options& Options::operator=(const Options& other) {
  // Without this check, self-assignment would wipe the key before copying it from itself and lose
  // it.
  if (this == &other) return *this;
  TunnelName = other.TunnelName;
  AdvertisedPeer = other.AdvertisedPeer.Clone();
  Wipe(NetworkKey);
  NetworkKey = other.NetworkKey;
  OperationTimeout = other.OperationTimeout;
  return *this;
}

Options& Options::operator=(Options&& other) noexcept {
  if (this == &other) return *this;
  TunnelName = std::move(other.TunnelName);
  AdvertisedPeer = std::move(other.AdvertisedPeer);
  Wipe(NetworkKey);
  NetworkKey = std::move(other.NetworkKey);
  // A key short enough to sit inside the string object is copied rather than handed over, so its
  // bytes stay in the source unless wiped here.
  Wipe(other.NetworkKey);
  OperationTimeout = other.OperationTimeout;
  return *this;
}

Options::~Options() {
  Wipe(NetworkKey);
}

std::string Options::String() const {
  return Format(
      "windowsbackend.Options{tunnel:%q advertised_peer_set:%t network_key_set:%t "
      "operation_timeout:%s}",
      TunnelName, !AdvertisedPeer.PublicKey.empty(), !NetworkKey.empty(), OperationTimeout);
}

std::ostream& operator<<(std::ostream& out, const Options& options) {
  return out << options.String();
}

Result<Options> validateOptions(const Options& options) {
  if (options.TunnelName.empty()) return Error::New("tunnel name is required");
  if (Result<void> valid = options.AdvertisedPeer.Validate(); !valid)
    return Errorf("invalid advertised peer: %w", valid.error());
  if (!options.AdvertisedPeer.PresharedKey.empty())
    return Error::New("advertised peer must not contain a preshared key");
  // The cause would describe the key's text.
  if (!options.NetworkKey.empty() && !peer::checkKey(options.NetworkKey))
    return Error::New("network key is invalid");
  // The range is 0 to 600 s inclusive, and 0 passes because it is replaced below: 600 s passes,
  // while 600 s + 1 ns and -1 ns both fail.
  if (options.OperationTimeout < std::chrono::nanoseconds(0) ||
      options.OperationTimeout > kMaxOperationTimeout)
    return Errorf("operation timeout must be between 1 nanosecond and %s", kMaxOperationTimeout);

  // The copy constructor clones the advertised peer, so the result shares nothing with the
  // caller's options.
  Options validated = options;
  if (validated.OperationTimeout == std::chrono::nanoseconds(0))
    validated.OperationTimeout = kDefaultOperationTimeout;
  return validated;
}

}  // namespace tvn::windowsbackend
