/*
 * Checks the lab's WireGuard text protocol in both directions: configurations built by hand are
 * rendered and compared with the exact "set=1" text, and hand-written "get=1" answers are parsed
 * and compared field by field, with their flags. Table-driven cases feed inputs the code must
 * refuse. Where the error text matters, the cases compare it exactly. The helpers make keys from
 * one repeated byte, so the expected text can be written with hexOf instead of long literals.
 */
#include "cmd/talvane-lab/uapi_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/hex.h"
#include "base/x25519.h"

namespace tvn::lab {
namespace {

using windows::AdapterAllowedIP;
using windows::AdapterConfiguration;
using windows::AdapterEndpoint;
using windows::AdapterPeer;
using windows::SecretKeyMaterial;

// A 32-byte key whose bytes all equal `byte`, so one number tells the keys of a test apart.
SecretKeyMaterial::Bytes32 filled(std::uint8_t byte) {
  SecretKeyMaterial::Bytes32 key{};
  key.fill(byte);
  return key;
}

// The text a key from filled(byte) takes in the protocol, built with the same encoding the
// expected answers and requests use.
std::string hexOf(std::uint8_t byte) {
  return HexEncode(filled(byte));
}

// Only called with literals the tests know to be valid prefixes, so value() is taken without a
// check.
IPPrefix prefix(std::string_view text) {
  return IPPrefix::Parse(text).value();
}

// Always ORs in kPeerHasPublicKey, so each peer made here carries a key the renderer can write;
// callers add only the extra flags they test.
AdapterPeer peerWith(std::uint8_t key, std::uint32_t flags) {
  AdapterPeer peer;
  peer.flags = windows::kPeerHasPublicKey | flags;
  peer.publicKey = filled(key);
  return peer;
}

// The expected text fixes the order: interface fields first (private key, listen port,
// replace_peers), then each peer opens with public_key, followed by preshared key, keepalive,
// endpoint, replace_allowed_ips and its allowed IPs, and the request ends with the blank line.
TEST(UAPISet, WritesWhatTheFlagsSelectInTheProtocolsOrder) {
  AdapterConfiguration set;
  set.iface.flags = windows::kInterfaceHasPrivateKey | windows::kInterfaceHasListenPort |
                    windows::kInterfaceReplacePeers;
  set.iface.privateKey = SecretKeyMaterial(filled(0x11));
  set.iface.listenPort = 51820;
  AdapterPeer full =
      peerWith(0x22, windows::kPeerHasPresharedKey | windows::kPeerHasPersistentKeepalive |
                         windows::kPeerHasEndpoint | windows::kPeerReplaceAllowedIPs);
  full.presharedKey = SecretKeyMaterial(filled(0x33));
  full.persistentKeepalive = 25;
  // An IPv6 endpoint, so the output shows it bracketed before the port: "[2001:db8::7]:40000".
  full.endpoint = AdapterEndpoint::From(IPAddr::Parse("2001:db8::7").value(), 40000);
  full.allowedIPs = {AdapterAllowedIP::From(prefix("10.1.2.3/32")),
                     AdapterAllowedIP::From(prefix("fd00::5/128"))};
  // Fields without their flag are not written, whatever they hold.
  AdapterPeer bare = peerWith(0x44, windows::kPeerUpdateOnly);
  // bare holds a keepalive and an endpoint but has neither flag set, so its expected block is only
  // public_key and update_only.
  bare.persistentKeepalive = 9;
  bare.endpoint = AdapterEndpoint::From(IPAddr::Parse("192.0.2.1").value(), 1);
  // A removed peer renders as its public key and "remove=true" alone.
  const AdapterPeer removed = peerWith(0x55, windows::kPeerRemove);
  set.peers = {full, bare, removed};

  Result<std::string> text = RenderUAPISet(set);
  // ASSERT stops the test here, so *text below is read only on success, and a failure prints the
  // renderer's error.
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            "set=1\n"
            "private_key=" +
                hexOf(0x11) +
                "\n"
                "listen_port=51820\n"
                "replace_peers=true\n"
                "public_key=" +
                hexOf(0x22) +
                "\n"
                "preshared_key=" +
                hexOf(0x33) +
                "\n"
                "persistent_keepalive_interval=25\n"
                "endpoint=[2001:db8::7]:40000\n"
                "replace_allowed_ips=true\n"
                "allowed_ip=10.1.2.3/32\n"
                "allowed_ip=fd00::5/128\n"
                "public_key=" +
                hexOf(0x44) +
                "\n"
                "update_only=true\n"
                "public_key=" +
                hexOf(0x55) +
                "\n"
                "remove=true\n"
                "\n");
}

// Each case puts a single peer into an otherwise empty configuration, so the refusal can only come
// from that peer.
TEST(UAPISet, RefusesWhatTheProtocolCannotSay) {
  struct Case {
    const char* name;
    AdapterPeer peer;
  };
  AdapterPeer removal = peerWith(1, 0);
  removal.allowedIPs = {AdapterAllowedIP::From(prefix("10.0.0.1/32"))};
  // The only allowed IP is marked for removal, which the protocol has no line for.
  removal.allowedIPs[0].flags = windows::kAllowedIPRemove;
  AdapterPeer badFamily = peerWith(2, windows::kPeerHasEndpoint);
  // A family value the renderer does not accept, with kPeerHasEndpoint set so the endpoint is
  // actually read.
  badFamily.endpoint.family = 99;
  // Built without peerWith, so neither its public-key flag nor its key is set.
  AdapterPeer noKey;
  const Case cases[] = {{"allowed IP removal", removal},
                        {"endpoint family", badFamily},
                        {"peer without public key", noKey}};
  for (const Case& c : cases) {
    AdapterConfiguration set;
    set.peers = {c.peer};
    EXPECT_FALSE(RenderUAPISet(set)) << c.name;
  }
}

// The answer has no interface public_key line: the parser must derive the public key from the
// private key. It also holds fwmark and protocol_version lines, which set no flag.
TEST(UAPIGet, ReadsAnAnswerAsTheDriverReportsIt) {
  const std::string answer = "private_key=" + hexOf(0x11) +
                             "\n"
                             "listen_port=51820\n"
                             "fwmark=0\n"
                             "public_key=" +
                             hexOf(0x22) +
                             "\n"
                             "preshared_key=" +
                             hexOf(0x33) +
                             "\n"
                             "protocol_version=1\n"
                             "endpoint=198.51.100.9:51821\n"
                             "last_handshake_time_sec=1700000000\n"
                             "last_handshake_time_nsec=123456789\n"
                             "tx_bytes=1000\n"
                             "rx_bytes=2000\n"
                             "persistent_keepalive_interval=25\n"
                             "allowed_ip=10.1.2.3/32\n"
                             "allowed_ip=fd00::5/128\n"
                             "public_key=" +
                             hexOf(0x44) +
                             "\n"
                             "preshared_key=" +
                             std::string(64, '0') +
                             "\n"
                             "last_handshake_time_sec=0\n"
                             "last_handshake_time_nsec=0\n"
                             "persistent_keepalive_interval=0\n"
                             "errno=0\n"
                             "\n";
  Result<AdapterConfiguration> got = ParseUAPIGet(answer);
  ASSERT_TRUE(got) << got.error().Text();
  // fwmark=0 is accepted but adds no interface flag; kInterfaceHasPublicKey comes from the derived
  // key.
  EXPECT_EQ(got->iface.flags, windows::kInterfaceHasListenPort | windows::kInterfaceHasPrivateKey |
                                  windows::kInterfaceHasPublicKey);
  EXPECT_EQ(got->iface.listenPort, 51820);
  EXPECT_EQ(got->iface.privateKey, SecretKeyMaterial(filled(0x11)));
  // The public key is checked against X25519 of the private key, not against any text in the
  // answer.
  EXPECT_EQ(got->iface.publicKey, X25519BasePoint(filled(0x11)).value());
  ASSERT_EQ(got->peers.size(), 2u);

  const AdapterPeer& first = got->peers[0];
  EXPECT_EQ(first.flags, windows::kPeerHasPublicKey | windows::kPeerHasPresharedKey |
                             windows::kPeerHasEndpoint | windows::kPeerHasPersistentKeepalive);
  EXPECT_EQ(first.publicKey, filled(0x22));
  EXPECT_EQ(first.presharedKey, SecretKeyMaterial(filled(0x33)));
  EXPECT_EQ(first.endpoint, AdapterEndpoint::From(IPAddr::Parse("198.51.100.9").value(), 51821));
  EXPECT_EQ(first.persistentKeepalive, 25);
  EXPECT_EQ(first.txBytes, 1000u);
  EXPECT_EQ(first.rxBytes, 2000u);
  // 2023-11-14T22:13:20.123456789Z in 100 ns units since 1601.
  EXPECT_EQ(first.lastHandshake, 116444736000000000ULL + 17000000000000000ULL + 1234567ULL);
  EXPECT_EQ(first.allowedIPs,
            (std::vector<AdapterAllowedIP>{AdapterAllowedIP::From(prefix("10.1.2.3/32")),
                                           AdapterAllowedIP::From(prefix("fd00::5/128"))}));

  const AdapterPeer& second = got->peers[1];
  // The second peer reports zero handshake and keepalive values, and it comes out with the
  // public-key flag alone.
  EXPECT_EQ(second.flags, windows::kPeerHasPublicKey);
  EXPECT_TRUE(second.presharedKey.IsZero());
  EXPECT_EQ(second.lastHandshake, 0u);
  EXPECT_TRUE(second.allowedIPs.empty());
}

// Only refusal is checked here, not the error text. The cases cover a non-zero errno, a missing
// errno line, a missing terminator, 65536 past the 16-bit port, a key of 2 bytes, nanoseconds at a
// full second, and a protocol version other than 1.
TEST(UAPIGet, RefusesMalformedAnswers) {
  const std::string peer = "public_key=" + hexOf(0x22) + "\n";
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"failed request", "errno=22\n\n"},
      {"no errno", "listen_port=1\n\n"},
      {"unterminated", "listen_port=1\nerrno=0"},
      {"unknown key", "listen_port=1\nflavour=7\nerrno=0\n\n"},
      {"line without =", "listen_port\nerrno=0\n\n"},
      {"peer field first", "endpoint=192.0.2.1:1\nerrno=0\n\n"},
      {"short key", "public_key=abcd\nerrno=0\n\n"},
      {"port out of range", "listen_port=65536\nerrno=0\n\n"},
      {"bad endpoint", peer + "endpoint=192.0.2.1\nerrno=0\n\n"},
      {"bad allowed ip", peer + "allowed_ip=10.0.0.1/33\nerrno=0\n\n"},
      {"nanoseconds overflow", peer + "last_handshake_time_nsec=1000000000\nerrno=0\n\n"},
      {"other protocol", peer + "protocol_version=2\nerrno=0\n\n"},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(ParseUAPIGet(c.answer)) << c.name;
}

