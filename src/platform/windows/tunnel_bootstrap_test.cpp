/*
 * Tests building and checking the bootstrap tunnel configuration, using enrollments made
 * deterministically from a number. The number picks the invite token and, through SHA-256, the
 * private key, so equal numbers give the same name and identity and different numbers give
 * different ones. Each case builds a configuration, changes one or more things, and compares the
 * exact error text, which also pins down the order of the checks. The last test runs a built
 * configuration through the text writer and reader to show that the stored form still verifies.
 */
#include "platform/windows/tunnel_bootstrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/rfc3339.h"
#include "base/sha256.h"
#include "base/x25519.h"
#include "core/enrollment/invite.h"
#include "platform/windows/tunnel_config_text.h"

namespace tvn::windows {
namespace {

Key25519 testPrivateKey(std::uint32_t index) {
  // The digest of a fixed phrase plus the index fills all 32 bytes, which are then clamped as an
  // X25519 private key.
  const Sha256Digest digest = Sha256("tunnel bootstrap test key " + std::to_string(index));
  Key25519 key{};
  std::copy(digest.begin(), digest.end(), key.begin());
  ClampX25519PrivateKey(key);
  return key;
}

// A version 2 enrollment (an IPv4 and an IPv6 address) made from `index`.
meshprofile::Enrollment testEnrollment(std::uint32_t index,
                                       const meshprofile::EnrollmentOptions& options) {
  char token[40];
  // The index fills the first group and index * 7919 the last: index 1 gives
  // "00000001-0000-4000-8000-000000001eef", 36 characters plus the terminator in a 40-byte buffer.
  std::snprintf(token, sizeof token, "%08x-0000-4000-8000-%012x", index, index * 7919u);
  const Result<enrollment::Invite> invite = enrollment::ParseInvite(token);
  // EXPECT rather than ASSERT, because this helper returns a value; value_or lets a failure show
  // up in the report instead of stopping at an empty Result.
  EXPECT_TRUE(invite) << invite.error().Text();
  Result<meshprofile::Enrollment> made = meshprofile::NewWithOptions(
      "https://talvane.example.net", Time::FromUnix(1714979289, 0),
      invite.value_or(enrollment::Invite{}), testPrivateKey(index), options);
  EXPECT_TRUE(made) << made.error().Text();
  return made.value_or(meshprofile::Enrollment{});
}

meshprofile::Enrollment enrollmentWithPort(std::uint32_t index, std::uint16_t port = 51820) {
  // The port goes in as the ListenPort option; testEnrollment(index, {}) makes the same identity
  // with no listen port.
  return testEnrollment(index, {.ListenPort = port});
}

std::string errorText(const Result<void>& result) {
  // Success maps to "", so a case expecting success compares against an empty string.
  return result ? "" : result.error().Text();
}

TEST(TunnelBootstrapTest, NewConfigFromEnrollment) {
  const meshprofile::Enrollment enrollment = enrollmentWithPort(1, 41641);
  const bootstrap::Config bootstrap = enrollment.Config();
  ASSERT_EQ(bootstrap.LocalAddresses().size(), 2u);

  const Result<TunnelConfig> config = newWindowsBootstrapConfig(enrollment);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->name, enrollment.InterfaceID());
  EXPECT_EQ(config->iface.privateKey.Bytes(), enrollment.PrivateKey().Bytes());
  EXPECT_EQ(config->iface.addresses, bootstrap.LocalAddresses());
  EXPECT_EQ(config->iface.listenPort, 41641);
  // The enrollment sets no MTU, so the built configuration keeps 0, meaning unset.
  EXPECT_EQ(config->iface.mtu, 0);
  EXPECT_TRUE(config->iface.dns.empty());
  EXPECT_TRUE(config->iface.table.empty());
  EXPECT_TRUE(config->iface.preUp.empty() && config->iface.postUp.empty() &&
              config->iface.preDown.empty() && config->iface.postDown.empty());
  EXPECT_TRUE(config->peers.empty());
}

TEST(TunnelBootstrapTest, NewConfigRequiresListenPort) {
  const Result<TunnelConfig> config = newWindowsBootstrapConfig(testEnrollment(2, {}));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Text(), "the Windows tunnel requires a stable listen port");
}

