// The synchronisation hot paths at the limits: decoding a registration answer
// of 4096 peers close to the 4 MiB limit, and one engine pass over 4096 peers
// with 8192 routes, each next to SHA-256 over the same bytes (the floor). Each
// prints its ratio to the SHA-256 of the answer, measured in the same run;
// BM_DecodeAndSync is the two together, as a registration goes once its body
// is read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "core/peer/snapshot.h"
#include "core/peer/wgquick.h"
#include "core/reconcile/engine.h"
#include "floor_ratio.h"
#include "protocol/v1/wire.h"

namespace {

constexpr std::size_t kPeers = 4096;
constexpr std::size_t kAnswerTarget = 4194304 - 4096;  // just under the limit

std::string Key(std::uint32_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> bytes(32, salt);
  bytes[0] = static_cast<std::uint8_t>(n);
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  bytes[2] = 0x5a;
  return tvn::Base64Encode(bytes);
}

// Member i owns 10.x.y.0/24 and fd00::x:y/128, the last two only the first:
// with the local peer's two, 8192 routes in all. Shuffled.
std::vector<tvn::peer::Peer> Members() {
  std::vector<tvn::peer::Peer> peers;
  for (std::uint32_t i = 0; i < kPeers; ++i) {
    tvn::peer::Peer p;
    p.PublicKey = Key(i, 1);
    p.PresharedKey = Key(i, 2);
    p.AllowedIPs = {*tvn::IPPrefix::Parse(tvn::Format("10.%d.%d.0/24", (i >> 8) + 1, i & 0xFF))};
    if (i < kPeers - 2) {
      p.AllowedIPs.push_back(
          *tvn::IPPrefix::Parse(tvn::Format("fd00::%x:%x/128", i >> 8, i & 0xFF)));
    }
    p.Endpoint = tvn::Format("198.51.%d.%d:51820", i >> 8, i & 0xFF);
    p.PersistentKeepalive = 25;
    peers.push_back(std::move(p));
  }
  std::mt19937 random(42);
  std::shuffle(peers.begin(), peers.end(), random);
  return peers;
}

tvn::peer::Peer LocalPeer() {
  tvn::peer::Peer local;
  local.PublicKey = Key(0xFFFF, 9);
  local.AllowedIPs = {*tvn::IPPrefix::Parse("10.0.0.1/32"),
                      *tvn::IPPrefix::Parse("fd00:ffff::1/128")};
  return local;
}

// A server answer: every stanza padded with a comment to bring the body close
// to 4 MiB, as a server with long stanzas would send it.
std::string Answer() {
  const std::vector<tvn::peer::Peer> peers = Members();
  std::size_t stanza_bytes = 0;
  for (const auto& p : peers)
    stanza_bytes += tvn::peer::RenderWGQuick(p).size() + 3;
  const std::size_t pad = (kAnswerTarget - 64 - stanza_bytes) / kPeers;
  tvn::JSONWriter writer;
  writer.BeginObject().Key("peers").BeginArray();
  for (const auto& p : peers) {
    std::string stanza = "# " + std::string(pad > 3 ? pad - 3 : 0, 'x') + "\n";
    stanza += tvn::peer::RenderWGQuick(p);
    writer.String(stanza);
  }
  writer.EndArray().Key("time").String("2026-12-16T07:00:00Z").Key("revision").String("r1");
  writer.EndObject();
  return writer.Take();
}

const std::string& TheAnswer() {
  static const std::string body = Answer();
  return body;
}

// The floor of every benchmark here: the SHA-256 of the answer.
tvn::bench::Floor AnswerFloor() {
  return tvn::bench::MedianSeconds([] { benchmark::DoNotOptimize(tvn::Sha256(TheAnswer())); });
}

// What the protocol client does with a body once read: decode, check against
// the request, parse each stanza.
tvn::Result<std::vector<tvn::peer::Peer>> DecodePeers(std::string_view body) {
  static const tvn::v1::request sent{"uuid", "", "", "", std::nullopt};
  auto answer = tvn::v1::decodeResponse(body);
  if (!answer) return answer.error();
  if (auto valid = tvn::v1::validateResponse(*answer, sent); !valid) return valid.error();
  std::vector<tvn::peer::Peer> peers;
  peers.reserve(answer->peers.size());
  for (const std::string& stanza : answer->peers) {
    auto parsed = tvn::peer::ParseWGQuick(stanza);
    if (!parsed) return parsed.error();
    peers.push_back(std::move(*parsed));
  }
  return peers;
}

void BM_DecodeRegistrationAnswer(benchmark::State& state) {
  const std::string& body = TheAnswer();
  const tvn::bench::Floor floor = AnswerFloor();
  const auto start = tvn::bench::Clocks::Now();
  for (auto _ : state) {
    auto peers = DecodePeers(body);
    if (!peers) state.SkipWithError("decode");
    benchmark::DoNotOptimize(peers->data());
  }
  tvn::bench::ReportRatio(state, tvn::bench::Clocks::Now() - start, floor);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeRegistrationAnswer)->Unit(benchmark::kMillisecond);

void BM_Sha256OfAnswer(benchmark::State& state) {
  const std::string& body = TheAnswer();
  for (auto _ : state)
    benchmark::DoNotOptimize(tvn::Sha256(body));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_Sha256OfAnswer)->Unit(benchmark::kMillisecond);

class ListTalvane : public tvn::talvane::Talvane {
 public:
  explicit ListTalvane(std::vector<tvn::peer::Peer> peers) : peers_(std::move(peers)) {}
  tvn::Result<tvn::talvane::Response> Register(const tvn::Context&, const tvn::profile::Profile&,
                                               const tvn::talvane::Registration&) override {
    tvn::talvane::Response answer;
    answer.Peers = peers_;
    answer.Revision = "r" + std::to_string(++count_);
    return answer;
  }

