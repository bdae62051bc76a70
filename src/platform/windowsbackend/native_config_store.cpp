/*
 * Adapts the WireGuard for Windows configuration store to the mesh's tunnelConfig for one named
 * tunnel. Load reads the stored object, refuses command hooks and a missing private key, converts
 * the peers to portable form and derives the public key. The full native object rides along in
 * opaque as a const shared pointer. WithPeers builds a candidate from a copy of that object with
 * new peers, leaving its input untouched, and Save re-checks the candidate's identity before
 * overwriting the file. Errors from the store or from decoding are replaced by messages that name
 * only the operation.
 */
#include "platform/windowsbackend/native_config_store.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/windowsbackend/peer_conversion.h"

namespace tvn::windowsbackend {
namespace {

// Operation names for protectedConfigError, which appends "failed; protected config details were
// redacted" and keeps no cause that could quote the configuration.
constexpr std::string_view kLoading = "loading DPAPI-protected WireGuard tunnel config";
constexpr std::string_view kDecoding = "decoding DPAPI-protected WireGuard tunnel config";
constexpr std::string_view kSaving = "saving DPAPI-protected WireGuard tunnel config";

}  // namespace

nativeConfigStore::nativeConfigStore(std::string name, windows::ConfigStore& store)
    : name(std::move(name)), store(store) {}

Result<tunnelConfig> nativeConfigStore::Load(const Context& ctx) {
  if (Result<void> live = ctx.Err(); !live) return live.error();

  Result<windows::TunnelConfig> loaded = store.Load(name);
  // The store's error is dropped rather than wrapped.
  if (!loaded) return protectedConfigError(kLoading);
  // Shared and const so that copies of the tunnelConfig and later WithPeers candidates can point
  // at this object without changing it.
  auto object = std::make_shared<const windows::TunnelConfig>(std::move(*loaded));

  if (Result<void> hooks = rejectCommandHooks(object.get()); !hooks) return hooks.error();
  if (object->iface.privateKey.IsZero())
    return Error::New("protected WireGuard tunnel config has no private key");

  // Peer or route limits and non-canonical prefixes fail here, and all of them surface as the same
  // redacted decode message.
  Result<std::vector<peer::Peer>> peers = portablePeers(object->peers);
  if (!peers) return protectedConfigError(kDecoding);
  Result<std::string> publicKey = publicKeyOf(object->iface.privateKey);
  if (!publicKey) return protectedConfigError(kDecoding);

  tunnelConfig config;
  config.name = object->name;
  config.publicKey = std::move(*publicKey);
  config.listenPort = object->iface.listenPort;
  config.peers = std::move(*peers);
  // Moved last because the fields above are read through it.
  config.opaque = std::move(object);
  return config;
}

Result<tunnelConfig> nativeConfigStore::WithPeers(const tunnelConfig& config,
                                                  std::span<const peer::Peer> peers) {
  if (!config.opaque) return Error::New("protected WireGuard tunnel config is unavailable");
  // Both the value's name and the object's name must match this store's tunnel.
  if (config.opaque->name != name || config.name != name)
    return Error::New("protected WireGuard tunnel name changed unexpectedly");

  std::vector<windows::TunnelPeer> converted;
  converted.reserve(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    Result<windows::TunnelPeer> native = nativePeer(peers[i]);
    // The index is zero-based, so the second peer reports as "converting peer 1"; the conversion's
    // own message is kept.
    if (!native) return Errorf("converting peer %d: %w", i, native.error());
    converted.push_back(std::move(*native));
  }

  tunnelConfig result;
  result.name = config.name;
  result.publicKey = config.publicKey;
  result.listenPort = config.listenPort;
  result.peers.reserve(peers.size());
  for (const peer::Peer& p : peers)
    result.peers.push_back(p.Clone());
  // Built from the const input object, so the loaded value keeps its old peers and can still be
  // saved back.
  result.opaque = std::make_shared<const windows::TunnelConfig>(
      windows::WithReplacedPeers(*config.opaque, std::move(converted)));
  return result;
}

Result<void> nativeConfigStore::Save(const Context& ctx, const tunnelConfig& config) {
  if (Result<void> live = ctx.Err(); !live) return live.error();
  if (!config.opaque) return Error::New("protected WireGuard tunnel config is unavailable");
  const windows::TunnelConfig& object = *config.opaque;
  if (object.name != name || config.name != name)
    return Error::New("refusing to save a different WireGuard tunnel");
  if (object.iface.privateKey.IsZero())
    return Error::New("refusing to save a WireGuard tunnel without its private key");
  Result<std::string> publicKey = publicKeyOf(object.iface.privateKey);
  // A changed private key in the object or a changed publicKey in the value both fail this
  // comparison.
  if (!publicKey || *publicKey != config.publicKey)
    return Error::New("refusing to save a WireGuard tunnel whose private key changed");
  if (config.listenPort != object.iface.listenPort)
    return Error::New("refusing to save a WireGuard tunnel whose listen port changed");
  // Checked again because the object need not have come from Load.
  if (Result<void> hooks = rejectCommandHooks(&object); !hooks) return hooks.error();

  // Every refusal above comes before this write, so a refused save leaves the file as it was.
  if (Result<void> saved = store.Save(object, /*overwrite=*/true); !saved)
    return protectedConfigError(kSaving);
  return {};
}

}  // namespace tvn::windowsbackend
