/*
 * Tests the peer field parsers and Peer itself: keys, allowed-IP lists, endpoints, the prefix
 * relations, validation, equality, copies, moves and TrimSpace. Most tests are tables of inputs
 * with the exact error text expected, so a change to the wording of any error fails here. Two
 * tests are randomized with fixed seeds. One compares ParseKey with a strict decode and re-encode.
 * The other drives FieldTextGenerator to show that each accepted endpoint or prefix list parses
 * again to itself and passes Peer::Validate. KeyText, P and ValidPeer build the valid inputs that
 * each case starts from.
 */
#include "core/peer/peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/text.h"
#include "core/peer/trim.h"

namespace tvn::peer {
namespace {

// The canonical text of 32 bytes counting up from `seed`.
std::string KeyText(std::uint8_t seed) {
  // Counting bytes, wrapping past 255, are never all zero for any seed, so each result is an
  // acceptable key.
  std::vector<std::uint8_t> raw(32);
  for (std::size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<std::uint8_t>(seed + i);
  return Base64Encode(raw);
}

// A text that fails to parse records a test failure and gives a default IPPrefix, so the remaining
// cases still run.
IPPrefix P(std::string_view text) {
  Result<IPPrefix> prefix = IPPrefix::Parse(text);
  EXPECT_TRUE(prefix.has_value()) << text;
  return prefix.value_or(IPPrefix());
}

std::string Texts(const std::vector<IPPrefix>& prefixes) {
  return joinPrefixes(prefixes);
}

// Every field is set, each in canonical form, so Validate accepts the peer and each refusing case
// below can change a single field.
Peer ValidPeer() {
  Peer peer;
  peer.PublicKey = KeyText(1);
  peer.PresharedKey = KeyText(100);
  peer.AllowedIPs = {P("10.0.0.2/32"), P("fd00::2/128")};
  peer.Endpoint = "[2001:db8::1]:51820";
  peer.PersistentKeepalive = 25;
  return peer;
}

TEST(ParseKeyTest, Accepts) {
  // Seeds spread over the byte range, so the texts use different parts of the alphabet.
  for (const std::uint8_t seed : {1, 0x80, 0xF0}) {
    const std::string key = KeyText(seed);
    Result<std::string> parsed = ParseKey(key);
    ASSERT_TRUE(parsed.has_value()) << key << ": " << parsed.error().Text();
    EXPECT_EQ(*parsed, key);
  }
  // One non-zero byte is enough.
  std::vector<std::uint8_t> raw(32, 0);
  // The only set byte is the last one, so a zero check that looked at fewer than all 32 bytes
  // would wrongly refuse this key.
  raw[31] = 1;
  EXPECT_TRUE(ParseKey(Base64Encode(raw)).has_value());
}

TEST(ParseKeyTest, Refuses) {
  const std::string good = KeyText(1);
  struct Case {
    std::string in;
    std::string want;
  };
  // The length check comes first, so the empty text and the 43- and 45-character texts all get the
  // same error without any decoding. 43 'A's plus the pad decode cleanly and reach only the zero
  // check.
  const Case cases[] = {
      {"", "must be exactly 44 bytes of canonical base64"},
      {good.substr(0, 43), "must be exactly 44 bytes of canonical base64"},
      {good + "=", "must be exactly 44 bytes of canonical base64"},
      {std::string(43, 'A') + "=", "must not be the all-zero key"},
      // 43 significant characters carry two spare bits; 'B' sets one.
      {std::string(42, 'A') + "B=",
       "must be canonical base64: illegal base64 data at input byte 43"},
      {"AAAAA!" + good.substr(6), "must be canonical base64: illegal base64 data at input byte 5"},
      {" " + good.substr(1), "must be canonical base64: illegal base64 data at input byte 0"},
      {good.substr(0, 20) + "\n" + good.substr(21),
       "must be canonical base64: illegal base64 data at input byte 20"},
      {std::string(41, 'B') + "A==", "must decode to exactly 32 bytes, got 31"},
      {std::string(44, 'B'), "must decode to exactly 32 bytes, got 33"},
      {good.substr(0, 40) + "====",
       "must be canonical base64: illegal base64 data at input byte 40"},
  };
  for (const Case& c : cases) {
    Result<std::string> parsed = ParseKey(c.in);
    ASSERT_FALSE(parsed.has_value()) << c.in;
    EXPECT_EQ(parsed.error().Text(), c.want) << c.in;
    // checkKey must refuse the same texts, since ParseKey only copies what checkKey accepts.
    EXPECT_FALSE(checkKey(c.in).has_value()) << c.in;
  }
}

// Keys accepted exactly when they decode strictly to 32 bytes that are not
// all zero and encode back to the same text: checked on random texts close to
// keys, so that every shortcut in the checks meets its edge cases.
TEST(ParseKeyTest, AgreesWithDecoding) {
  // Besides the base64 alphabet, '=' can land mid-text, '-' and '_' test a second base64 alphabet,
  // and a space tests blanks.
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=-_ ";
  // A fixed seed makes any failing text repeat on every run.
  std::mt19937 rng(3);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = KeyText(static_cast<std::uint8_t>(rng()));
    if (round % 3 == 0) text.assign(43, 'A');  // near the all-zero key
    if (round % 3 != 0 || round % 2 == 0) text.push_back('=');
    // Change up to three characters, possibly the padding.
    for (int changes = static_cast<int>(rng() % 4); changes > 0; --changes)
      text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    Result<std::vector<std::uint8_t>> raw = Base64Decode(text);
    // The reference verdict the shortcut in IsCanonicalKeyText must match: 44 characters, a strict
    // decode to 32 bytes, the same text on re-encoding, and at least one non-zero byte.
    const bool want = text.size() == 44 && raw && raw->size() == 32 && Base64Encode(*raw) == text &&
                      std::any_of(raw->begin(), raw->end(), [](std::uint8_t b) { return b != 0; });
    EXPECT_EQ(ParseKey(text).has_value(), want) << text;
    accepted += want ? 1 : 0;
  }
  // Both outcomes were met often.
  EXPECT_GT(accepted, 2000);
  EXPECT_LT(accepted, 18000);
}

// Each case compares the joined output, so parsing, sorting and rendering are checked together.
TEST(ParseAllowedIPsTest, Accepts) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The third case trims tabs, U+00A0 and U+3000, so the trimming is Unicode-aware and not
  // ASCII-only. The fourth sorts by address with equal lengths.
  const Case cases[] = {
      {"fd00::/64, 10.0.0.2/32", "10.0.0.2/32, fd00::/64"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {" \t10.0.0.0/8 ,\u00a0fd00::/8\u3000", "10.0.0.0/8, fd00::/8"},
      {"10.0.1.0/24,10.0.0.0/24", "10.0.0.0/24, 10.0.1.0/24"},
      // A default route is a prefix like any other here.
      {"::/0, 0.0.0.0/0", "0.0.0.0/0, ::/0"},
      // An IPv4-mapped prefix stays IPv6 and does not meet its IPv4 twin.
      {"::ffff:10.0.0.0/104, 10.0.0.0/8", "10.0.0.0/8, ::ffff:10.0.0.0/104"},
      {"FD00:0:0:0:0:0:0:1/128, 255.255.255.255/32", "255.255.255.255/32, fd00::1/128"},
      {"10.0.0.0/32,10.0.0.1/32,9.255.255.255/32", "9.255.255.255/32, 10.0.0.0/32, 10.0.0.1/32"},
  };
  for (const Case& c : cases) {
    Result<std::vector<IPPrefix>> parsed = ParseAllowedIPs(c.in);
    ASSERT_TRUE(parsed.has_value()) << c.in << ": " << parsed.error().Text();
    EXPECT_EQ(Texts(*parsed), c.want) << c.in;
  }
}

// Parse errors wrap the prefix parser's own message with the entry's index.
TEST(ParseAllowedIPsTest, Refuses) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Overlap errors name the entries in sorted order, whatever the input order, as the second
  // overlap case shows.
  const Case cases[] = {
      {"", R"(entry 0 is invalid: netip.ParsePrefix(""): no '/')"},
      {"10.0.0.0/8,", R"(entry 1 is invalid: netip.ParsePrefix(""): no '/')"},
      {"10.0.0.0/8,,", R"(entry 1 is invalid: netip.ParsePrefix(""): no '/')"},
      {"10.0.0.0/08",
       R"(entry 0 is invalid: netip.ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"},
      {"10.0.0.0/8;fd00::/8",
       R"(entry 0 is invalid: netip.ParsePrefix("10.0.0.0/8;fd00::/8"): ParseAddr("10.0.0.0/8;fd00::"): unexpected character (at "/8;fd00::"))"},
      {"fe80::1%eth0/64",
       R"(entry 0 is invalid: netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)"},
      {"10.0.0.1/8", "entry 0 must be the canonical network prefix 10.0.0.0/8"},
      {"fd00::/8, fd00::1/64", "entry 1 must be the canonical network prefix fd00::/64"},
      {"10.0.0.0/8,10.2.0.0/16", "entries 10.0.0.0/8 and 10.2.0.0/16 overlap"},
      {"10.2.0.0/16,10.0.0.0/8", "entries 10.0.0.0/8 and 10.2.0.0/16 overlap"},
      {"10.0.0.0/8, 10.0.0.0/8", "entries 10.0.0.0/8 and 10.0.0.0/8 overlap"},
      {"fd00::/16, 10.0.0.0/8, fd00:1::/32", "entries fd00::/16 and fd00:1::/32 overlap"},
      // Entries are checked in order before any overlap.
      {"10.0.0.0/8, 10.0.0.0/8, x", R"(entry 2 is invalid: netip.ParsePrefix("x"): no '/')"},
  };
  for (const Case& c : cases) {
    Result<std::vector<IPPrefix>> parsed = ParseAllowedIPs(c.in);
    ASSERT_FALSE(parsed.has_value()) << c.in;
    EXPECT_EQ(parsed.error().Text(), c.want) << c.in;
  }
}

TEST(ParseAllowedIPsTest, CountLimit) {
  std::vector<IPPrefix> prefixes;
  // 8192 distinct /24s: i >> 8 gives second octets 0 to 31 and i & 0xFF the third octet, so no two
  // overlap.
  for (std::uint32_t i = 0; i < kMaxAllowedIPs; ++i)
    prefixes.push_back(P(Format("10.%d.%d.0/24", i >> 8, i & 0xFF)));
  const std::string at_limit = joinPrefixes(prefixes);
  Result<std::vector<IPPrefix>> parsed = ParseAllowedIPs(at_limit);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->size(), kMaxAllowedIPs);

