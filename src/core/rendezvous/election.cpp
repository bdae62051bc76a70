/*
 * Elects one relay leader per mesh. Candidates are ranked by a hash of the mesh ID and public key,
 * with the key as tie-break, and only the best few are kept. They are then tried in that order
 * until one is either trusted locally or passes a time-limited probe. The winner is cached with a
 * lease expiry and a term counter. Later calls return the cached result without probing while it
 * is unexpired and an identical candidate is still offered. A mutex serialises whole elections,
 * probes included.
 */
#include "core/rendezvous/election.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/hostport.h"
#include "base/sha256.h"

namespace tvn::rendezvous {

namespace {

const Error kErrNoLeader = Error::New("no eligible mesh STUN leader");

}  // namespace

Elector::Elector(std::chrono::nanoseconds lease_value, ProbeFunc probe_value, Clock now_value)
    : lease(lease_value), probe(std::move(probe_value)), now(std::move(now_value)) {}

std::unique_ptr<Elector> NewElector(std::chrono::nanoseconds lease, ProbeFunc probe, Clock now) {
  return std::make_unique<Elector>(lease, std::move(probe), std::move(now));
}

Result<ElectionResult> Elector::Elect(const Context& ctx, std::string_view meshID,
                                      std::span<const Candidate> candidates) {
  const std::lock_guard lock(mu);
  const Time started = now();

  // Keep the leader while the clock is strictly before expiry. With a 45s lease started at t, a
  // call at t+44s reuses it and a call at t+45s elects again. Since == compares endpoint and
  // TrustedLocal too, any change to the leader's entry forces an election.
  if (!current.Leader.PublicKey.empty() && started.Before(current.ExpiresAt) &&
      containsCandidate(candidates, current.Leader)) {
    return current;
  }

  struct Ranked {
    std::uint64_t score;
    const Candidate* candidate;
  };
  // The pointers refer into the caller's span and live only for this call; the result copies the
  // candidate.
  std::vector<Ranked> ranked;
  ranked.reserve(candidates.size());
  for (const Candidate& c : candidates) {
    ranked.push_back({candidateScore(meshID, c), &c});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score < b.score;
    return a.candidate->PublicKey < b.candidate->PublicKey;
  });
  // The list is cut before the URI check, so candidates without a usable endpoint still take up
  // some of the kMaxProbedCandidates places.
  if (ranked.size() > kMaxProbedCandidates) {
    ranked.resize(kMaxProbedCandidates);
  }

  // The term grows on every election, including ones that find no leader.
  ++term;
  for (const Ranked& r : ranked) {
    std::optional<std::string> uri = candidateSTUNURI(r.candidate->Endpoint);
    if (!uri) continue;
    // A TrustedLocal candidate wins without a probe when reached. Without a probe function, only
    // such candidates can win.
    bool chosen = r.candidate->TrustedLocal;
    if (!chosen && probe) {
      const CancelContext probe_ctx = WithTimeout(ctx, kProbeTimeout);
      chosen = probe(probe_ctx.context, *uri).has_value();
      // Cancel the per-probe deadline as soon as the probe returns.
      probe_ctx.cancel();
    }
    if (chosen) {
      current = ElectionResult{term, *r.candidate, std::move(*uri), started.Add(lease)};
      return current;
    }
  }
  // Clearing the leader makes the next call elect, while keeping the term count.
  current = ElectionResult{};
  current.Term = term;
  return kErrNoLeader;
}

// The endpoint's own port is dropped; the STUN port is always used. A host containing ':' is
// treated as IPv6 and bracketed.
std::optional<std::string> candidateSTUNURI(std::string_view endpoint) {
  auto split = SplitHostPort(endpoint);
  if (!split || split->host.empty()) {
    return std::nullopt;
  }
  const std::string& host = split->host;
  if (host.find(':') != std::string::npos) {
    return "stun:[" + host + "]:" + std::to_string(kSTUNPort);
  }
  return "stun:" + host + ":" + std::to_string(kSTUNPort);
}

std::uint64_t candidateScore(std::string_view meshID, const Candidate& candidate) {
  Sha256Hasher hasher;
  hasher.Update(std::string_view("talvane/stun-election/v1"));
  // The zero bytes separate the fields, so mesh "ab" with key "c" hashes differently from mesh "a"
  // with key "bc".
  const std::uint8_t zero[1] = {0};
  hasher.Update(zero);
  hasher.Update(meshID);
  hasher.Update(zero);
  hasher.Update(std::string_view(candidate.PublicKey));
  const Sha256Digest digest = hasher.Finish();
  std::uint64_t score = 0;
  // Big-endian fold: digest bytes 01 02 … 08 give 0x0102030405060708.
  for (int i = 0; i < 8; ++i) {
    score = (score << 8) | digest[i];
  }
  return score;
}

bool containsCandidate(std::span<const Candidate> candidates, const Candidate& candidate) {
  return std::find(candidates.begin(), candidates.end(), candidate) != candidates.end();
}

}  // namespace tvn::rendezvous
