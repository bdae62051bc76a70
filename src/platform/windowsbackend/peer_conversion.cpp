/*
 * Converts peers between the stored Windows tunnel form (raw key bytes, a host and port endpoint,
 * zero for "off") and the mesh's text-based Peer records, in both directions. portablePeers walks
 * the stored peers in order and keeps a running allowed-IP total through accumulateRouteCount. It
 * converts each peer with portablePeer, which makes the prefixes and endpoint canonical and then
 * runs Peer::Validate on the result. nativePeer goes the other way: it validates first, then
 * decodes each key through nativeKey, which wipes its decoded buffer before returning.
 * rejectCommandHooks and publicKeyOf are standalone checks on a configuration and a private key.
 */
#include "platform/windowsbackend/peer_conversion.h"

#include <array>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "base/hostport.h"
#include "base/secret.h"
#include "base/x25519.h"
#include "core/peer/peer.h"
#include "core/peer/trim.h"
#include "platform/windowsbackend/route_count.h"
#include "platform/windowsbackend/tunnel_config_store.h"

namespace tvn::windowsbackend {
namespace {

// A port in decimal digits only, 1 to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value far inside uint32 and stops early: "65536" or "99999"
    // is refused at the fifth digit.
    if (value > 65535) return std::nullopt;
  }
  // "0" and "00" get through the digit loop, but port 0 is refused here.
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Builds each field from its stored value and wraps a field's error with the field's name. The
// whole record is validated at the end.
Result<peer::Peer> portablePeer(const windows::TunnelPeer& stored) {
  peer::Peer result;
  // The stored bytes are encoded first, so the key is judged by the same text rules checkKey
  // applies to any Peer key.
  result.PublicKey = Base64Encode(stored.publicKey);
  if (Result<void> key = peer::checkKey(result.PublicKey); !key)
    return Errorf("public key: %w", key.error());

  Result<std::vector<IPPrefix>> allowed = canonicalPrefixes(stored.allowedIPs);
  if (!allowed) return Errorf("allowed IPs: %w", allowed.error());
  result.AllowedIPs = std::move(*allowed);

  // A stored key that IsZero reports counts as no preshared key, which leaves PresharedKey empty.
  if (!stored.presharedKey.IsZero())
    result.PresharedKey = Base64Encode(stored.presharedKey.Bytes());

  // Only the host decides whether there is an endpoint, so a port with an empty host gives none.
  // ParseEndpoint makes the text canonical, e.g. "Vpn.Example.COM" and 51820 become
  // "vpn.example.com:51820".
  if (!stored.endpoint.host.empty()) {
    Result<std::string> endpoint = peer::ParseEndpoint(stored.endpoint.String());
    if (!endpoint) return Errorf("endpoint: %w", endpoint.error());
    result.Endpoint = std::move(*endpoint);
  }

  // Stored 0 means keepalive is off, so the optional stays empty; any other value is carried over.
  if (stored.persistentKeepalive != 0) result.PersistentKeepalive = stored.persistentKeepalive;

  // Validate runs last over the assembled record and catches rules that span fields; its error is
  // passed on unwrapped.
  if (Result<void> valid = result.Validate(); !valid) return valid.error();
  return result;
}

}  // namespace

Result<void> rejectCommandHooks(const windows::TunnelConfig* configuration) {
  if (configuration == nullptr) return Error::New("WireGuard tunnel config is required");
  const windows::TunnelInterface& iface = configuration->iface;
  const std::array<std::pair<std::string_view, const std::string*>, 4> hooks = {{
      {"PreUp", &iface.preUp},
      {"PostUp", &iface.postUp},
      {"PreDown", &iface.preDown},
      {"PostDown", &iface.postDown},
  }};
  for (const auto& [name, command] : hooks) {
    // TrimSpace decides what counts as blank, so a hook holding only spaces, tabs or other white
    // space passes.
    if (!peer::TrimSpace(*command).empty())
      return Errorf("WireGuard %s command hooks are not supported by the Windows mesh client",
                    name);
  }
  return {};
}