  // One prefix past the limit is refused by count alone.
  EXPECT_EQ(ParseAllowedIPs(at_limit + ", 11.0.0.0/8").error().Text(),
            "contains more than 8192 prefixes");
  // Counted on the raw pieces, before any of them is read.
  EXPECT_EQ(ParseAllowedIPs(std::string(kMaxAllowedIPs, ',')).error().Text(),
            "contains more than 8192 prefixes");
  // 8191 commas make exactly 8192 empty pieces, which is not over the limit, so parsing goes on
  // and fails at entry 0.
  EXPECT_EQ(ParseAllowedIPs(std::string(kMaxAllowedIPs - 1, ',')).error().Text(),
            R"(entry 0 is invalid: netip.ParsePrefix(""): no '/')");
}

// No two of these prefixes overlap, so every shuffle must be accepted and come back in exactly
// this order.
TEST(ParseAllowedIPsTest, SortsAnyPermutation) {
  const std::vector<std::string> sorted = {"0.0.0.0/8",       "10.0.0.0/16", "10.1.0.0/16",
                                           "10.2.0.0/24",     "10.2.1.0/24", "192.168.0.0/16",
                                           "255.0.0.0/8",     "::/1",        "fd00::/64",
                                           "fd00:0:0:1::/64", "ff00::/8"};
  std::vector<std::string> shuffled = sorted;
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::string text;
    for (const std::string& s : shuffled)
      text += (text.empty() ? "" : ",") + s;
    Result<std::vector<IPPrefix>> parsed = ParseAllowedIPs(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().Text();
    ASSERT_EQ(parsed->size(), sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i)
      EXPECT_EQ((*parsed)[i].String(), sorted[i]) << text;
  }
}

