/*
 * Wraps an upstream talvane so that each registration fetches the full peer list, elects a relay
 * from the members that have endpoints, drops host routes no single member can own, and returns
 * either the peers as they are or one relay peer carrying every route. On success Register stores
 * the unmended peers, the election result and any election error together under the mutex. Refresh
 * later re-runs the election from those stored peers without calling upstream, and Current and
 * Warning read the stored state. A failed election becomes a warning. An upstream error, a
 * NoChanges answer or a failed projection returns an error and leaves the stored state as it was.
 */
#include "app/meshclient/relay_talvane.h"

#include <algorithm>
#include <utility>

#include "core/peer/host_routes.h"

namespace tvn::meshclient {

namespace {

// Returned by Register when upstream or elector is null, and by Refresh when elector is null.
const Error kErrUninitialized = Error::New("relay talvane is uninitialized");

}  // namespace

Result<std::unique_ptr<RelayTalvane>> NewRelayTalvane(
    std::shared_ptr<talvane::Talvane> upstream, std::string meshID, rendezvous::Candidate self,
    std::shared_ptr<rendezvous::RelayElector> elector) {
  // Only the mesh ID is checked here: a null upstream or elector still yields an object, and each
  // later call on it then fails with kErrUninitialized.
  if (meshID.empty()) {
    return Error::New("relay talvane requires a mesh ID");
  }
  return std::make_unique<RelayTalvane>(std::move(upstream), std::move(meshID), std::move(self),
                                        std::move(elector));
}

RelayTalvane::RelayTalvane(std::shared_ptr<talvane::Talvane> upstream_value,
                           std::string meshID_value, rendezvous::Candidate self_value,
                           std::shared_ptr<rendezvous::RelayElector> elector_value)
    : upstream(std::move(upstream_value)),
      meshID(std::move(meshID_value)),
      self(std::move(self_value)),
      elector(std::move(elector_value)) {}

Result<talvane::Response> RelayTalvane::Register(const Context& ctx,
                                                 const profile::Profile& profile,
                                                 const talvane::Registration& registration) {
  if (!upstream || !elector) {
    return kErrUninitialized;
  }
  // Without a revision or time the server must answer with every peer, which
  // the election and the projection need.
  talvane::Registration full{registration.Peer.Clone(), "", Time::Zero()};
  // Only the caller's Peer is forwarded; its revision and last-updated time are dropped. The
  // response built below carries no Revision, so the caller has none to send back.
  auto answer = upstream->Register(ctx, profile, full);
  if (!answer) {
    return answer.error();
  }
  // A NoChanges answer holds no peers to elect over or project, so it is refused rather than
  // projected from an empty list.
  if (answer->NoChanges) {
    return Error::New("talvane omitted the complete peer snapshot required for relay routing");
  }
  // A deep copy is kept so that rawPeers, which Refresh reuses, shares nothing with the upstream
  // answer.
  std::vector<peer::Peer> raw = clonePeers(answer->Peers);

  const auto candidates =
      rendezvousCandidates(self.PublicKey, self.Endpoint, self.TrustedLocal, raw);
  // A failed election does not fail Register. The result stays default, and its empty leader key
  // makes the projection return the peers unchanged. The error is stored as the warning.
  auto elected = elect(ctx, candidates);
  rendezvous::ElectionResult result = elected ? *elected : rendezvous::ElectionResult{};
  std::optional<Error> election_error;
  if (!elected) {
    election_error = elected.error();
  }

  // Before the projection: once the relay carries every member's routes, a
  // host route two members share is no longer told apart from a list that
  // overlaps itself, and would make the relay's route set refused.
  peer::HostRouteMend mended =
      peer::DropAmbiguousHostRoutes(raw, registration.Peer, profile.PermittedMeshCIDRs);
  // The projection uses the mended list, but rawPeers keeps the unmended one, so Refresh elects
  // over every listed member. registration.Peer is the caller's own peer, which lets copies of
  // this machine's routes on members be found.
  auto projected = projectRelaySnapshot(self.PublicKey, result.Leader.PublicKey, mended.Peers);
  // Returning here, before the lock, leaves rawPeers, current and warning holding the last
  // successful registration's values.
  if (!projected) {
    return projected.error();
  }

  {
    // All three fields are replaced together under mu, so Refresh, Current and Warning never see
    // peers from one registration paired with another's election.
    const std::lock_guard lock(mu);
    rawPeers = std::move(raw);
    current = std::move(result);
    warning = std::move(election_error);
  }

  // Only Peers, ObservedAt and Warnings are filled; NoChanges stays false and Revision stays
  // empty.
  talvane::Response response;
  response.Peers = std::move(*projected);
  response.ObservedAt = answer->ObservedAt;
  response.Warnings = std::move(mended.Warnings);
  return response;
}

RefreshResult RelayTalvane::Refresh(const Context& ctx) {
  // Only elector is checked, because Refresh never calls upstream.
  if (!elector) {
    return RefreshResult{false, {}, kErrUninitialized};
  }
  std::vector<peer::Peer> raw;
  rendezvous::ElectionResult previous;
  {
    // State is copied under the lock and the election then runs without it, so Current and Warning
    // are not blocked while the elector works.
    const std::lock_guard lock(mu);
    raw = clonePeers(rawPeers);
    previous = current;
  }
  // Before any successful Register there is nothing to elect from: the previous (default) result
  // is returned, with no error and without calling the elector.
  if (raw.empty()) {
    return RefreshResult{false, previous, std::nullopt};
  }

  const auto candidates =
      rendezvousCandidates(self.PublicKey, self.Endpoint, self.TrustedLocal, raw);
  auto elected = elect(ctx, candidates);
  rendezvous::ElectionResult result = elected ? *elected : rendezvous::ElectionResult{};
  std::optional<Error> election_error;
  if (!elected) {
    election_error = elected.error();
  }
  {
    const std::lock_guard lock(mu);
    current = result;
    warning = election_error;
  }
  // Changed compares leader keys only. A failed election leaves an empty key, so going from a
  // leader to none counts as a change.
  return RefreshResult{result.Leader.PublicKey != previous.Leader.PublicKey, std::move(result),
                       std::move(election_error)};
}

rendezvous::ElectionResult RelayTalvane::Current() const {
  const std::lock_guard lock(mu);
  return current;
}

std::optional<Error> RelayTalvane::Warning() const {
  const std::lock_guard lock(mu);
  return warning;
}

Result<rendezvous::ElectionResult> RelayTalvane::elect(
    const Context& ctx, std::span<const rendezvous::Candidate> candidates) {
  // An empty list becomes an ordinary election error without reaching the elector, so callers
  // treat it like any other failed election.
  if (candidates.empty()) {
    return Error::New("no mesh relay candidates");
  }
  return elector->Elect(ctx, meshID, candidates);
}

std::vector<rendezvous::Candidate> rendezvousCandidates(std::string_view localPublicKey,
                                                        std::string_view localEndpoint,
                                                        bool localTrusted,
                                                        std::span<const peer::Peer> peers) {
  // Peers always enter as untrusted; only the local entry carries localTrusted. A key listed twice
  // with endpoints yields two candidates.
  std::vector<rendezvous::Candidate> candidates;
  bool local_listed = false;
  for (const peer::Peer& p : peers) {
    if (!p.Endpoint.empty() && !p.PublicKey.empty()) {
      candidates.push_back({p.PublicKey, p.Endpoint, false});
    }
    // This matches any peer with the local key, even one without an endpoint, so a server listing
    // of this machine that has no endpoint leaves it out of the candidates altogether.
    if (p.PublicKey == localPublicKey) {
      local_listed = true;
    }
  }
  if (!localPublicKey.empty() && !localEndpoint.empty() && !local_listed) {
    candidates.push_back({std::string(localPublicKey), std::string(localEndpoint), localTrusted});
  }
  return candidates;
}

Result<std::vector<peer::Peer>> projectRelaySnapshot(std::string_view localPublicKey,
                                                     std::string_view leaderPublicKey,
                                                     std::span<const peer::Peer> peers) {
  // An empty leader key (no election) or the local key returns deep copies of the peers unchanged.
  if (leaderPublicKey.empty() || leaderPublicKey == localPublicKey) {
    return clonePeers(peers);
  }
  std::vector<IPPrefix> routes;
  const peer::Peer* leader = nullptr;
  for (const peer::Peer& p : peers) {
    routes.insert(routes.end(), p.AllowedIPs.begin(), p.AllowedIPs.end());
    if (p.PublicKey == leaderPublicKey) {
      leader = &p;
    }
  }
  // The elector chose a key that is not among these peers.
  if (leader == nullptr) {
    return Error::New("elected relay is absent from peer snapshot");
  }
  std::stable_sort(routes.begin(), routes.end(), peer::PrefixLess);
  // The relay keeps the leader's key and endpoint; its routes are replaced and its keepalive is
  // forced to kRelayPersistentKeepalive.
  peer::Peer relay = leader->Clone();
  relay.AllowedIPs = std::move(routes);
  relay.PersistentKeepalive = kRelayPersistentKeepalive;
  if (!relay.Validate()) {
    return Error::New("constructing elected relay route projection");
  }
  std::vector<peer::Peer> projected;
  projected.push_back(std::move(relay));
  return projected;
}

std::vector<peer::Peer> clonePeers(std::span<const peer::Peer> peers) {
  std::vector<peer::Peer> copies;
  // Each element is Cloned, so the copies share nothing with the source; the ClonePeers test
  // checks this.
  copies.reserve(peers.size());
  for (const peer::Peer& p : peers) {
    copies.push_back(p.Clone());
  }
  return copies;
}

}  // namespace tvn::meshclient