// What a driver never says: each case would otherwise leave the report
// saying something the answer did not (a wrapped time, a flag a later line
// cleared, a field one line overwrote).
TEST(UAPIGet, RefusesWhatTheDriverNeverSays) {
  const std::string peer = "public_key=" + hexOf(0x22) + "\n";
  const std::string zero = std::string(64, '0');
  const std::string end = "errno=0\n\n";
  // The handshake boundary: 2^64−1 units minus the 1601 offset leaves 18330299337709551615 units
  // since 1970, which is 1833029933770 s and 9551615 units. So one more second, or 955161600 ns
  // (9551616 units) on that last second, overflows. 18446744073709551616 is 2^64 and fails as a
  // number, so its error text lacks "out of range".
  const struct {
    const char* name;
    std::string answer;
    const char* error;
  } cases[] = {
      {"handshake seconds past 64 bits of 100 ns",
       peer + "last_handshake_time_sec=1833029933771\n" + end,
       "malformed WireGuard control answer: last_handshake_time_sec out of range"},
      {"handshake nanoseconds past 64 bits of 100 ns",
       peer + "last_handshake_time_sec=1833029933770\nlast_handshake_time_nsec=955161600\n" + end,
       "malformed WireGuard control answer: last_handshake_time_sec out of range"},
      {"handshake seconds past 64 bits",
       peer + "last_handshake_time_sec=18446744073709551616\n" + end,
       "malformed WireGuard control answer: last_handshake_time_sec"},
      {"private key then a zero one",
       "private_key=" + hexOf(0x11) + "\nprivate_key=" + zero + "\n" + end,
       "malformed WireGuard control answer: private_key given twice"},
      {"preshared key then a zero one",
       peer + "preshared_key=" + hexOf(0x33) + "\npreshared_key=" + zero + "\n" + end,
       "malformed WireGuard control answer: preshared_key given twice"},
      {"keepalive then zero",
       peer +
           "persistent_keepalive_interval=25\n"
           "persistent_keepalive_interval=0\n" +
           end,
       "malformed WireGuard control answer: persistent_keepalive_interval given twice"},
      {"listen port twice", "listen_port=1\nlisten_port=2\n" + end,
       "malformed WireGuard control answer: listen_port given twice"},
      {"fwmark twice", "fwmark=0\nfwmark=0\n" + end,
       "malformed WireGuard control answer: fwmark given twice"},
      {"endpoint twice", peer + "endpoint=192.0.2.1:1\nendpoint=192.0.2.2:2\n" + end,
       "malformed WireGuard control answer: endpoint given twice"},
      {"counter twice", peer + "tx_bytes=1\ntx_bytes=2\n" + end,
       "malformed WireGuard control answer: tx_bytes given twice"},
      {"handshake twice", peer + "last_handshake_time_sec=5\nlast_handshake_time_sec=0\n" + end,
       "malformed WireGuard control answer: last_handshake_time_sec given twice"},
      {"same peer twice", peer + peer + end,
       "malformed WireGuard control answer: peer given twice"},
      {"allowed IP twice in one peer",
       peer + "allowed_ip=10.0.0.1/32\nallowed_ip=10.0.0.1/32\n" + end,
       "malformed WireGuard control answer: allowed_ip 10.0.0.1/32 given twice"},
      {"allowed IP in two peers",
       peer + "allowed_ip=fd00::1/128\npublic_key=" + hexOf(0x44) + "\nallowed_ip=fd00::1/128\n" +
           end,
       "malformed WireGuard control answer: allowed_ip fd00::1/128 given twice"},
      {"interface field after a peer", peer + "listen_port=7\n" + end,
       "malformed WireGuard control answer: listen_port after the first peer"},
      {"private key after a peer", peer + "private_key=" + hexOf(0x11) + "\n" + end,
       "malformed WireGuard control answer: private_key after the first peer"},
      {"fwmark past 32 bits", "fwmark=4294967296\n" + end,
       "malformed WireGuard control answer: fwmark"},
      {"leading zero", "listen_port=051820\n" + end,
       "malformed WireGuard control answer: listen_port"},
      {"signed number", peer + "rx_bytes=+5\n" + end,
       "malformed WireGuard control answer: rx_bytes"},
      {"errno not a number", "errno=x\n\n", "malformed WireGuard control answer: errno"},
      {"line after errno", "errno=0\nlisten_port=1\n\n",
       "malformed WireGuard control answer: line after the errno line"},
      {"errno twice", "errno=0\nerrno=0\n\n",
       "malformed WireGuard control answer: line after the errno line"},
      {"no blank line", "errno=0\n",
       "malformed WireGuard control answer: no blank line after the errno line"},
      {"data after the end", "errno=0\n\nlisten_port=1\n",
       "malformed WireGuard control answer: data after the blank line"},
  };
  for (const auto& c : cases) {
    Result<AdapterConfiguration> got = ParseUAPIGet(c.answer);
    EXPECT_FALSE(got) << c.name;
    // Skips reading error() when the parse wrongly succeeded; the EXPECT_FALSE above has already
    // reported it.
    if (got) continue;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
}

// The last handshake the Windows units can hold is read exactly.
TEST(UAPIGet, ReadsTheLastRepresentableHandshake) {
  // The exact boundary from the table above: 955161599 ns truncates to 9551615 units, which lands
  // on the largest uint64.
  const std::string answer = "public_key=" + hexOf(0x22) +
                             "\nlast_handshake_time_sec=1833029933770\n"
                             "last_handshake_time_nsec=955161599\nerrno=0\n\n";
  Result<AdapterConfiguration> got = ParseUAPIGet(answer);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->peers.size(), 1u);
  EXPECT_EQ(got->peers[0].lastHandshake, std::numeric_limits<std::uint64_t>::max());
}