// Rendering checks: mixed case is lowered, host bits are kept, and a default prefix is written as
// "invalid Prefix".
TEST(JoinPrefixesTest, Texts) {
  EXPECT_EQ(joinPrefixes({}), "");
  const std::vector<IPPrefix> prefixes = {P("10.0.0.0/8"), P("2001:DB8:0:0:1::/80"),
                                          P("::ffff:1.2.3.4/128"), P("10.1.2.3/8"), IPPrefix()};
  // Host bits are written as held, so that re-parsing can tell them.
  EXPECT_EQ(joinPrefixes(prefixes),
            "10.0.0.0/8, 2001:db8:0:0:1::/80, ::ffff:1.2.3.4/128, 10.1.2.3/8, invalid Prefix");
  // appendPrefix adds to the existing text without clearing it.
  std::string out = "x";
  appendPrefix(out, P("fd00::/100"));
  EXPECT_EQ(out, "xfd00::/100");
}

// Each case shows one canonical rule: the name is lowered, a trailing dot is dropped, leading
// zeros in the port are dropped, IPv6 is compressed and bracketed, and an IPv4 address loses its
// brackets.
TEST(ParseEndpointTest, Accepts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Example.COM.:051820", "example.com:51820"},
      {"[2001:DB8::1]:51820", "[2001:db8::1]:51820"},
      {"[2001:db8:0:0:0:0:0:1]:1", "[2001:db8::1]:1"},
      {"1.2.3.4:00080", "1.2.3.4:80"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"[::ffff:1.2.3.4]:5", "[::ffff:1.2.3.4]:5"},
      {"127.0.0.1:1", "127.0.0.1:1"},
      {"[fe80::1]:1", "[fe80::1]:1"},
      {"10.0.0.1:51820", "10.0.0.1:51820"},
      {"255.255.255.255:1", "255.255.255.255:1"},
      {"a:1", "a:1"},
      {"a.:1", "a:1"},
      {"1.2.3.4.:1", "1.2.3.4:1"},
      {"[1.2.3.4.]:1", "1.2.3.4:1"},
      {"[1.2.3.4]:1", "1.2.3.4:1"},
      {"01.2.3.4.:1", "01.2.3.4:1"},  // not an address: a leading zero
      {"x-1.b2.c:9", "x-1.b2.c:9"},
      {"1.2.3:9", "1.2.3:9"},  // not an address: a name of digits
      {"256.1.1.1:9", "256.1.1.1:9"},
      {std::string(63, 'a') + ".com:1", std::string(63, 'a') + ".com:1"},
  };
  for (const Case& c : cases) {
    Result<std::string> parsed = ParseEndpoint(c.in);
    ASSERT_TRUE(parsed.has_value()) << c.in << ": " << parsed.error().Text();
    EXPECT_EQ(*parsed, c.want) << c.in;
    // The canonical form is a fixed point.
    Result<std::string> again = ParseEndpoint(*parsed);
    ASSERT_TRUE(again.has_value()) << *parsed;
    EXPECT_EQ(*again, *parsed);
  }
}

