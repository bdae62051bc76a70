// Routes a mesh through its elected relay: asks the server for the complete
// peer list on every registration, elects the relay, and hands the engine
// either every peer or the relay alone carrying every member's routes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/peer/peer.h"
#include "core/profile/profile.h"
#include "core/rendezvous/election.h"
#include "core/talvane/talvane.h"

namespace tvn::meshclient {

inline constexpr std::uint16_t kRelayPersistentKeepalive = 25;

struct RefreshResult {
  bool Changed = false;  // the leader's public key differs from before
  rendezvous::ElectionResult Current;
  std::optional<Error> Err;  // the election's error, if any
};

class RelayTalvane : public talvane::Talvane {
 public:
  RelayTalvane(std::shared_ptr<talvane::Talvane> upstream, std::string meshID,
               rendezvous::Candidate self, std::shared_ptr<rendezvous::RelayElector> elector);

  Result<talvane::Response> Register(const Context& ctx, const profile::Profile& profile,
                                     const talvane::Registration& registration) override;
  // Re-elects from the last registration's peers without asking the server.
  RefreshResult Refresh(const Context& ctx);
  rendezvous::ElectionResult Current() const;
  std::optional<Error> Warning() const;

 private:
  Result<rendezvous::ElectionResult> elect(const Context& ctx,
                                           std::span<const rendezvous::Candidate> candidates);

  mutable std::mutex mu;
  const std::shared_ptr<talvane::Talvane> upstream;
  const std::string meshID;
  const rendezvous::Candidate self;
  const std::shared_ptr<rendezvous::RelayElector> elector;
  std::vector<peer::Peer> rawPeers;
  rendezvous::ElectionResult current;
  std::optional<Error> warning;
};

Result<std::unique_ptr<RelayTalvane>> NewRelayTalvane(
    std::shared_ptr<talvane::Talvane> upstream, std::string meshID, rendezvous::Candidate self,
    std::shared_ptr<rendezvous::RelayElector> elector);

// Every peer with an endpoint and a key, in order, then the local machine when
// it has both and no peer carries its key.
std::vector<rendezvous::Candidate> rendezvousCandidates(std::string_view localPublicKey,
                                                        std::string_view localEndpoint,
                                                        bool localTrusted,
                                                        std::span<const peer::Peer> peers);

// The peers unchanged when the local machine leads or nobody does; otherwise
// the leader alone, carrying every peer's routes.
Result<std::vector<peer::Peer>> projectRelaySnapshot(std::string_view localPublicKey,
                                                     std::string_view leaderPublicKey,
                                                     std::span<const peer::Peer> peers);

std::vector<peer::Peer> clonePeers(std::span<const peer::Peer> peers);

}  // namespace tvn::meshclient
