// The mesh's relay election: every member ranks the same candidates by the
// same hash and takes the first that answers a relay probe, so members that
// see the same candidates and probe outcomes agree without talking.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/rfc3339.h"

namespace tvn::rendezvous {

inline constexpr std::size_t kMaxProbedCandidates = 8;
inline constexpr std::chrono::seconds kProbeTimeout{1};
inline constexpr std::uint16_t kSTUNPort = 3478;

struct Candidate {
  std::string PublicKey;
  std::string Endpoint;  // host:port
  bool TrustedLocal = false;
  bool operator==(const Candidate&) const = default;
};

// One election outcome; every field empty when there is no leader.
struct ElectionResult {
  std::uint64_t Term = 0;
  Candidate Leader;
  std::string STUNURI;
  Time ExpiresAt;
  bool operator==(const ElectionResult&) const = default;
};

// No error means the URI answers as a relay.
using ProbeFunc = std::function<Result<void>(const Context& ctx, std::string_view uri)>;
using Clock = std::function<Time()>;

// Anything that elects for a mesh; the relay wrapper holds one.
class RelayElector {
 public:
  virtual ~RelayElector() = default;
  virtual Result<ElectionResult> Elect(const Context& ctx, std::string_view meshID,
                                       std::span<const Candidate> candidates) = 0;
};

class Elector : public RelayElector {
 public:
  // The result of a failed election is empty; the error is "no eligible mesh
  // STUN leader".
  Result<ElectionResult> Elect(const Context& ctx, std::string_view meshID,
                               std::span<const Candidate> candidates) override;

  Elector(std::chrono::nanoseconds lease, ProbeFunc probe, Clock now);

 private:
  std::mutex mu;
  std::uint64_t term = 0;
  ElectionResult current;
  const std::chrono::nanoseconds lease;
  const ProbeFunc probe;
  const Clock now;
};

std::unique_ptr<Elector> NewElector(std::chrono::nanoseconds lease, ProbeFunc probe, Clock now);

// "stun:<host>:3478" for the endpoint's host (IPv6 in brackets); nothing when
// the endpoint does not split or has no host.
std::optional<std::string> candidateSTUNURI(std::string_view endpoint);

// The first 8 bytes, big-endian, of SHA-256("talvane/stun-election/v1" 0
// meshID 0 publicKey). Lower ranks first.
std::uint64_t candidateScore(std::string_view meshID, const Candidate& candidate);

bool containsCandidate(std::span<const Candidate> candidates, const Candidate& candidate);

}  // namespace tvn::rendezvous