TEST(ParseEndpointTest, Refuses) {
  // The shared prefix of errors from splitting host and port.
  const std::string split = "must be host:port (IPv6 addresses require brackets): ";
  const std::string port = "port must be an integer from 1 to 65535";
  struct Case {
    std::string in;
    std::string want;
  };
  // An empty host is reported before the port is read, and every bad port text gets the same
  // error. An address with a trailing dot still meets the address rules.
  const Case cases[] = {
      {"2001:db8::1:51820", split + "address 2001:db8::1:51820: too many colons in address"},
      {"example.com", split + "address example.com: missing port in address"},
      {"", split + "missing port in address"},
      {"[::1:80", split + "address [::1:80: missing ']' in address"},
      {":51820", "host is empty"},
      {"[]:1", "host is empty"},
      {"1.2.3.4:0", port},
      {"1.2.3.4:00000", port},
      {"1.2.3.4:65536", port},
      {"1.2.3.4:", port},
      {"1.2.3.4:+1", port},
      {"1.2.3.4:-1", port},
      {"1.2.3.4: 1", port},
      {"1.2.3.4:0x10", port},
      {"1.2.3.4:99999999999999999999999", port},
      {"[fe80::1%eth0]:51820", "scoped IP addresses are not supported"},
      {"0.0.0.0:1", "unspecified IP addresses are not valid endpoints"},
      {"[::]:1", "unspecified IP addresses are not valid endpoints"},
      // An IPv4-mapped address is judged by its IPv4 address.
      {"[::ffff:0.0.0.0]:1", "unspecified IP addresses are not valid endpoints"},
      {"[::ffff:0:0]:1", "unspecified IP addresses are not valid endpoints"},
      {"239.1.1.1:1", "multicast IP addresses are not valid endpoints"},
      {"224.0.0.1:1", "multicast IP addresses are not valid endpoints"},
      {"[ff02::1]:1", "multicast IP addresses are not valid endpoints"},
      {"[::ffff:239.1.1.1]:1", "multicast IP addresses are not valid endpoints"},
      // An address with a trailing dot is still an address.
      {"224.0.4.1.:1", "multicast IP addresses are not valid endpoints"},
      {"[224.2.3.4.]:1", "multicast IP addresses are not valid endpoints"},
      {"0.0.0.0.:51820", "unspecified IP addresses are not valid endpoints"},
      {"[0.0.0.0.]:1", "unspecified IP addresses are not valid endpoints"},
      {".:1", "hostname length is invalid"},
      {std::string(254, 'a') + ":1", "hostname length is invalid"},
      {"a..b:1", R"(invalid hostname label "")"},
      {"a..:1", R"(invalid hostname label "")"},
      {".a:1", R"(invalid hostname label "")"},
      {std::string(64, 'a') + ".com:1", "invalid hostname label \"" + std::string(64, 'a') + "\""},
      {"-a.com:1", R"(invalid hostname label "-a")"},
      {"ok.A-:1", R"(invalid hostname label "a-")"},
      {"a_b.com:1", R"(invalid hostname label "a_b")"},
      {"1.2.3.4%eth0:1", R"(invalid hostname label "4%eth0")"},
      {"host name:1", R"(invalid hostname label "host name")"},
      // Names are lower-cased as text before the label check.
      {"B\u00dcCHER.de:1", "invalid hostname label \"b\u00fccher\""},
      {"\xff.de:1", "invalid hostname label \"\uFFFD\""},
  };
  for (const Case& c : cases) {
    Result<std::string> parsed = ParseEndpoint(c.in);
    ASSERT_FALSE(parsed.has_value()) << c.in << " gave " << *parsed;
    EXPECT_EQ(parsed.error().Text(), c.want) << c.in;
  }
}

// A peer's endpoint is valid exactly when it is its own canonical form.
TEST(ParseEndpointTest, PeerAcceptsOnlyTheCanonicalForm) {
  // Canonical texts mixed with near misses that differ by case, a dot, a leading zero, brackets, a
  // zone, a bad port or a stray colon. This tests the IsCanonicalEndpoint shortcut in Validate
  // against the full parse.
  const std::string texts[] = {
      "example.com:51820",
      "Example.com:51820",
      "example.com.:51820",
      "example.com:051820",
      "1.2.3.4:1",
      "1.2.3.4:01",
      "[1.2.3.4]:1",
      "[2001:db8::1]:1",
      "[2001:DB8::1]:1",
      "[2001:db8:0::1]:1",
      "[::ffff:1.2.3.4]:1",
      "[::ffff:102:304]:1",
      "[::1]:65535",
      "[::1]:65536",
      "[fe80::1%1]:1",
      "0.0.0.0:1",
      "[::]:1",
      "[::ffff:0.0.0.0]:1",
      "224.0.0.1.:1",
      "1.2.3.4.:1",
      "224.0.0.1:1",
      "[::ffff:224.0.0.1]:1",
      "a:0",
      "a-b.c:1",
      "a-.c:1",
      "a..c:1",
      ":1",
      "a:",
      "a",
      "[a]:1",
      "[a:b]:1",
      "a]:1",
      "[a:1",
      "1.2.3:4",
      "a%b:1",
      "x:1:2",
      "[::1]]:1",
  };
  for (const std::string& text : texts) {
    Peer peer;
    peer.PublicKey = KeyText(1);
    peer.AllowedIPs = {P("10.0.0.0/8")};
    peer.Endpoint = text;
    Result<std::string> canonical = ParseEndpoint(text);
    // With no preshared key and one valid route, the endpoint alone decides the verdict.
    EXPECT_EQ(peer.Validate().has_value(), canonical && *canonical == text) << text;
  }
}

