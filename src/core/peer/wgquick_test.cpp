/*
 * Tests parsing and rendering of the stanza in both directions: the canonical forms the parser
 * produces, the layouts it tolerates, the exact error for each refusal with its line number, the
 * size limits, unvalidated rendering and the capacity bound. RoundTrips joins the two directions:
 * a valid peer renders to text that parses back to the same peer and renders to the same text
 * again.
 */
#include "core/peer/wgquick.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"

namespace tvn::peer {
namespace {

// Bytes seed, seed+1, and so on give a different key for each seed.
std::string KeyText(std::uint8_t seed) {
  std::vector<std::uint8_t> raw(32);
  for (std::size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<std::uint8_t>(seed + i);
  return Base64Encode(raw);
}

IPPrefix P(std::string_view text) {
  Result<IPPrefix> prefix = IPPrefix::Parse(text);
  EXPECT_TRUE(prefix.has_value()) << text;
  return prefix.value_or(IPPrefix());
}

const std::string kKey = KeyText(1);
const std::string kPsk = KeyText(100);

// On failure the parse error is printed and an empty Peer is returned, so the test goes on and
// fails on its comparisons.
Peer MustParse(std::string_view text) {
  Result<Peer> peer = ParseWGQuick(text);
  EXPECT_TRUE(peer.has_value()) << text << "\n" << (peer ? "" : peer.error().Text());
  return peer.value_or(Peer());
}

TEST(ParseWGQuickTest, FullStanza) {
  // The prefixes are out of order and followed by an inline comment, the host is upper case with a
  // trailing dot, and the port and keepalive have leading zeros; the expectations show each one
  // normalized, and rendering gives the canonical text.
  const Peer peer = MustParse("[Peer]\nPublicKey = " + kKey + "\nPresharedKey = " + kPsk +
                              "\nAllowedIPs = fd00::/64, 10.0.0.2/32 # mesh\n"
                              "Endpoint = Example.COM.:051820\nPersistentKeepalive = 0025\n");
  EXPECT_EQ(peer.PublicKey, kKey);
  EXPECT_EQ(peer.PresharedKey, kPsk);
  ASSERT_EQ(peer.AllowedIPs.size(), 2u);
  EXPECT_EQ(peer.AllowedIPs[0], P("10.0.0.2/32"));
  EXPECT_EQ(peer.AllowedIPs[1], P("fd00::/64"));
  EXPECT_EQ(peer.Endpoint, "example.com:51820");
  EXPECT_EQ(peer.PersistentKeepalive, 25);
  EXPECT_TRUE(peer.Validate().has_value());
  EXPECT_EQ(RenderWGQuick(peer), "[Peer]\nPublicKey = " + kKey + "\nPresharedKey = " + kPsk +
                                     "\nAllowedIPs = 10.0.0.2/32, fd00::/64\n"
                                     "Endpoint = example.com:51820\nPersistentKeepalive = 25\n");
}

TEST(ParseWGQuickTest, LayoutVariants) {
  const Peer want = MustParse("[Peer]\nPublicKey = " + kKey + "\nAllowedIPs = 10.0.0.0/8\n");
  const std::string variants[] = {
      // Carriage returns before the line feeds.
      "[Peer]\r\nPublicKey = " + kKey + "\r\nAllowedIPs = 10.0.0.0/8\r\n",
      // No final line end.
      "[Peer]\nPublicKey = " + kKey + "\nAllowedIPs = 10.0.0.0/8",
      // Comments, blank lines, blanks and tabs, keys in another order.
      "# comment\n\n; other\n  [Peer]  \n\tAllowedIPs=10.0.0.0/8;x\n  # PublicKey = x\n"
      "PublicKey   =   " +
          kKey + "   # trailing\n\n",
      // Unicode white space around lines and values.
      "\u00a0[Peer]\u3000\n\u2003PublicKey =\u00a0" + kKey + "\nAllowedIPs = 10.0.0.0/8\u2028\n",
  };
  for (const std::string& text : variants)
    EXPECT_EQ(MustParse(text), want) << text;
}

TEST(ParseWGQuickTest, Keepalive) {
  const std::string head = "[Peer]\nPublicKey = " + kKey + "\nAllowedIPs = 10.0.0.0/8\n";
  struct Case {
    std::string value;
    int want;  // -1: refused
  };
  const Case cases[] = {{"0", 0},         {"00000", 0},      {"25", 25},
                        {"65535", 65535}, {"065535", 65535}, {"65536", -1},
                        {"-1", -1},       {"+1", -1},        {"1 2", -1},
                        {"0x10", -1},     {"1_0", -1},       {"99999999999999999999999", -1}};
  for (const Case& c : cases) {
    Result<Peer> peer = ParseWGQuick(head + "PersistentKeepalive = " + c.value + "\n");
    if (c.want < 0) {
      ASSERT_FALSE(peer.has_value()) << c.value;
      EXPECT_EQ(peer.error().Text(),
                "line 4: PersistentKeepalive must be an integer from 0 to 65535");
      continue;
    }
    ASSERT_TRUE(peer.has_value()) << c.value << ": " << peer.error().Text();
    ASSERT_TRUE(peer->PersistentKeepalive.has_value()) << c.value;
    EXPECT_EQ(*peer->PersistentKeepalive, c.want);
    // Leading zeros are dropped when rendering, so "065535" renders as 65535.
    EXPECT_NE(RenderWGQuick(*peer).find(Format("\nPersistentKeepalive = %d\n", c.want)),
              std::string::npos);
  }
  // With no keepalive line the field stays unset rather than 0.
  EXPECT_FALSE(MustParse(head).PersistentKeepalive.has_value());
}

TEST(ParseWGQuickTest, Errors) {
  const std::string pk = "PublicKey = " + kKey + "\n";
  const std::string ips = "AllowedIPs = 10.0.0.0/8\n";
  struct Case {
    std::string text;
    std::string want;
  };
  // Errors give the 1-based line where the failure was found, counting blank and comment lines;
  // missing-section and missing-key errors are found after the whole text and carry no line
  // number. The first failure stops the parse, and a field error wraps the field parser's message
  // after the key name.
  const Case cases[] = {
      {"", "missing [Peer] section"},
      {"# nothing\n\n", "missing [Peer] section"},
      {"[Peer]\n", "missing required peer key PublicKey"},
      {"[Peer]\n" + ips, "missing required peer key PublicKey"},
      {"[Peer]\n" + pk, "missing required peer key AllowedIPs"},
      {"[Interface]\n", "line 1: unsupported section [Interface]"},
      {"[peer]\n" + pk + ips, "line 1: unsupported section [peer]"},
      {"[Peer]\n" + pk + ips + "  [ Peer ]\n", "line 4: unsupported section [ Peer ]"},
      {"[Peer]\n[Peer]\n" + pk + ips, "line 2: duplicate [Peer] section"},
      {pk + "[Peer]\n" + ips, "line 1: peer fields must appear under [Peer]"},
      {"junk\n[Peer]\n", "line 1: peer fields must appear under [Peer]"},
      {"[Peer]\njunk\n", "line 2: expected key = value"},
      {"[Peer]\n[\n", "line 2: expected key = value"},
      {"[Peer]\npublickey = " + kKey + "\n", R"(line 2: unsupported peer key "publickey")"},
      {"[Peer]\nListenPort = 1\n", R"(line 2: unsupported peer key "ListenPort")"},
      {"[Peer]\n = 1\n", R"(line 2: unsupported peer key "")"},
      {"[Peer]\n" + pk + ips + pk, "line 4: duplicate PublicKey (first declared on line 2)"},
      {"[Peer]\n" + ips + "\n# c\n" + ips,
       "line 5: duplicate AllowedIPs (first declared on line 2)"},
      {"[Peer]\nEndpoint =\n", "line 2: empty value for Endpoint"},
      {"[Peer]\nEndpoint = # later\n", "line 2: empty value for Endpoint"},
      {"[Peer]\nPresharedKey = ;\n", "line 2: empty value for PresharedKey"},
      {"[Peer]\nPublicKey = " + std::string(43, 'A') + "=\n",
       "line 2: PublicKey: must not be the all-zero key"},
      {"[Peer]\nPresharedKey = abc\n",
       "line 2: PresharedKey: must be exactly 44 bytes of canonical base64"},
      {"[Peer]\nAllowedIPs = 10.0.0.0/8, 10.1.0.0/16\n",
       "line 2: AllowedIPs: entries 10.0.0.0/8 and 10.1.0.0/16 overlap"},
      {"[Peer]\nAllowedIPs = 10.0.0.1/8\n",
       "line 2: AllowedIPs: entry 0 must be the canonical network prefix 10.0.0.0/8"},
      {"[Peer]\nEndpoint = :1\n", "line 2: Endpoint: host is empty"},
      {"[Peer]\nEndpoint = 224.0.4.1.:1\n",
       "line 2: Endpoint: multicast IP addresses are not valid endpoints"},
      {"[Peer]\nEndpoint = 2001:db8::1:51820\n",
       "line 2: Endpoint: must be host:port (IPv6 addresses require brackets): address "
       "2001:db8::1:51820: too many colons in address"},
      // Blank and comment lines count.
      {"# a\n\n; b\r\n[Peer]\r\n\r\nPublicKey = x\r\n",
       "line 6: PublicKey: must be exactly 44 bytes of canonical base64"},
      // The first failure ends the parse.
      {"[Peer]\nEndpoint = :1\n[Interface]\n", "line 2: Endpoint: host is empty"},
  };
  for (const Case& c : cases) {
    Result<Peer> peer = ParseWGQuick(c.text);
    ASSERT_FALSE(peer.has_value()) << c.text;
    EXPECT_EQ(peer.error().Text(), c.want) << c.text;
  }
}

TEST(ParseWGQuickTest, SizeLimits) {
  const std::string stanza = "[Peer]\nPublicKey = " + kKey + "\nAllowedIPs = 10.0.0.0/8\n";
  // Padded with a comment line to exactly the limit, ending in a line feed.
  std::string at_limit = stanza + "#";
  // The comment line, line feed included, fills the text to exactly kMaxStanzaBytes, and the text
  // is accepted.
  at_limit += std::string(kMaxStanzaBytes - at_limit.size() - 1, 'x') + "\n";
  ASSERT_EQ(at_limit.size(), kMaxStanzaBytes);
  EXPECT_TRUE(ParseWGQuick(at_limit).has_value());

  // One byte more fails before any line is read.
  EXPECT_EQ(ParseWGQuick("[Interface]\n" + at_limit.substr(12) + "x").error().Text(),
            "peer data exceeds 16384 bytes");

  // A single line that fills the reader's buffer cannot be read; one byte
  // less can.
  const std::string one_line = "#" + std::string(kMaxStanzaBytes - 1, 'x');
  EXPECT_EQ(ParseWGQuick(one_line).error().Text(),
            "reading peer config: bufio.Scanner: token too long");
  // Dropping the '#' leaves 16383 bytes of 'x'; they are read and then refused as a field outside
  // [Peer], which proves the line was read.
  EXPECT_EQ(ParseWGQuick(one_line.substr(1)).error().Text(),
            "line 1: peer fields must appear under [Peer]");
  // The last line may be long when earlier lines ended.
  std::string long_tail = stanza + "#";
  long_tail += std::string(kMaxStanzaBytes - long_tail.size(), 'x');
  ASSERT_EQ(long_tail.size(), kMaxStanzaBytes);
  // The final line has no line feed and is long, but stays under 16384 bytes because earlier lines
  // come before it.
  EXPECT_TRUE(ParseWGQuick(long_tail).has_value());
}

TEST(RenderWGQuickTest, Texts) {
  Peer peer;
  peer.PublicKey = kKey;
  peer.AllowedIPs = {P("10.0.0.0/8")};
  EXPECT_EQ(RenderWGQuick(peer), "[Peer]\nPublicKey = " + kKey + "\nAllowedIPs = 10.0.0.0/8\n");
  peer.PersistentKeepalive = 0;
  EXPECT_EQ(RenderWGQuick(peer),
            "[Peer]\nPublicKey = " + kKey + "\nAllowedIPs = 10.0.0.0/8\nPersistentKeepalive = 0\n");
  // Not validated: an invalid peer renders as it is.
  Peer invalid;
  invalid.AllowedIPs = {P("fd00::1/64"), P("10.0.0.0/8")};
  invalid.Endpoint = "Host:1";
  // The non-canonical prefix, the caller's order and the empty key line all appear as given.
  EXPECT_EQ(RenderWGQuick(invalid),
            "[Peer]\nPublicKey = \nAllowedIPs = fd00::1/64, 10.0.0.0/8\nEndpoint = Host:1\n");
  std::string appended = "x";
  AppendWGQuick(appended, invalid);
  // Appending keeps the existing "x" in front and adds the same text RenderWGQuick returns.
  EXPECT_EQ(appended, "x" + RenderWGQuick(invalid));
}

TEST(RenderWGQuickTest, CapacityBoundsTheText) {
  Peer peer;
  peer.PublicKey = kKey;
  peer.PresharedKey = kPsk;
  peer.Endpoint = "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe]:65535";
  peer.PersistentKeepalive = 65535;
  for (int i = 0; i < 300; ++i) {
    // 300 prefixes of the longest IPv6 text, 39 characters plus "/128", test the per-prefix
    // allowance, and a default IPPrefix is added on top.
    peer.AllowedIPs.push_back(P(Format("ffff:ffff:ffff:ffff:ffff:ffff:ffff:%x/128", 0xf000 + i)));
  }
  peer.AllowedIPs.push_back(IPPrefix());
  EXPECT_GE(stanzaCapacity(peer), RenderWGQuick(peer).size());
  Peer empty;
  EXPECT_GE(stanzaCapacity(empty), RenderWGQuick(empty).size());
}

TEST(RenderWGQuickTest, RoundTrips) {
  std::vector<Peer> peers;
  {
    Peer p;
    p.PublicKey = KeyText(1);
    p.AllowedIPs = {P("10.0.0.1/32")};
    peers.push_back(p);
  }
  {
    Peer p;
    p.PublicKey = KeyText(2);
    p.PresharedKey = KeyText(200);
    p.AllowedIPs = {P("10.0.0.2/32"), P("fd00::2/128")};
    p.Endpoint = "[2001:db8::1]:51820";
    p.PersistentKeepalive = 0;
    peers.push_back(p);
  }
  {
    Peer p;
    p.PublicKey = KeyText(3);
    // A single peer may carry a default route; the Validate check below must accept it.
    p.AllowedIPs = {P("0.0.0.0/0"), P("::ffff:10.0.0.0/104")};
    p.Endpoint = "vpn.example.com:1";
    p.PersistentKeepalive = 65535;
    peers.push_back(p);
  }
  {
    Peer p;
    p.PublicKey = KeyText(4);
    p.PresharedKey = KeyText(40);
    for (std::uint32_t i = 0; i < 500; ++i)
      p.AllowedIPs.push_back(P(Format("fd00:%x::/32", i)));
    p.Endpoint = "[::ffff:1.2.3.4]:9";
    p.PersistentKeepalive = 25;
    peers.push_back(p);
  }
  for (const Peer& peer : peers) {
    // Only valid peers are used, because the parser refuses non-canonical input such as a prefix
    // with host bits set.
    ASSERT_TRUE(peer.Validate().has_value())
        << peer.PublicKey << ": " << peer.Validate().error().Text();
    const WGQuickStanza text = RenderWGQuick(peer);
    ASSERT_LE(text.size(), kMaxStanzaBytes);
    Result<Peer> parsed = ParseWGQuick(text);
    ASSERT_TRUE(parsed.has_value()) << text << parsed.error().Text();
    EXPECT_TRUE(*parsed == peer) << text;
    // Rendering the parsed peer must give the same bytes, so canonical text survives a round trip
    // unchanged.
    EXPECT_EQ(RenderWGQuick(*parsed), text);
  }
}

}  // namespace
}  // namespace tvn::peer
