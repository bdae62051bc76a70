/*
 * Builds a fresh tunnel configuration from a bootstrap configuration, and checks a stored one
 * against it. The enrollment wrappers at the end only pass the enrollment's interface ID, private
 * key and bootstrap configuration to the general functions. Building refuses a missing or zero
 * listen port and an MTU above bootstrap::kMaxMTU before it fills anything in. Checking goes in a
 * fixed order: identity (name, then a nonzero private key whose derived public key equals the
 * bootstrap configuration's), then listen port, then addresses, then hooks. It returns at the
 * first mismatch, so each error names one cause.
 */
#include "platform/windows/tunnel_bootstrap.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/secret.h"

namespace tvn::windows {
namespace {

// Text made only of white space gives an empty view; otherwise the slice runs from the first to
// the last non-space character, so " x \t" gives "x".
std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A hook made only of white space does not count: "  " in PreUp passes, "x" fails.
bool hasHooks(const TunnelInterface& iface) {
  return !trimSpace(iface.preUp).empty() || !trimSpace(iface.postUp).empty() ||
         !trimSpace(iface.preDown).empty() || !trimSpace(iface.postDown).empty();
}

// The public key of `privateKey` as the bootstrap configuration writes it;
// empty when it cannot be computed.
std::string publicKeyText(const KeyBytes& privateKey) {
  const Result<Key25519> publicKey = X25519BasePoint(privateKey);
  // A failed derivation gives an empty string, which sameIdentity treats as no match.
  if (!publicKey) return {};
  return Base64Encode(*publicKey);
}

bool sameIdentity(const TunnelConfig& configuration, std::string_view name,
                  const bootstrap::Config& config) {
  // An all-zero key means no key, so it is refused before any public key is derived from it.
  if (configuration.name != name || configuration.iface.privateKey.IsZero()) return false;
  const std::string publicKey = publicKeyText(configuration.iface.privateKey.Bytes());
  return !publicKey.empty() && publicKey == config.LocalPublicKey();
}

}  // namespace

Result<TunnelConfig> newBootstrapTunnelConfig(std::string_view name, const Key25519& privateKey,
                                              const bootstrap::Config& config) {
  // Through the text form, as the store would read the key.
  std::string keyText = Base64Encode(privateKey);
  Result<SecretKey> key = ParsePrivateKey(keyText);
  // The encoded text holds the private key, so it is zeroed right after parsing, whether or not
  // the parse succeeded.
  SecureZero(keyText);
  if (!key) return Error::New("converting the protected WireGuard identity");

  const std::optional<std::uint16_t> listenPort = config.ListenPort();
  // Zero is refused like a missing port, because a listenPort of 0 in the tunnel configuration
  // means unset.
  if (!listenPort || *listenPort == 0)
    return Error::New("the Windows tunnel requires a stable listen port");
  const std::optional<std::uint32_t> mtu = config.MTU();
  // A missing MTU is not an error; it is stored below as 0, meaning unset.
  if (mtu && *mtu > bootstrap::kMaxMTU) return Error::New("the Windows tunnel MTU is invalid");

  TunnelConfig tunnel;
  tunnel.name = std::string(name);
  tunnel.iface.privateKey = *key;
  tunnel.iface.addresses = config.LocalAddresses();
  tunnel.iface.listenPort = *listenPort;
  tunnel.iface.mtu = static_cast<std::uint16_t>(mtu.value_or(0));
  return tunnel;
}

Result<void> verifyBootstrapTunnelConfig(const TunnelConfig* configuration, std::string_view name,
                                         const bootstrap::Config& config) {
  // A null configuration gets the identity error, the first check in the order.
  if (configuration == nullptr || !sameIdentity(*configuration, name, config))
    return Error::New("the protected WireGuard tunnel identity does not match this mesh");
  const std::optional<std::uint16_t> listenPort = config.ListenPort();
  // An enrollment without a listen port never verifies, even against a configuration whose port is
  // 0.
  if (!listenPort || *listenPort != configuration->iface.listenPort)
    return Error::New("the protected WireGuard tunnel listen port does not match this mesh");
  // Vector equality requires the same addresses in the same order, so a reordered list fails here.
  if (configuration->iface.addresses != config.LocalAddresses())
    return Error::New("the protected WireGuard tunnel addresses do not match this mesh");
  if (hasHooks(configuration->iface))
    return Error::New("command hooks are not allowed in a managed Windows tunnel");
  return {};
}

Result<TunnelConfig> newWindowsBootstrapConfig(const meshprofile::Enrollment& enrollment) {
  return newBootstrapTunnelConfig(enrollment.InterfaceID(), enrollment.PrivateKey().Bytes(),
                                  enrollment.Config());
}

Result<void> verifyWindowsBootstrapConfig(const TunnelConfig* configuration,
                                          const meshprofile::Enrollment& enrollment) {
  return verifyBootstrapTunnelConfig(configuration, enrollment.InterfaceID(), enrollment.Config());
}

}  // namespace tvn::windows