// The labels have 63 + 63 + 63 + 61 characters, and three dots bring the name to 253.
TEST(ParseEndpointTest, Lengths) {
  // 253 bytes is the longest name.
  const std::string name253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd');
  ASSERT_EQ(name253.size(), 253u);
  EXPECT_EQ(ParseEndpoint(name253 + ".:1").value_or(""), name253 + ":1");
  // A 254-character name is refused even though the whole text is within 260 bytes.
  EXPECT_EQ(ParseEndpoint(name253 + "d:1").error().Text(), "hostname length is invalid");

  // 260 bytes pass the length check, 261 do not.
  const std::string text260 = name253 + ":000001";
  ASSERT_EQ(text260.size(), 260u);
  EXPECT_EQ(ParseEndpoint(text260).value_or(""), name253 + ":1");
  // At 261 bytes the text is refused before it is split, even though its content would parse.
  EXPECT_EQ(ParseEndpoint(name253 + ":0000001").error().Text(), "endpoint exceeds 260 bytes");
}

// Texts for the round-trip property below: addresses, names, brackets and
// ports, leaning towards the edges of every rule (unspecified, multicast and
// IPv4-mapped addresses, trailing dots, zones, leading zeros, empty labels,
// ports 0 and 65536, prefix lengths past the family's).
class FieldTextGenerator {
 public:
  // The seed fixes the whole sequence of texts.
  explicit FieldTextGenerator(std::uint64_t seed) : rng_(seed) {}

  std::string Endpoint() {
    // One text in twelve has no port and one has two; the other ten are host:port.
    switch (Below(12)) {
      case 0:
        return Host();  // no port
      case 1:
        return Host() + ":" + Port() + ":" + Port();
      default:
        return Host() + ":" + Port();
    }
  }

  // One to four prefixes separated by commas, with blanks around some.
  std::string AllowedIPs() {
    std::string text;
    const std::size_t count = 1 + Below(4);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) text += Below(8) == 0 ? ",," : ",";
      // Leading blanks include U+00A0, and trailing ones U+3000, so the Unicode trim is exercised.
      text += Pick({"", "", "", " ", "\t", "\u00a0"});
      text += Prefix();
      text += Pick({"", "", "", " ", "\u3000"});
    }
    return text;
  }

 private:
  // n must be at least 1, since the range is 0 to n - 1.
  std::size_t Below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  std::string Pick(std::initializer_list<const char*> choices) {
    return *(choices.begin() + Below(choices.size()));
  }

  // Half the octets come from a short list of common values. A quarter come from edge values:
  // leading zeros, the multicast bounds and the out-of-range 256. A quarter are uniform 0 to 255.
  std::string Octet() {
    switch (Below(4)) {
      case 0:
        return std::to_string(Below(256));
      case 1:
        return Pick({"0", "0", "1", "00", "01", "9", "10", "127", "169", "172", "192", "223", "224",
                     "239", "240", "254", "255", "256"});
      default:
        return Pick({"0", "1", "2", "10", "224", "239", "255"});
    }
  }

  std::string IPv4() {
    switch (Below(10)) {
      case 0:
        return Pick({"0.0.0.0", "255.255.255.255", "224.0.0.1", "239.255.255.255", "127.0.0.1",
                     "169.254.1.1"});
      case 1: {
        // Three or five fields: a name of digits, or nothing at all.
        std::string text = Octet();
        // Below(2) == 0 adds two octets, giving three fields; otherwise it adds four, giving five.
        // Neither is an IPv4 address.
        for (std::size_t i = Below(2) == 0 ? 2 : 4; i > 0; --i)
          text += "." + Octet();
        return text;
      }
      default:
        return Octet() + "." + Octet() + "." + Octet() + "." + Octet();
    }
  }

  // One group in three is 1 to 4 random hex digits in mixed case. The rest come from a list that
  // includes the five-digit "00000".
  std::string Group() {
    if (Below(3) == 0) {
      constexpr std::string_view kHex = "0123456789abcdefABCDEF";
      std::string group;
      for (std::size_t i = 1 + Below(4); i > 0; --i)
        group.push_back(kHex[Below(kHex.size())]);
      return group;
    }
    return Pick({"0", "0", "0", "1", "ffff", "FFFF", "ff02", "ff00", "fe80", "2001", "db8", "fd00",
                 "00000"});
  }

  // Fixed edge addresses, embedded IPv4 after several prefixes, eight full groups, or a compressed
  // form.
  std::string IPv6() {
    switch (Below(8)) {
      case 0:
        return Pick({"::", "::1", "ff02::1", "fe80::1", "::ffff:0.0.0.0", "::ffff:0:0",
                     "::ffff:224.0.0.1", "2001:DB8::1", "0:0:0:0:0:0:0:0"});
      case 1:
        return Pick({"::ffff:", "::FFFF:", "::", "64:ff9b::"}) + IPv4();
      case 2: {
        std::string text;
        for (std::size_t i = 0; i < 8; ++i)
          text += (i > 0 ? ":" : "") + Group();
        return text;
      }
      default: {
        // A "::" between up to three groups on either side.
        std::string text;
        for (std::size_t i = Below(4); i > 0; --i)
          text += Group() + ":";
        // One in six writes a single colon where "::" belongs.
        text += Below(6) == 0 ? ":" : "::";
        for (std::size_t i = Below(4); i > 0; --i)
          text += (i > 1 ? Group() + ":" : Group());
        return text;
      }
    }
  }

  // Labels cover empty ones, bad dashes and underscores, 63 letters (the limit) or 64 (one over),
  // plain numbers, and short random ones.
  std::string Label() {
    switch (Below(10)) {
      case 0:
        return "";
      case 1:
        return Pick({"-a", "a-", "a_b", "x--y", "Ab", "XN--p1ai"});
      case 2:
        return std::string(63 + Below(2), static_cast<char>('a' + Below(26)));
      case 3:
        return std::to_string(Below(300));
      default: {
        constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEZ0123456789-";
        // The first character is a lower-case letter, so only later characters can be upper case
        // or dashes.
        std::string label(1, 'a' + static_cast<char>(Below(26)));
        for (std::size_t i = Below(6); i > 0; --i)
          label.push_back(kChars[Below(kChars.size())]);
        return label;
      }
    }
  }

  std::string Name() {
    std::string name = Label();
    for (std::size_t i = Below(4); i > 0; --i)
      name += "." + Label();
    return name;
  }

  // An optional trailing dot, added one time in three, applies only to bracketed addresses and
  // names.
  std::string Host() {
    const std::string dot = Below(3) == 0 ? "." : "";
    switch (Below(12)) {
      case 0:
      case 1:
        return IPv4();
      case 2:
      case 3:
        return IPv4() + ".";
      case 4:
        return "[" + IPv4() + dot + "]";
      case 5:
      case 6:
        return "[" + IPv6() + dot + "]";
      case 7:
        return "[" + IPv6() + Pick({"%eth0", "%1", "%"}) + "]";
      case 8:
        return IPv6();  // no brackets
      case 9:
        // Empty and broken bracket forms.
        return Pick({"", "[]", "[", "]", "[a]", "a]"});
      default:
        return Name() + dot;
    }
  }

  std::string Port() {
    // Random ports run up to 70000, past 65535.
    if (Below(3) == 0) return std::to_string(1 + Below(70000));
    // The fixed ports cover 0, 65536, an empty port, a sign, hex and leading zeros.
    return Pick({"1", "80", "51820", "051820", "65535", "0", "00000", "65536", "", "+1", "0x10"});
  }

  std::string Prefix() {
    const bool v4 = Below(2) == 0;
    std::string address = v4 ? IPv4() : IPv6();
    // Zones on one IPv6 prefix in ten, which the prefix parser refuses.
    if (!v4 && Below(10) == 0) address += "%eth0";
    std::string bits;
    switch (Below(4)) {
      case 0:
        bits = Pick({"0", "1", "7", "8", "16", "24", "31", "32", "33", "48", "64", "96", "104",
                     "127", "128", "129", "08", "", "-1"});
        break;
      default:
        // The full length is always masked: most such lists are accepted.
        bits = v4 ? "32" : "128";
        break;
    }
    return address + "/" + bits;
  }

  std::mt19937_64 rng_;
};

