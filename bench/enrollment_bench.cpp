// Enrollments: deriving a machine's place in a mesh, and writing and reading
// the records of the state file (up to 32 meshes), each read verified by a
// full rebuild.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/rfc3339.h"
#include "base/x25519.h"
#include "core/enrollment/addressing.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/enrollment.h"

namespace {

using tvn::meshprofile::Enrollment;

// The number of records BM_ParseRecords32 builds and parses per iteration.
constexpr int kEnrollments = 32;

// Each call generates a new invite and X25519 private key and builds an enrollment with an
// endpoint, keepalive and listen port set.
Enrollment MakeEnrollment() {
  const tvn::enrollment::Invite invite = tvn::enrollment::GenerateInvite().value();
  const tvn::Key25519 key = tvn::GenerateX25519PrivateKey().value();
  return tvn::meshprofile::NewWithOptions(
             "https://talvane.example.net", tvn::Time::Now(), invite, key,
             {.Endpoint = "vpn.example.com:51820", .PersistentKeepalive = 25, .ListenPort = 51820})
      .value();
}

void BM_DeriveAddressing(benchmark::State& state) {
  const tvn::enrollment::Invite invite = tvn::enrollment::GenerateInvite().value();
  const tvn::Key25519 key = tvn::GenerateX25519PrivateKey().value();
  // The public key is derived and Base64-encoded once, so only DeriveAddressing is timed.
  const std::string public_key = tvn::Base64Encode(tvn::X25519BasePoint(key).value());
  for (auto _ : state)
    benchmark::DoNotOptimize(tvn::enrollment::DeriveAddressing(public_key, invite));
}
BENCHMARK(BM_DeriveAddressing);

void BM_NewWithOptions(benchmark::State& state) {
  const tvn::enrollment::Invite invite = tvn::enrollment::GenerateInvite().value();
  const tvn::Key25519 key = tvn::GenerateX25519PrivateKey().value();
  // The time is taken once, before the loop, so every iteration builds from identical inputs.
  const tvn::Time now = tvn::Time::Now();
  for (auto _ : state)
    benchmark::DoNotOptimize(tvn::meshprofile::NewWithOptions("https://talvane.example.net", now,
                                                              invite, key, {.ListenPort = 51820}));
}
BENCHMARK(BM_NewWithOptions);

void BM_MarshalRecord(benchmark::State& state) {
  const Enrollment enrollment = MakeEnrollment();
  for (auto _ : state)
    benchmark::DoNotOptimize(enrollment.MarshalRecord());
}
BENCHMARK(BM_MarshalRecord);

void BM_ParseRecord(benchmark::State& state) {
  // The record is marshalled once; the bytes processed give parsing throughput per record byte.
  const std::string record = MakeEnrollment().MarshalRecord().value();
  for (auto _ : state)
    benchmark::DoNotOptimize(tvn::meshprofile::ParseRecord(record));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
}
BENCHMARK(BM_ParseRecord);

// All 32 records are parsed on each iteration; no items are set, so the reported time covers the
// whole set.
void BM_ParseRecords32(benchmark::State& state) {
  std::vector<std::string> records;
  for (int i = 0; i < kEnrollments; ++i)
    records.push_back(MakeEnrollment().MarshalRecord().value());
  for (auto _ : state) {
    for (const std::string& record : records)
      benchmark::DoNotOptimize(tvn::meshprofile::ParseRecord(record));
  }
}
BENCHMARK(BM_ParseRecords32);

}  // namespace
