/*
 * Implements the reconcile engine's tunnel backend over a config store and a service controller.
 * Each public method takes the mutex, derives a context bounded by the operation timeout, and
 * loads the stored config and checks its identity before any save or restart. Apply checks the
 * snapshot, gives each peer the Network Key, saves, then activates: reload and compare, restart,
 * compare live state. Any failure after the save runs restore, which saves the previous config and
 * proves it the same way under a fresh context. Inspect only reads: it strips the key from the
 * stored peers, redigests them and compares the live state.
 */
#include "platform/windowsbackend/backend.h"

#include <utility>

#include "base/format.h"
#include "base/secret.h"
#include "platform/windowsbackend/backend_verify.h"

namespace tvn::windowsbackend {
namespace {

// A context that ends `timeout` from now (or with its parent), and ends in
// any case when this object goes away.
class operationContext {
 public:
  // The derived context ends at whichever comes first, the parent ending or `timeout` passing.
  operationContext(const Context& parent, std::chrono::nanoseconds timeout)
      : derived(WithTimeout(parent, timeout)) {}
  operationContext(const operationContext&) = delete;
  operationContext& operator=(const operationContext&) = delete;
  // Cancelling on destruction ends the derived context on every return path, not only when its
  // deadline passes.
  ~operationContext() { derived.cancel(); }

  const Context& get() const { return derived.context; }
  // Ends the context early while this object still lives; applyLocked calls it before starting the
  // rollback.
  void cancel() const { derived.cancel(); }