// Every text ParseEndpoint or ParseAllowedIPs accepts gives a canonical value
// that parses again to itself, and that a peer holding it accepts.
TEST(CanonicalFormTest, AcceptedTextsGiveValuesThatParseAgain) {
  // The fixed seed makes failures repeat.
  FieldTextGenerator generator(20240506);
  int endpoints_accepted = 0;
  int endpoints_refused = 0;
  for (int round = 0; round < 6000; ++round) {
    const std::string text = generator.Endpoint();
    Peer peer;
    peer.PublicKey = KeyText(1);
    peer.AllowedIPs = {P("10.0.0.0/8")};
    peer.Endpoint = text;
    Result<std::string> canonical = ParseEndpoint(text);
    // A peer takes the text exactly when it is its own canonical form (or
    // empty: no endpoint).
    EXPECT_EQ(peer.Validate().has_value(), text.empty() || (canonical && *canonical == text))
        << text;
    if (!canonical) {
      ++endpoints_refused;
      continue;
    }
    ++endpoints_accepted;
    // An accepted text's canonical form must itself parse to the same text.
    Result<std::string> again = ParseEndpoint(*canonical);
    ASSERT_TRUE(again.has_value())
        << text << " gave " << *canonical << ", which fails with " << again.error().Text();
    EXPECT_EQ(*again, *canonical) << text;
    // A peer must accept the canonical form even when the original text was refused.
    peer.Endpoint = *canonical;
    EXPECT_TRUE(peer.Validate().has_value()) << text << " gave " << *canonical;
  }

  int lists_accepted = 0;
  int lists_refused = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string text = generator.AllowedIPs();
    Result<std::vector<IPPrefix>> prefixes = ParseAllowedIPs(text);
    if (!prefixes) {
      ++lists_refused;
      continue;
    }
    ++lists_accepted;
    // The canonical text is the list's own rendering, joined with ", ", which the parser must trim
    // and read back to equal prefixes.
    const std::string canonical = joinPrefixes(*prefixes);
    Result<std::vector<IPPrefix>> again = ParseAllowedIPs(canonical);
    ASSERT_TRUE(again.has_value())
        << text << " gave " << canonical << ", which fails with " << again.error().Text();
    EXPECT_EQ(*again, *prefixes) << text;
    EXPECT_EQ(joinPrefixes(*again), canonical) << text;
    Peer peer;
    peer.PublicKey = KeyText(1);
    peer.AllowedIPs = *prefixes;
    EXPECT_TRUE(peer.Validate().has_value()) << text << " gave " << canonical;
  }

  // Both outcomes were met often enough for the property to mean something.
  EXPECT_GT(endpoints_accepted, 600);
  EXPECT_GT(endpoints_refused, 600);
  EXPECT_GT(lists_accepted, 400);
  EXPECT_GT(lists_refused, 400);
}