TEST(UAPIGet, ErrorsNeverCarryKeys) {
  // A real key's first 62 hex digits with "zz" in place of the last two, so parsing fails on a
  // value that is nearly all secret.
  const std::string secret = hexOf(0x11).substr(0, 62) + "zz";
  Result<AdapterConfiguration> got = ParseUAPIGet("private_key=" + secret + "\nerrno=0\n\n");
  ASSERT_FALSE(got);
  // Searching for its first 16 characters shows the error text does not echo the rejected value.
  EXPECT_EQ(got.error().Text().find(secret.substr(0, 16)), std::string::npos);
}

TEST(UAPISetAnswer, ReadsTheErrno) {
  EXPECT_TRUE(CheckUAPISetAnswer("errno=0\n\n"));
  // A non-zero errno fails with its number in the text, unlike the malformed-answer errors below.
  Result<void> failed = CheckUAPISetAnswer("errno=22\n\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "WireGuard control request failed with errno 22");
  EXPECT_FALSE(CheckUAPISetAnswer("garbage\n\n"));
}

// Every malformed shape gives the same text: a line after the errno, a second answer, an empty
// value, no terminator, a non-number, a leading zero.
TEST(UAPISetAnswer, RefusesAnythingButOneErrnoLine) {
  const struct {
    const char* answer;
    const char* error;
  } cases[] = {
      {"errno=0\nlisten_port=1\n\n", "malformed WireGuard control answer: set answer"},
      {"errno=0\n\nerrno=0\n\n", "malformed WireGuard control answer: set answer"},
      {"errno=\n\n", "malformed WireGuard control answer: set answer"},
      {"errno=22", "malformed WireGuard control answer: set answer"},
      {"errno=twenty\n\n", "malformed WireGuard control answer: set answer"},
      {"errno=022\n\n", "malformed WireGuard control answer: set answer"},
  };
  for (const auto& c : cases) {
    Result<void> got = CheckUAPISetAnswer(c.answer);
    EXPECT_FALSE(got) << c.answer;
    // Same guard as in the get tests: error() is read only after a failure.
    if (got) continue;
    EXPECT_EQ(got.error().Text(), c.error) << c.answer;
  }
}

}  // namespace
}  // namespace tvn::lab
