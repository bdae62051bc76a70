/*
 * Gives the key enums their text names and keeps secret keys whose bytes are zeroed through
 * SecureZero on clearing and on destruction. Secret keys are compared with ConstantTimeEqual. The
 * file also reads a private key from base64, formats endpoints, and replaces a configuration's
 * peers while moving each old peer's layout to the new peer with the same public key.
 */
#include "platform/windows/tunnel_config.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/base64.h"
#include "base/hostport.h"
#include "base/secret.h"

namespace tvn::windows {
namespace {

// Indexed by the enum's value, so the order here must match InterfaceKey's, and the array below
// must match PeerKey's.
constexpr std::array<std::string_view, kInterfaceKeyCount> kInterfaceKeyNames = {
    "PrivateKey", "ListenPort", "Address", "DNS",     "MTU",
    "Table",      "PreUp",      "PostUp",  "PreDown", "PostDown"};
constexpr std::array<std::string_view, kPeerKeyCount> kPeerKeyNames = {
    "PublicKey", "PresharedKey", "AllowedIPs", "Endpoint", "PersistentKeepalive"};

}  // namespace

std::string_view KeyName(InterfaceKey key) {
  return kInterfaceKeyNames[static_cast<std::size_t>(key)];
}

std::string_view KeyName(PeerKey key) {
  return kPeerKeyNames[static_cast<std::size_t>(key)];
}

SecretKey::~SecretKey() {
  Clear();
}

bool SecretKey::IsZero() const {
  // Every byte is ORed in without an early exit; any nonzero byte makes the key nonzero.
  std::uint8_t any = 0;
  for (const std::uint8_t b : bytes_)
    any |= b;
  return any == 0;
}

void SecretKey::Clear() {
  SecureZero(bytes_);
}

bool SecretKey::operator==(const SecretKey& other) const {
  return ConstantTimeEqual(bytes_, other.bytes_);
}

Result<SecretKey> ParsePrivateKey(std::string_view text) {
  Result<std::vector<std::uint8_t>> decoded = Base64Decode(text);
  if (!decoded) return Error::New("invalid private key: not base64");
  SecretKey key;
  const bool fits = decoded->size() == key.Bytes().size();
  if (fits) std::copy(decoded->begin(), decoded->end(), key.MutableBytes().begin());
  // The decoded copy is zeroed on both paths, before the length error returns.
  SecureZero(*decoded);
  if (!fits) return Error::New("invalid private key: not 32 bytes");
  return key;
}

std::string Endpoint::String() const {
  return JoinHostPort(host, std::to_string(port));
}

TunnelConfig WithReplacedPeers(const TunnelConfig& config, std::vector<TunnelPeer> peers) {
  // The old peers by public key; a key stored twice hands its layouts out in
  // stored order.
  std::multimap<KeyBytes, const SectionLayout*> layouts;
  // The map holds pointers into config.peers, which is neither moved nor changed during the call.
  for (const TunnelPeer& old : config.peers)
    layouts.emplace(old.publicKey, &old.layout);

  TunnelConfig result;
  result.name = config.name;
  result.iface = config.iface;
  result.leadingLines = config.leadingLines;
  result.peers = std::move(peers);
  for (TunnelPeer& peer : result.peers) {
    // lower_bound finds the earliest stored layout for a key, and erasing it passes the next one
    // to a later peer with that key: old A(l1), A(l2) and new A, A, A give l1, l2, and then an
    // empty layout.
    const auto found = layouts.lower_bound(peer.publicKey);
    if (found == layouts.end() || found->first != peer.publicKey) {
      // A peer with no old match gets an empty layout, even if the caller set one, so it is
      // written in the fixed key order.
      peer.layout = SectionLayout();
      continue;
    }
    peer.layout = *found->second;
    layouts.erase(found);
  }
  return result;
}

}  // namespace tvn::windows