 private:
  CancelContext derived;
};

// Every failure of the first load gets this same prefix, so all three public operations report a
// missing or unreadable file alike.
Error loadError(const Error& err) {
  return Errorf("loading protected WireGuard tunnel config: %w", err);
}

}  // namespace

Backend::Backend(Options options, std::unique_ptr<tunnelConfigStore> configs,
                 std::unique_ptr<tunnelController> controller)
    : options(std::move(options)), configs(std::move(configs)), controller(std::move(controller)) {}

// Checks run in the order options, store, controller, so when several are wrong the options error
// is the one reported. Nothing is read here; the first load happens in the first operation.
Result<std::unique_ptr<Backend>> newBackend(std::unique_ptr<tunnelConfigStore> store,
                                            std::unique_ptr<tunnelController> controller,
                                            Options options) {
  Result<Options> validated = validateOptions(options);
  // From here on only the validated options are used, not the caller's copy.
  if (!validated) return validated.error();
  if (!store) return Error::New("tunnel config store is required");
  if (!controller) return Error::New("tunnel controller is required");
  return std::unique_ptr<Backend>(
      new Backend(std::move(*validated), std::move(store), std::move(controller)));
}

// Compares the loaded config with the options only, reading no file and no driver; a config with
// no listen port reaches here as 0 and is refused like an explicit 0.
Result<void> Backend::verifyIdentity(const tunnelConfig& config) const {
  if (config.name != options.TunnelName)
    return Error::New("protected WireGuard config has an unexpected tunnel name");
  if (config.publicKey != options.AdvertisedPeer.PublicKey)
    return Error::New(
        "advertised public key does not match the protected WireGuard tunnel private key");
  if (config.listenPort == 0)
    return Error::New(
        "protected WireGuard tunnel config must specify an explicit non-zero listen port");
  return {};
}

// Loads and checks the file on every call rather than caching it, so a foreign or replaced file is
// refused each time; the controller is never touched.
Result<peer::Peer> Backend::AdvertisedPeer(const Context& ctx, const profile::Profile&) {
  const std::lock_guard lock(mu);
  const operationContext op(ctx, options.OperationTimeout);
  Result<tunnelConfig> config = configs->Load(op.get());
  if (!config) return loadError(config.error());
  if (Result<void> identity = verifyIdentity(*config); !identity) return identity.error();
  // Clone gives the caller a deep copy, so changing the result cannot alter the options.
  return options.AdvertisedPeer.Clone();
}

Result<std::vector<peer::Peer>> Backend::serverPeers(std::span<const peer::Peer> stored) const {
  std::vector<peer::Peer> peers;
  peers.reserve(stored.size());
  // `i` is the stored order, which the error messages report; the first offending peer stops the
  // loop.
  for (std::size_t i = 0; i < stored.size(); ++i) {
    peer::Peer copy = stored[i].Clone();
    if (!options.NetworkKey.empty()) {
      // ConstantTimeEqual keeps the time of the comparison independent of where the keys differ.
      if (!ConstantTimeEqual(copy.PresharedKey, options.NetworkKey))
        return Errorf("stored peer %d does not have the configured Network Key", i);
    } else if (!copy.PresharedKey.empty()) {
      return Errorf("stored peer %d has an unexpected Network Key", i);
    }
    // With the key cleared the peers look as the server distributed them, so their digest can
    // match the committed one.
    copy.PresharedKey.clear();
    peers.push_back(std::move(copy));
  }
  return peers;
}

// Read-only: it never saves and never restarts the service.
Result<void> Backend::Inspect(const Context& ctx, const reconcile::Inspection& inspection) {
  const std::lock_guard lock(mu);
  const operationContext op(ctx, options.OperationTimeout);
  Result<tunnelConfig> config = configs->Load(op.get());
  if (!config) return loadError(config.error());
  if (Result<void> identity = verifyIdentity(*config); !identity) return identity.error();

  Result<std::vector<peer::Peer>> peers = serverPeers(config->peers);
  if (!peers) return peers.error();
  // Checks the key-free peers against the engine's advertised peer and permitted CIDRs, which
  // reports route collisions with the local peer and routes outside the policy, and digests them.
  Result<peer::Snapshot> stored = peer::PrepareOwnedSnapshot(
      std::move(*peers), inspection.AdvertisedPeer, inspection.PermittedMeshCIDRs, true);
  if (!stored) return Errorf("validating stored WireGuard peers: %w", stored.error());
  // The digest covers key-free peers, so a change of Network Key alone leaves it the same;
  // serverPeers catches that case instead.
  if (stored->Digest != inspection.ExpectedDigest)
    return Error::New("stored WireGuard peer snapshot does not match committed state");

  // Compared with the loaded config, which still holds the preshared keys, so a wrong live key
  // fails here.
  Result<liveTunnelState> live = controller->LiveState(op.get());
  if (!live) return Errorf("reading live WireGuardNT state: %w", live.error());
  if (Result<void> same = verifyLiveTunnelState(*live, *config); !same)
    return Errorf("live WireGuardNT state: %w", same.error());
  return {};
}

Result<void> Backend::Apply(const Context& ctx, const peer::Snapshot& snapshot) {
  const std::lock_guard lock(mu);
  return applyLocked(ctx, snapshot);
}

// The caller holds mu. All checks on the snapshot run before any load, so a bad snapshot reaches
// neither the file nor the service.
Result<void> Backend::applyLocked(const Context& ctx, const peer::Snapshot& snapshot) {
  // Revalidates and redigests the peers with no local peer and no CIDR policy; the prepared copy
  // is in key order, which the indices in the messages below refer to.
  Result<peer::Snapshot> prepared = peer::PrepareSnapshot(snapshot.Peers, peer::Peer(), {}, false);
  if (!prepared) return Errorf("validating candidate peer snapshot: %w", prepared.error());
  // A digest taken before a peer was changed, or a digest of other peers, fails here.
  if (prepared->Digest != snapshot.Digest)
    return Error::New("candidate peer snapshot digest does not match its contents");
  for (std::size_t i = 0; i < prepared->Peers.size(); ++i) {
    const peer::Peer& p = prepared->Peers[i];
    if (!p.PresharedKey.empty())
      return Errorf(
          "candidate peer %d contains a centrally distributed preshared key, which is not "
          "supported",
          i);
    // Only an explicit 0 fails; a peer with no keepalive set passes.
    if (p.PersistentKeepalive == std::uint16_t{0})
      return Errorf(
          "candidate peer %d uses an explicit zero persistent keepalive; omit the field on Windows",
          i);
  }
  // The prepared copies are the candidate's own: each takes the Network Key.
  std::vector<peer::Peer> candidatePeers = std::move(prepared->Peers);
  // With no Network Key configured this stores the peers with an empty preshared key.
  for (peer::Peer& p : candidatePeers)
    p.PresharedKey = options.NetworkKey;

  // One timeout covers everything from the load to the end of activation.
  const operationContext op(ctx, options.OperationTimeout);
  Result<tunnelConfig> previous = configs->Load(op.get());
  if (!previous) return loadError(previous.error());
  if (Result<void> identity = verifyIdentity(*previous); !identity) return identity.error();
  // A failure here comes before any save, so file and service stay as they were.
  Result<tunnelConfig> candidate = configs->WithPeers(*previous, candidatePeers);
  if (!candidate)
    return Errorf("building protected WireGuard tunnel config: %w", candidate.error());
  // A failed save leaves the previous file in place: nothing to roll back.
  if (Result<void> saved = configs->Save(op.get(), *candidate); !saved)
    return Errorf("persisting protected WireGuard tunnel config: %w", saved.error());

  // activate stops at its first failing step; every one of them leaves the candidate in the file,
  // so each needs the rollback below.
  Result<void> activated = activate(op.get(), *candidate);
  if (activated) return {};

  // The rollback must run even when the caller has given up: it gets the
  // caller's values but neither its cancellation nor its deadline, and a
  // deadline of its own.
  op.cancel();
  const operationContext recovery(WithoutCancel(ctx), options.OperationTimeout);
  // The activation error is wrapped with %w and the restore error only shown with %v, so Is finds
  // causes of the first but not of the second.
  if (Result<void> restored = restore(recovery.get(), *previous); !restored)
    return Errorf(
        "activating candidate WireGuard config failed: %w; restoring previous config also failed: "
        "%v",
        activated.error(), restored.error());
  // The wording holds because restore returned only after saving, reloading, restarting and
  // comparing the live state.
  return Errorf(
      "activating candidate WireGuard config failed; previous protected config was saved and its "
      "tunnel identity, listen port, and peers were restored and verified: %w",
      activated.error());
}

// The file is proven before the restart so the service never starts from a file that differs from
// the candidate, and the live state is read only after the restart.
Result<void> Backend::activate(const Context& ctx, const tunnelConfig& candidate) {
  if (Result<void> stored = verifyStored(ctx, candidate); !stored) return stored.error();
  // A failure here can leave the service stopped; restore restarts it with the previous config.
  if (Result<void> restarted = controller->Restart(ctx); !restarted)
    return Errorf("restarting WireGuard tunnel service: %w", restarted.error());
  Result<liveTunnelState> live = controller->LiveState(ctx);
  if (!live) return Errorf("reading live WireGuardNT state: %w", live.error());
  if (Result<void> same = verifyLiveTunnelState(*live, candidate); !same)
    return Errorf("verifying live WireGuardNT state: %w", same.error());
  return {};
}

// The same proof as activate, preceded by saving the previous config; when that save fails the
// candidate stays in the file.
Result<void> Backend::restore(const Context& ctx, const tunnelConfig& previous) {
  if (Result<void> saved = configs->Save(ctx, previous); !saved)
    return Errorf("persisting previous protected config: %w", saved.error());
  if (Result<void> stored = verifyStored(ctx, previous); !stored)
    return Errorf("verifying previous protected config before restart: %w", stored.error());
  if (Result<void> restarted = controller->Restart(ctx); !restarted)
    return Errorf("restarting tunnel with previous config: %w", restarted.error());
  Result<liveTunnelState> live = controller->LiveState(ctx);
  if (!live) return Errorf("reading restored live WireGuardNT state: %w", live.error());
  if (Result<void> same = verifyLiveTunnelState(*live, previous); !same)
    return Errorf("verifying restored live WireGuardNT state: %w", same.error());
  return {};
}

// Reads the file back through the store rather than trusting the save, and compares identity,
// listen port and peers in that order.
Result<void> Backend::verifyStored(const Context& ctx, const tunnelConfig& expected) {
  Result<tunnelConfig> reloaded = configs->Load(ctx);
  if (!reloaded) return Errorf("reloading protected WireGuard tunnel config: %w", reloaded.error());
  if (reloaded->name != expected.name || reloaded->publicKey != expected.publicKey)
    return Error::New("reloaded WireGuard tunnel identity changed unexpectedly");
  if (reloaded->listenPort != expected.listenPort)
    return Error::New("reloaded WireGuard tunnel listen port changed unexpectedly");
  // Peer lists are compared through canonicalPeerDigest; a dropped peer, another endpoint or a
  // cleared preshared key each make the two digests differ.
  Result<std::string> want = canonicalPeerDigest(expected.peers);
  if (!want) return Errorf("validating expected stored peers: %w", want.error());
  Result<std::string> got = canonicalPeerDigest(reloaded->peers);
  if (!got) return Errorf("validating reloaded stored peers: %w", got.error());
  // Reached only when both lists could be digested; a list that cannot be digested is reported
  // above, apart for the expected and the reloaded side.
  if (*got != *want)
    return Error::New("reloaded WireGuard peer config does not match persisted contents");
  return {};
}

}  // namespace tvn::windowsbackend
