// Machines of a mesh for the server's tests and benchmark: real enrollments,
// so that each one registers the peer, node ID and profile its client would.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/rfc3339.h"
#include "base/x25519.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/enrollment.h"
#include "core/peer/peer.h"
#include "core/profile/profile.h"

namespace tvn::server::testing {

struct TestMachine {
  profile::Profile profile;  // TalvaneURL: the origin given and "/peer"
  peer::Peer peer;           // the peer it advertises
  std::string token;         // the Mesh Token
};

// Machine `seed` of the mesh of `invite`: its private key is the seed's
// bytes, clamped. With an endpoint, the listen port is the endpoint's.
inline Result<TestMachine> MakeTestMachine(const enrollment::Invite& invite, std::uint32_t seed,
                                           const std::string& endpoint = "",
                                           std::uint16_t listenPort = 0) {
  Key25519 key{};
  for (std::size_t i = 0; i < 4; ++i)
    key[i + 1] = static_cast<std::uint8_t>(seed >> (8 * i));
  key[31] = 0x55;
  ClampX25519PrivateKey(key);
  meshprofile::EnrollmentOptions options;
  if (!endpoint.empty()) {
    options.Endpoint = endpoint;
    options.ListenPort = listenPort;
  }
  Result<meshprofile::Enrollment> enrolled = meshprofile::NewWithOptions(
      "https://talvane.test", Time::FromUnix(1'800'000'000, 0), invite, key, options);
  if (!enrolled) return enrolled.error();
  return TestMachine{.profile = enrolled->Profile(),
                     .peer = enrolled->Config().AdvertisedPeer(),
                     .token = enrolled->Token()};
}

// The same machine, registering with `origin` (an http or https origin).
inline TestMachine At(TestMachine machine, const std::string& origin) {
  machine.profile.TalvaneURL = origin + "/peer";
  return machine;
}

}  // namespace tvn::server::testing