TEST(TunnelBootstrapTest, NewConfigChecksBootstrapValues) {
  const meshprofile::Enrollment enrollment = enrollmentWithPort(3);
  const bootstrap::Config valid = enrollment.Config();
  // Unchecked skips the bootstrap configuration's own validation, so a zero port or an oversized
  // MTU can reach newBootstrapTunnelConfig.
  const auto withValues = [&](std::optional<std::uint16_t> port, std::optional<std::uint32_t> mtu) {
    bootstrap::ConfigInput input;
    input.Version = valid.Version();
    input.LocalPublicKey = valid.LocalPublicKey();
    input.LocalAddresses = valid.LocalAddresses();
    input.MTU = mtu;
    input.ListenPort = port;
    return bootstrap::Config::Unchecked(std::move(input));
  };
  struct Case {
    std::optional<std::uint16_t> port;
    std::optional<std::uint32_t> mtu;
    std::string error;  // empty: success with that MTU
  };
  // 65535 is the largest MTU accepted, and 65536 is the first refused.
  const Case cases[] = {
      {51820, 65536, "the Windows tunnel MTU is invalid"},
      {51820, 1u << 20, "the Windows tunnel MTU is invalid"},
      {51820, 65535, ""},
      {51820, 1280, ""},
      {0, 1280, "the Windows tunnel requires a stable listen port"},
      {std::nullopt, 1280, "the Windows tunnel requires a stable listen port"},
      // The port is checked first.
      {std::nullopt, 65536, "the Windows tunnel requires a stable listen port"},
  };
  for (const Case& c : cases) {
    const Result<TunnelConfig> config = newBootstrapTunnelConfig(
        enrollment.InterfaceID(), enrollment.PrivateKey().Bytes(), withValues(c.port, c.mtu));
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error().Text();
      // Dereferencing is fine here because every success case gives both a port and an MTU.
      EXPECT_EQ(config->iface.mtu, *c.mtu);
      EXPECT_EQ(config->iface.listenPort, *c.port);
    } else {
      ASSERT_FALSE(config) << c.error;
      EXPECT_EQ(config.error().Text(), c.error);
    }
  }
}