Result<std::vector<peer::Peer>> portablePeers(std::span<const windows::TunnelPeer> stored) {
  // The count is checked before reserve, so an oversized span never drives an allocation.
  if (stored.size() > kMaxStoredPeers)
    return Errorf("stored peer count exceeds %d", kMaxStoredPeers);
  std::vector<peer::Peer> peers;
  peers.reserve(stored.size());
  std::int64_t routes = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // The route total is checked before the peer's contents, so a peer that pushes the sum past
    // the limit fails first on the count. Both errors carry the peer's index.
    Result<std::int64_t> total =
        accumulateRouteCount(routes, static_cast<std::int64_t>(stored[i].allowedIPs.size()));
    if (!total) return Errorf("stored peer %d: %w", i, total.error());
    routes = *total;
    Result<peer::Peer> converted = portablePeer(stored[i]);
    if (!converted) return Errorf("stored peer %d: %w", i, converted.error());
    peers.push_back(std::move(*converted));
  }
  return peers;
}

// Validating first means the parsing below only meets canonical text. Allowed IPs can be copied as
// given because Validate already demands canonical order.
Result<windows::TunnelPeer> nativePeer(const peer::Peer& p) {
  if (Result<void> valid = p.Validate(); !valid) return valid.error();
  windows::TunnelPeer result;

  Result<windows::SecretKey> publicKey = nativeKey(p.PublicKey);
  if (!publicKey) return Errorf("public key: %w", publicKey.error());
  result.publicKey = publicKey->Bytes();

  result.allowedIPs = p.AllowedIPs;

  if (!p.PresharedKey.empty()) {
    Result<windows::SecretKey> preshared = nativeKey(p.PresharedKey);
    if (!preshared) return Errorf("preshared key: %w", preshared.error());
    result.presharedKey = *preshared;
  }

  if (!p.Endpoint.empty()) {
    // "[fd00::1]:51820" splits into host "fd00::1" and port "51820". ParsePort then refuses port
    // 0, non-digits and values above 65535.
    Result<HostPort> split = SplitHostPort(p.Endpoint);
    if (!split) return Errorf("endpoint: %w", split.error());
    const std::optional<std::uint16_t> port = ParsePort(split->port);
    if (!port) return Error::New("endpoint port is invalid");
    result.endpoint.host = std::move(split->host);
    result.endpoint.port = *port;
  }

  // An absent keepalive and a present 0 are both stored as 0.
  result.persistentKeepalive = p.PersistentKeepalive.value_or(0);
  return result;
}

Result<windows::SecretKey> nativeKey(std::string_view text) {
  // checkKey runs before decoding, so only canonical text reaches Base64Decode and any refusal
  // carries checkKey's message.
  if (Result<void> key = peer::checkKey(text); !key) return key.error();
  Result<std::vector<std::uint8_t>> decoded = Base64Decode(text);
  if (!decoded) return decoded.error();
  windows::SecretKey key;
  // Bytes are copied only on an exact length match. The temporary vector is wiped with SecureZero
  // before either outcome returns, so the decoded key does not outlive this call.
  const bool fits = decoded->size() == key.Bytes().size();
  if (fits) std::copy(decoded->begin(), decoded->end(), key.MutableBytes().begin());
  SecureZero(*decoded);
  if (!fits) return Error::New("must decode to exactly 32 bytes");
  return key;
}

Result<std::vector<IPPrefix>> canonicalPrefixes(std::span<const IPPrefix> prefixes) {
  // A list already in canonical form is what its text reads back as; the
  // text is made only for a list that must be sorted or refused.
  if (!prefixes.empty() && peer::IsCanonicalPrefixList(prefixes))
    return std::vector<IPPrefix>(prefixes.begin(), prefixes.end());
  std::string joined;
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (i > 0) joined.push_back(',');
    joined.append(prefixes[i].String());
  }
  return peer::ParseAllowedIPs(joined);
}

Result<std::string> publicKeyOf(const windows::SecretKey& privateKey) {
  // The public key is derived from the private key by X25519 base-point multiplication; a failure
  // is returned unchanged.
  Result<Key25519> publicKey = X25519BasePoint(privateKey.Bytes());
  if (!publicKey) return publicKey.error();
  return Base64Encode(*publicKey);
}

}  // namespace tvn::windowsbackend