// Overlap means sharing an address. Containment counts, and different families never share one,
// even for an IPv4-mapped prefix.
TEST(PrefixRelationsTest, Overlap) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.1.0.0/16", "10.0.0.0/8", true},
      {"10.0.0.0/16", "10.1.0.0/16", false},
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"0.0.0.0/0", "255.255.255.255/32", true},
      {"10.0.0.0/8", "::ffff:10.0.0.0/104", false},
      {"::/0", "10.0.0.0/8", false},
      {"fd00::/8", "fd00::1/128", true},
      {"fd00::/16", "fd01::/16", false},
      {"10.1.2.3/8", "10.200.0.0/16", true},  // a's network address is 10.0.0.0
  };
  for (const Case& c : cases)
    EXPECT_EQ(PrefixesOverlap(P(c.a), P(c.b)), c.want) << c.a << " " << c.b;
  // A default prefix overlaps nothing, not even the whole IPv4 space.
  EXPECT_FALSE(PrefixesOverlap(IPPrefix(), P("0.0.0.0/0")));
}

TEST(PrefixRelationsTest, Allowed) {
  const std::vector<IPPrefix> policy = {P("10.0.0.0/8"), P("fd00::/64")};
  struct Case {
    std::string p;
    bool want;
  };
  const Case cases[] = {
      {"10.2.0.0/16", true},          {"10.0.0.0/8", true},  {"10.255.255.255/32", true},
      {"11.0.0.0/16", false},         {"10.0.0.0/7", false}, {"0.0.0.0/0", false},
      {"fd00::1/128", true},          {"fd00::/64", true},   {"fd00::/63", false},
      {"::ffff:10.0.0.1/128", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PrefixAllowed(P(c.p), policy), c.want) << c.p;
  // An empty policy allows nothing.
  EXPECT_FALSE(PrefixAllowed(P("10.0.0.0/8"), {}));
}

// Each prefix is compared with every other in both directions, so the order must be strict and
// total across both families.
TEST(PrefixRelationsTest, Order) {
  // Each before the next: family, then address, then length.
  const std::vector<std::string> ordered = {
      "0.0.0.0/0",          "10.0.0.0/8", "10.0.0.0/16", "10.0.0.0/32", "10.0.0.1/32",
      "255.255.255.255/32", "::/0",       "::/128",      "::1/128",     "fd00::/8"};
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = 0; j < ordered.size(); ++j)
      EXPECT_EQ(PrefixLess(P(ordered[i]), P(ordered[j])), i < j) << ordered[i] << " " << ordered[j];
  }
}

// The minimal peer has no preshared key, endpoint or keepalive. Keepalive 0 and 65535 are both
// accepted.
TEST(PeerTest, ValidateAccepts) {
  EXPECT_TRUE(ValidPeer().Validate().has_value());
  Peer minimal;
  minimal.PublicKey = KeyText(2);
  minimal.AllowedIPs = {P("0.0.0.0/0")};
  EXPECT_TRUE(minimal.Validate().has_value());
  for (const std::uint16_t keepalive : {0, 1, 65535}) {
    Peer peer = ValidPeer();
    peer.PersistentKeepalive = keepalive;
    EXPECT_TRUE(peer.Validate().has_value()) << keepalive;
  }
}

// Each case changes one field of a valid peer. The first error found decides the text, so the
// public key is checked before the preshared key.
TEST(PeerTest, ValidateRefuses) {
  struct Case {
    std::string name;
    void (*change)(Peer&);
    std::string want;
  };
  const Case cases[] = {
      {"no public key", [](Peer& p) { p.PublicKey.clear(); },
       "public key: must be exactly 44 bytes of canonical base64"},
      {"public key first",
       [](Peer& p) {
         p.PublicKey = std::string(43, 'A') + "=";
         p.PresharedKey = "x";
       },
       "public key: must not be the all-zero key"},
      {"preshared key", [](Peer& p) { p.PresharedKey = std::string(43, 'A') + "="; },
       "preshared key: must not be the all-zero key"},
      {"no routes", [](Peer& p) { p.AllowedIPs.clear(); },
       "allowed IPs must contain at least one prefix"},
      {"order",
       [](Peer& p) {
         p.AllowedIPs = {P("fd00::/64"), P("10.0.0.2/32")};
       },
       "allowed IPs are not canonically ordered"},
      {"length order",
       [](Peer& p) {
         p.AllowedIPs = {P("10.0.0.0/24"), P("9.0.0.0/8")};
       },
       "allowed IPs are not canonically ordered"},
      {"host bits", [](Peer& p) { p.AllowedIPs = {P("10.0.0.1/8")}; },
       "allowed IPs: entry 0 must be the canonical network prefix 10.0.0.0/8"},
      {"overlap",
       [](Peer& p) {
         p.AllowedIPs = {P("10.0.0.0/8"), P("10.1.0.0/16")};
       },
       "allowed IPs: entries 10.0.0.0/8 and 10.1.0.0/16 overlap"},
      {"twice",
       [](Peer& p) {
         p.AllowedIPs = {P("10.0.0.0/8"), P("10.0.0.0/8")};
       },
       "allowed IPs: entries 10.0.0.0/8 and 10.0.0.0/8 overlap"},
      {"zero prefix",
       [](Peer& p) {
         // The default prefix renders as "invalid Prefix", which the re-parse refuses, and that
         // refusal becomes the error text.
         p.AllowedIPs = {P("10.0.0.0/8"), IPPrefix()};
       },
       R"(allowed IPs: entry 1 is invalid: netip.ParsePrefix("invalid Prefix"): no '/')"},
      {"endpoint", [](Peer& p) { p.Endpoint = ":1"; }, "endpoint: host is empty"},
      {"endpoint form", [](Peer& p) { p.Endpoint = "Example.COM.:051820"; },
       "endpoint is not canonical"},
      {"endpoint ipv6", [](Peer& p) { p.Endpoint = "[2001:DB8::1]:51820"; },
       "endpoint is not canonical"},
  };
  for (const Case& c : cases) {
    Peer peer = ValidPeer();
    c.change(peer);
    Result<void> valid = peer.Validate();
    ASSERT_FALSE(valid.has_value()) << c.name;
    EXPECT_EQ(valid.error().Text(), c.want) << c.name;
  }
}