 private:
  std::vector<tvn::peer::Peer> peers_;
  int count_ = 0;
};

class NullStore : public tvn::checkpoint::CheckpointStore {
 public:
  tvn::Result<tvn::checkpoint::Checkpoint> Load(const tvn::Context&) override {
    return tvn::checkpoint::Checkpoint{};
  }
  tvn::Result<void> Save(const tvn::Context&, const tvn::checkpoint::Checkpoint& c) override {
    return c.Validate();
  }
};

class NullTunnel : public tvn::reconcile::TunnelBackend {
 public:
  tvn::Result<tvn::peer::Peer> AdvertisedPeer(const tvn::Context&,
                                              const tvn::profile::Profile&) override {
    return LocalPeer();
  }
  tvn::Result<void> Apply(const tvn::Context&, const tvn::peer::Snapshot&) override { return {}; }
  tvn::Result<void> Inspect(const tvn::Context&, const tvn::reconcile::Inspection&) override {
    return {};
  }
};

tvn::profile::Profile MeshProfile() {
  tvn::profile::Profile profile;
  profile.ID = "mesh-bench";
  profile.TalvaneURL = "https://talvane.example/peer";
  profile.NetworkUUID = "0b0c8a52-7c63-4e0e-9a3e-5b1f7cbe1d2a";
  profile.PermittedMeshCIDRs = {*tvn::IPPrefix::Parse("10.0.0.0/8"),
                                *tvn::IPPrefix::Parse("fd00::/16")};
  profile.RefreshInterval = std::chrono::minutes(5);
  return profile;
}

// One full pass that applies a new snapshot: registration (a copy of the
// list), snapshot checks, digest, pending and committed saves.
void BM_SyncPass(benchmark::State& state) {
  auto talvane = std::make_shared<ListTalvane>(Members());
  auto store = std::make_shared<NullStore>();
  auto tunnel = std::make_shared<NullTunnel>();
  const tvn::bench::Floor floor = AnswerFloor();
  const auto start = tvn::bench::Clocks::Now();
  for (auto _ : state) {
    // A fresh engine has no baseline, so every pass applies.
    auto engine = tvn::reconcile::New(talvane, store, tunnel, MeshProfile());
    if (!engine) {
      state.SkipWithError("engine");
      break;
    }
    auto [result, status] = (*engine)->Sync(tvn::Context::Background());
    if (!status || result.Outcome != tvn::reconcile::SyncOutcome::SyncApplied) {
      state.SkipWithError(status ? "sync did not apply" : status.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(result.Peers.data());
  }
  tvn::bench::ReportRatio(state, tvn::bench::Clocks::Now() - start, floor);
}
BENCHMARK(BM_SyncPass)->Unit(benchmark::kMillisecond);

// Answers with the peers of the answer's body, decoded on every registration.
class DecodingTalvane : public tvn::talvane::Talvane {
 public:
  tvn::Result<tvn::talvane::Response> Register(const tvn::Context&, const tvn::profile::Profile&,
                                               const tvn::talvane::Registration&) override {
    auto peers = DecodePeers(TheAnswer());
    if (!peers) return peers.error();
    tvn::talvane::Response answer;
    answer.Peers = std::move(*peers);
    answer.Revision = "r" + std::to_string(++count_);
    return answer;
  }

 private:
  int count_ = 0;
};

// The decoding of the answer and the pass that applies it, together: the
// figure the ratio to the answer's SHA-256 is about.
void BM_DecodeAndSync(benchmark::State& state) {
  auto talvane = std::make_shared<DecodingTalvane>();
  auto store = std::make_shared<NullStore>();
  auto tunnel = std::make_shared<NullTunnel>();
  const tvn::bench::Floor floor = AnswerFloor();
  const auto start = tvn::bench::Clocks::Now();
  for (auto _ : state) {
    auto engine = tvn::reconcile::New(talvane, store, tunnel, MeshProfile());
    if (!engine) {
      state.SkipWithError("engine");
      break;
    }
    auto [result, status] = (*engine)->Sync(tvn::Context::Background());
    if (!status || result.Outcome != tvn::reconcile::SyncOutcome::SyncApplied) {
      state.SkipWithError(status ? "sync did not apply" : status.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(result.Peers.data());
  }
  tvn::bench::ReportRatio(state, tvn::bench::Clocks::Now() - start, floor);
}
BENCHMARK(BM_DecodeAndSync)->Unit(benchmark::kMillisecond);

void BM_Sha256OfStanzas(benchmark::State& state) {
  std::string stanzas;
  for (const auto& p : Members()) {
    stanzas += tvn::peer::RenderWGQuick(p);
    stanzas.push_back('\0');
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(tvn::Sha256(stanzas));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stanzas.size()));
}
BENCHMARK(BM_Sha256OfStanzas)->Unit(benchmark::kMillisecond);

}  // namespace
