// One mesh's synchronisation pass: register the local peer, check the server's
// peer list against the mesh policy, install it in the tunnel, and keep a
// checkpoint so that the next pass can be incremental and an interrupted apply
// is never mistaken for a committed one.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_prefix.h"
#include "base/rfc3339.h"
#include "core/checkpoint/checkpoint.h"
#include "core/peer/peer.h"
#include "core/peer/snapshot.h"
#include "core/profile/profile.h"
#include "core/talvane/talvane.h"

namespace tvn::reconcile {

struct Inspection {
  std::string ExpectedDigest;
  peer::Peer AdvertisedPeer;
  std::vector<IPPrefix> PermittedMeshCIDRs;
};

// The tunnel the engine installs snapshots in.
class TunnelBackend {
 public:
  virtual ~TunnelBackend() = default;
  // The local peer to register: key, mesh addresses, endpoint, keepalive.
  virtual Result<peer::Peer> AdvertisedPeer(const Context& ctx,
                                            const profile::Profile& profile) = 0;
  // Makes the tunnel run exactly the snapshot's peers; an error means the
  // snapshot is not in force.
  virtual Result<void> Apply(const Context& ctx, const peer::Snapshot& snapshot) = 0;
  // Success only when the installed peers are the committed snapshot with the
  // expected digest; the error describes the drift.
  virtual Result<void> Inspect(const Context& ctx, const Inspection& inspection) = 0;
};

enum class SyncOutcome {
  SyncNone = 0,            // ended with an error before an outcome
  SyncNotChanged = 1,      // the server answered no_changes
  SyncPeersUnchanged = 2,  // a full answer equal to the baseline; nothing applied
  SyncApplied = 3,         // a new snapshot was applied
};

struct SyncResult {
  SyncOutcome Outcome = SyncOutcome::SyncNone;
  std::vector<peer::Peer> Peers;  // the snapshot's peers once a full answer passed the checks
  std::vector<Error> Warnings;
  std::vector<Error> FollowUpErrors;  // failures after a successful apply
};

class Engine {
 public:
  // The result built so far and, when the pass failed, its error.
  std::pair<SyncResult, Result<void>> Sync(const Context& ctx);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  friend Result<std::unique_ptr<Engine>> New(
      std::shared_ptr<talvane::Talvane> talvane,
      std::shared_ptr<checkpoint::CheckpointStore> checkpoints,
      std::shared_ptr<TunnelBackend> tunnel, const profile::Profile& profile);
  Engine(profile::Profile profile, std::shared_ptr<talvane::Talvane> talvane,
         std::shared_ptr<checkpoint::CheckpointStore> checkpoints,
         std::shared_ptr<TunnelBackend> tunnel);

  Result<void> syncLocked(const Context& ctx, SyncResult& result);
  Result<void> restore(const Context& ctx, const std::string& scopeDigest, SyncResult& result);
  void clearBaseline();

  std::mutex mu;
  const profile::Profile profile;
  const std::shared_ptr<talvane::Talvane> talvane;
  const std::shared_ptr<checkpoint::CheckpointStore> checkpoints;
  const std::shared_ptr<TunnelBackend> tunnel;
  bool loaded = false;
  checkpoint::Checkpoint baseline;
  Time lastUpdated;
};

Result<std::unique_ptr<Engine>> New(std::shared_ptr<talvane::Talvane> talvane,
                                    std::shared_ptr<checkpoint::CheckpointStore> checkpoints,
                                    std::shared_ptr<TunnelBackend> tunnel,
                                    const profile::Profile& profile);

}  // namespace tvn::reconcile
