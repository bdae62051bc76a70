/*
 * Runs one reconciliation pass at a time between the local tunnel, the Talvane server and a stored
 * checkpoint. New checks the profile and its three collaborators. Each Sync then reads the
 * advertised local peer, restores the checkpoint once, and drops a baseline that no longer matches
 * the scope or the installed state. It then registers with the server and, when the peer list
 * changed, saves a pending checkpoint, applies the snapshot and saves the committed one. The
 * baseline and last-update time stay in the engine between passes, guarded by mu.
 */
#include "core/reconcile/engine.h"

#include <utility>

#include "base/format.h"
#include "core/peer/host_routes.h"

namespace tvn::reconcile {

// The profile is checked before the pointers, so an invalid profile is reported even when a
// collaborator is also missing.
Result<std::unique_ptr<Engine>> New(std::shared_ptr<talvane::Talvane> talvane,
                                    std::shared_ptr<checkpoint::CheckpointStore> checkpoints,
                                    std::shared_ptr<TunnelBackend> tunnel,
                                    const profile::Profile& profile) {
  if (auto valid = profile.Validate(); !valid) {
    return Errorf("invalid profile: %w", valid.error());
  }
  if (!talvane) {
    return Error::New("talvane is required");
  }
  if (!checkpoints) {
    return Error::New("checkpoint store is required");
  }
  if (!tunnel) {
    return Error::New("tunnel backend is required");
  }
  return std::unique_ptr<Engine>(
      new Engine(profile, std::move(talvane), std::move(checkpoints), std::move(tunnel)));
}

Engine::Engine(profile::Profile profile_value, std::shared_ptr<talvane::Talvane> talvane_value,
               std::shared_ptr<checkpoint::CheckpointStore> checkpoints_value,
               std::shared_ptr<TunnelBackend> tunnel_value)
    : profile(std::move(profile_value)),
      talvane(std::move(talvane_value)),
      checkpoints(std::move(checkpoints_value)),
      tunnel(std::move(tunnel_value)) {}

// The result is returned alongside a failure too, so warnings gathered before an error still reach
// the caller.
std::pair<SyncResult, Result<void>> Engine::Sync(const Context& ctx) {
  const std::lock_guard lock(mu);
  SyncResult result;
  Result<void> status = syncLocked(ctx, result);
  return {std::move(result), std::move(status)};
}

Result<void> Engine::syncLocked(const Context& ctx, SyncResult& result) {
  if (auto live = ctx.Err(); !live) {
    return live.error();
  }

  auto advertised = tunnel->AdvertisedPeer(ctx, profile);
  if (!advertised) {
    return Errorf("loading advertised peer: %w", advertised.error());
  }
  const peer::Peer& local = *advertised;
  if (auto valid = local.Validate(); !valid) {
    return Errorf("invalid advertised peer: %w", valid.error());
  }
  // The scope includes the local public key, so a new key invalidates any checkpoint taken under
  // the old one.
  const std::string scope = profile.ScopeDigest(local.PublicKey);

  // loaded stays false after a read error other than corruption, so the next pass tries the store
  // again.
  if (!loaded) {
    if (auto restored = restore(ctx, scope, result); !restored) {
      return restored.error();
    }
  }

  // A baseline kept from an earlier pass is checked again here, because the advertised key can
  // change between passes.
  if (!baseline.SnapshotDigest.empty() && baseline.ScopeDigest != scope) {
    result.Warnings.push_back(
        Error::New("cached checkpoint belongs to a different mesh, node, API, or local key"));
    clearBaseline();
  }

  if (!baseline.SnapshotDigest.empty()) {
    const Inspection inspection{baseline.SnapshotDigest, local.Clone(), profile.PermittedMeshCIDRs};
    if (auto inspected = tunnel->Inspect(ctx, inspection); !inspected) {
      result.Warnings.push_back(
          Errorf("installed peer state drifted; forcing a full resync: %w", inspected.error()));
      clearBaseline();
    }
  }

  // After a cleared baseline, this sends an empty revision and a zero time.
  const talvane::Registration registration{local.Clone(), baseline.Revision, lastUpdated};
  auto answer = talvane->Register(ctx, profile, registration);
  if (!answer) {
    return Errorf("registering: %w", answer.error());
  }
  for (Error& warning : answer->Warnings)
    result.Warnings.push_back(std::move(warning));

  // There is nothing to apply: the baseline stays, and lastUpdated advances only when the server
  // reported a time.
  if (answer->NoChanges) {
    if (!answer->ObservedAt.IsZero()) {
      lastUpdated = answer->ObservedAt;
    }
    result.Outcome = SyncOutcome::SyncNotChanged;
    return {};
  }

  // Two members that derived the same IPv4 address, or one that carries this
  // machine's, would otherwise make every member refuse every list.
  // The answer's list is this pass's own: mended and sorted in place, not
  // copied.
  peer::HostRouteMend mended = peer::DropAmbiguousHostRoutesInPlace(std::move(answer->Peers), local,
                                                                    profile.PermittedMeshCIDRs);
  for (Error& warning : mended.Warnings)
    result.Warnings.push_back(std::move(warning));
  auto snapshot =
      peer::PrepareOwnedSnapshot(std::move(mended.Peers), local, profile.PermittedMeshCIDRs, true);
  if (!snapshot) {
    return Errorf("validating peer snapshot: %w", snapshot.error());
  }
  result.Peers.clear();
  result.Peers.reserve(snapshot->Peers.size());
  for (const peer::Peer& p : snapshot->Peers) {
    result.Peers.push_back(p.Clone());
  }

  // If revision r1 was recorded with digest d1 and the server answers r1 again with peers whose
  // digest is d2, the answer is refused and the baseline is kept.
  if (!answer->Revision.empty() && answer->Revision == baseline.Revision &&
      !baseline.SnapshotDigest.empty() && baseline.SnapshotDigest != snapshot->Digest) {
    return Errorf("server reused revision %q for a different peer snapshot", answer->Revision);
  }

  const checkpoint::Checkpoint next{answer->Revision, snapshot->Digest, scope, false};

  // Same peers under the old or a new revision: nothing is applied, and the store is written only
  // when the revision moved.
  if (!baseline.SnapshotDigest.empty() && baseline.SnapshotDigest == snapshot->Digest) {
    if (answer->Revision != baseline.Revision) {
      if (auto saved = checkpoints->Save(ctx, next); !saved) {
        return Errorf("persisting unchanged peer revision: %w", saved.error());
      }
    }
    baseline = next;
    if (!answer->ObservedAt.IsZero()) {
      lastUpdated = answer->ObservedAt;
    }
    result.Outcome = SyncOutcome::SyncPeersUnchanged;
    return {};
  }

  checkpoint::Checkpoint pending = next;
  pending.Pending = true;
  // Saving a pending checkpoint first means an interrupted Apply leaves a record that restore
  // ignores, which forces a full resync next time.
  if (auto saved = checkpoints->Save(ctx, pending); !saved) {
    return Errorf("persisting pending peer state: %w", saved.error());
  }
  if (auto applied = tunnel->Apply(ctx, *snapshot); !applied) {
    return Errorf("applying WireGuard config: %w", applied.error());
  }
  // The tunnel now holds the new state, so the baseline follows it even if the final save below
  // fails. That failure goes to FollowUpErrors, and the pass still succeeds.
  baseline = next;
  if (!answer->ObservedAt.IsZero()) {
    lastUpdated = answer->ObservedAt;
  }
  if (auto saved = checkpoints->Save(ctx, next); !saved) {
    result.FollowUpErrors.push_back(
        Errorf("WireGuard update succeeded, but committed state could not be persisted: %w",
               saved.error()));
  }
  result.Outcome = SyncOutcome::SyncApplied;
  return {};
}

Result<void> Engine::restore(const Context& ctx, const std::string& scopeDigest,
                             SyncResult& result) {
  auto stored = checkpoints->Load(ctx);
  if (!stored) {
    // A corrupt store is treated as empty and marked loaded, so it is not read again on every
    // pass.
    if (stored.error().Is(checkpoint::ErrCorruptCheckpoint)) {
      result.Warnings.push_back(
          Errorf("ignoring invalid client state and forcing a full resync: %w", stored.error()));
      loaded = true;
      return {};
    }
    return Errorf("reading client state: %w", stored.error());
  }
  loaded = true;
  const checkpoint::Checkpoint& found = *stored;
  if (checkpoint::isZeroCheckpoint(found)) {
    return {};
  }
  // Invalid, pending and foreign-scope checkpoints only produce a warning. The baseline stays
  // empty, which leads to a full resync.
  if (auto valid = found.Validate(); !valid) {
    result.Warnings.push_back(
        Errorf("ignoring invalid client state and forcing a full resync: %w", valid.error()));
  } else if (found.Pending) {
    result.Warnings.push_back(
        Error::New("ignoring pending client state from an interrupted apply"));
  } else if (found.ScopeDigest != scopeDigest) {
    result.Warnings.push_back(
        Error::New("ignoring client state from a different mesh, node, API, or local key"));
  } else {
    baseline = found;
  }
  return {};
}

void Engine::clearBaseline() {
  // lastUpdated is reset along with the baseline, so the next registration carries no history.
  baseline = checkpoint::Checkpoint{};
  lastUpdated = Time::Zero();
}

}  // namespace tvn::reconcile