TEST(TunnelBootstrapTest, VerifyFindsFirstMismatch) {
  const meshprofile::Enrollment enrollment = enrollmentWithPort(4);
  const Result<TunnelConfig> built = newWindowsBootstrapConfig(enrollment);
  ASSERT_TRUE(built) << built.error().Text();
  const meshprofile::Enrollment other = enrollmentWithPort(5);

  constexpr std::string_view kIdentity =
      "the protected WireGuard tunnel identity does not match this mesh";
  constexpr std::string_view kPort =
      "the protected WireGuard tunnel listen port does not match this mesh";
  constexpr std::string_view kAddresses =
      "the protected WireGuard tunnel addresses do not match this mesh";
  constexpr std::string_view kHooks = "command hooks are not allowed in a managed Windows tunnel";

  struct Case {
    std::string name;
    std::function<void(TunnelConfig&)> change;
    std::string_view error;  // empty: verifies
  };
  // Only name, identity, port, addresses and hooks are compared, so the MTU, peers, DNS and table
  // cases still verify.
  const std::vector<Case> cases = {
      {"unchanged", [](TunnelConfig&) {}, ""},
      {"other MTU", [](TunnelConfig& c) { c.iface.mtu = 1380; }, ""},
      {"peers, DNS and table",
       [](TunnelConfig& c) {
         TunnelPeer peer;
         peer.publicKey = testPrivateKey(9);
         c.peers.push_back(std::move(peer));
         c.iface.dns = {"10.0.0.53"};
         c.iface.table = "off";
       },
       ""},
      {"blank hooks",
       [](TunnelConfig& c) {
         // White-space-only hooks trim to empty and are allowed.
         c.iface.preUp = "  ";
         c.iface.postDown = "\t";
       },
       ""},
      {"other name", [&](TunnelConfig& c) { c.name = other.InterfaceID(); }, kIdentity},
      {"no key", [](TunnelConfig& c) { c.iface.privateKey.Clear(); }, kIdentity},
      {"other key",
       [&](TunnelConfig& c) { c.iface.privateKey = SecretKey(other.PrivateKey().Bytes()); },
       kIdentity},
      {"other port", [](TunnelConfig& c) { c.iface.listenPort = 51821; }, kPort},
      {"no port", [](TunnelConfig& c) { c.iface.listenPort = 0; }, kPort},
      {"one address fewer", [](TunnelConfig& c) { c.iface.addresses.pop_back(); }, kAddresses},
      {"addresses reordered",
       [](TunnelConfig& c) { std::swap(c.iface.addresses[0], c.iface.addresses[1]); }, kAddresses},
      {"address added",
       [](TunnelConfig& c) { c.iface.addresses.push_back(c.iface.addresses.front()); }, kAddresses},
      {"PreUp", [](TunnelConfig& c) { c.iface.preUp = "cmd /c echo"; }, kHooks},
      {"PostUp", [](TunnelConfig& c) { c.iface.postUp = " x "; }, kHooks},
      {"PreDown", [](TunnelConfig& c) { c.iface.preDown = "x"; }, kHooks},
      {"PostDown", [](TunnelConfig& c) { c.iface.postDown = "x"; }, kHooks},
      // The first failure wins.
      {"other port and no addresses",
       [](TunnelConfig& c) {
         c.iface.listenPort = 1;
         c.iface.addresses.clear();
         c.iface.preUp = "x";
       },
       kPort},
      {"other key and hooks",
       [&](TunnelConfig& c) {
         c.iface.privateKey = SecretKey(other.PrivateKey().Bytes());
         c.iface.postUp = "x";
       },
       kIdentity},
  };
  // The reorder case indexes [0] and [1], so both addresses must be there.
  ASSERT_EQ(built->iface.addresses.size(), 2u);
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so changes never build up from one case to the next.
    TunnelConfig config = *built;
    c.change(config);
    EXPECT_EQ(errorText(verifyWindowsBootstrapConfig(&config, enrollment)), c.error) << c.name;
  }
}

TEST(TunnelBootstrapTest, VerifyRefusesMissingConfigAndPortlessEnrollment) {
  const meshprofile::Enrollment enrollment = enrollmentWithPort(6);
  EXPECT_EQ(errorText(verifyWindowsBootstrapConfig(nullptr, enrollment)),
            "the protected WireGuard tunnel identity does not match this mesh");

  // Same identity and addresses, but the enrollment asks for no stable port.
  const meshprofile::Enrollment portless = testEnrollment(6, {});
  const Result<TunnelConfig> built = newWindowsBootstrapConfig(enrollment);
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(errorText(verifyWindowsBootstrapConfig(&*built, portless)),
            "the protected WireGuard tunnel listen port does not match this mesh");
}

TEST(TunnelBootstrapTest, BuiltConfigVerifiesAfterTextRoundTrip) {
  for (const std::uint16_t port : {std::uint16_t{1}, std::uint16_t{51820}, std::uint16_t{65535}}) {
    // 7 + port keeps the indexes distinct (8, 51827 and 65542), so each port gets its own
    // identity, none equal to index 1's.
    const meshprofile::Enrollment enrollment = enrollmentWithPort(7 + port, port);
    const Result<TunnelConfig> built = newWindowsBootstrapConfig(enrollment);
    ASSERT_TRUE(built) << built.error().Text();
    const Result<SecretBytes> text = RenderTunnelConfig(*built);
    ASSERT_TRUE(text) << text.error().Text();
    const Result<TunnelConfig> parsed = ParseTunnelConfig(enrollment.InterfaceID(), text->View());
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(errorText(verifyWindowsBootstrapConfig(&*parsed, enrollment)), "") << port;
    // The text held the private key, and the other enrollment does not own it.
    EXPECT_EQ(errorText(verifyWindowsBootstrapConfig(&*parsed, enrollmentWithPort(1, port))),
              "the protected WireGuard tunnel identity does not match this mesh");
  }
}

}  // namespace
}  // namespace tvn::windows
