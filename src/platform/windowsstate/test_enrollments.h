// Enrollments, records and checkpoints for the tests of the state store: each
// one derived from a small number, so that every run sees the same values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/base64.h"
#include "base/hex.h"
#include "base/rfc3339.h"
#include "base/sha256.h"
#include "base/x25519.h"
#include "core/checkpoint/checkpoint.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/enrollment.h"

namespace tvn::windowsstate::test {

inline constexpr std::string_view kOrigin = "https://talvane.example.net";

// A canonical version 4 Mesh Token made from `index`.
inline std::string TestToken(std::uint32_t index) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", index, index * 7919u);
  return text;
}

inline Key25519 TestPrivateKey(std::uint32_t index, std::uint32_t variant = 0) {
  const Sha256Digest digest =
      Sha256("state test key " + std::to_string(index) + "/" + std::to_string(variant));
  Key25519 key{};
  std::copy(digest.begin(), digest.end(), key.begin());
  ClampX25519PrivateKey(key);
  return key;
}

inline Time TestCreated(std::int64_t offset_seconds = 0) {
  return Time::FromUnix(1714979289 + offset_seconds, 0);
}

// Fails the test (through the empty result) when the inputs are invalid.
inline Result<meshprofile::Enrollment> TestEnrollment(
    std::uint32_t index, const meshprofile::EnrollmentOptions& options = {},
    std::uint16_t version = 2, std::uint32_t key_variant = 0) {
  Result<enrollment::Invite> invite = enrollment::ParseInvite(TestToken(index));
  if (!invite) return invite.error();
  return meshprofile::newWithRecordVersion(version, kOrigin, TestCreated(key_variant), *invite,
                                           TestPrivateKey(index, key_variant), options);
}

// The record as the state embeds it: no final line feed. Not validated, so
// that version 1 records can be written too.
inline std::string TestRecord(const meshprofile::Enrollment& enrollment) {
  std::string record = meshprofile::marshalRecord(enrollment).value_or("");
  if (!record.empty() && record.back() == '\n') record.pop_back();
  return record;
}

// A valid checkpoint whose digests are made from `index`.
inline checkpoint::Checkpoint TestCheckpoint(std::uint32_t index, std::string revision,
                                             bool pending) {
  return {.Revision = std::move(revision),
          .SnapshotDigest = HexEncode(Sha256("snapshot " + std::to_string(index))),
          .ScopeDigest = HexEncode(Sha256("scope " + std::to_string(index))),
          .Pending = pending};
}

// A canonical Network Key made from `index`.
inline std::string TestNetworkKey(std::uint32_t index) {
  const Sha256Digest digest = Sha256("network key " + std::to_string(index));
  return Base64Encode(digest);
}

}  // namespace tvn::windowsstate::test