TEST(PeerTest, ValidateRouteLimit) {
  Peer peer = ValidPeer();
  peer.AllowedIPs.clear();
  // 8193 non-overlapping /24s, one over the limit. The count error comes from re-parsing the
  // joined text.
  for (std::uint32_t i = 0; i <= kMaxAllowedIPs; ++i)
    peer.AllowedIPs.push_back(P(Format("10.%d.%d.0/24", i >> 8, i & 0xFF)));
  EXPECT_EQ(peer.Validate().error().Text(), "allowed IPs: contains more than 8192 prefixes");
  peer.AllowedIPs.pop_back();
  EXPECT_TRUE(peer.Validate().has_value());
}

// Every field takes part in equality, so changing any one of them breaks it.
TEST(PeerTest, EqualityAndCopies) {
  const Peer base = ValidPeer();
  EXPECT_EQ(base, ValidPeer());
  struct Case {
    std::string name;
    void (*change)(Peer&);
  };
  const Case cases[] = {
      {"public key", [](Peer& p) { p.PublicKey = KeyText(9); }},
      {"preshared key", [](Peer& p) { p.PresharedKey = KeyText(101); }},
      {"no preshared key", [](Peer& p) { p.PresharedKey.clear(); }},
      {"routes", [](Peer& p) { p.AllowedIPs.pop_back(); }},
      {"endpoint", [](Peer& p) { p.Endpoint.clear(); }},
      {"keepalive", [](Peer& p) { p.PersistentKeepalive = 26; }},
      {"keepalive 0 is not absence", [](Peer& p) { p.PersistentKeepalive = 0; }},
  };
  for (const Case& c : cases) {
    Peer changed = ValidPeer();
    c.change(changed);
    EXPECT_FALSE(changed == base) << c.name;
  }
  Peer zero = ValidPeer();
  zero.PersistentKeepalive = 0;
  Peer absent = ValidPeer();
  absent.PersistentKeepalive.reset();
  // An optional keepalive of 0 differs from no keepalive.
  EXPECT_FALSE(zero == absent);

  // The clone's routes and keepalive change without touching the original.
  Peer clone = base.Clone();
  EXPECT_EQ(clone, base);
  clone.AllowedIPs[0] = P("10.9.9.9/32");
  clone.PersistentKeepalive = 1;
  EXPECT_EQ(base.AllowedIPs[0], P("10.0.0.2/32"));
  EXPECT_EQ(base.PersistentKeepalive, 25);

  // Moving must wipe the source's preshared key; a short key would otherwise stay behind in its
  // buffer.
  Peer moved_from = ValidPeer();
  Peer moved(std::move(moved_from));
  EXPECT_EQ(moved, base);
  EXPECT_TRUE(moved_from.PresharedKey.empty());  // NOLINT(bugprone-use-after-move)

  Peer assigned;
  assigned = base;
  EXPECT_EQ(assigned, base);
  // Self-assignment must leave the peer unchanged; the operator returns early for it.
  assigned = assigned;  // self-assignment keeps the peer
  EXPECT_EQ(assigned, base);
  Peer source = ValidPeer();
  Peer target;
  // The target's old key is wiped before the source's is moved in, and the source's is wiped
  // after.
  target.PresharedKey = "short";
  target = std::move(source);
  EXPECT_EQ(target, base);
  EXPECT_TRUE(source.PresharedKey.empty());  // NOLINT(bugprone-use-after-move)
}

// Trimming removes Unicode white space, including U+0085 and U+3000. It keeps the zero width
// space, invalid bytes, a lone lead byte and a lone continuation byte.
TEST(TrimSpaceTest, Trims) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\n\v\fa\r", "a"},
      {"\u00a0a\u3000", "a"},
      {"\u2000\u200a\u2028\u2029\u202f\u205f\u1680\u0085a\u0085", "a"},
      {"\u200ba\u200b", "\u200ba\u200b"},  // zero width space is not white space
      {"\xff a \xff", "\xff a \xff"},
      {" \xc2", "\xc2"},
      {"\xa0"
       "a",
       "\xa0"
       "a"},  // a lone continuation byte is not U+00A0
      {"   ", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace tvn::peer
