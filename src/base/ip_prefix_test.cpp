/*
 * Table-driven checks of IPPrefix: parsing with its exact error texts, building from an address,
 * masking, containment, overlap and the sort order. Fixtures go through MustParse and
 * MustParseAddr, which report a bad fixture as a test failure and go on with the zero value, so
 * one broken row fails visibly without stopping the others. Containment and overlap rows mix IPv4,
 * IPv6 and IPv4-mapped IPv6 to pin down that families never match each other.
 */
#include "base/ip_prefix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tvn {
namespace {

// EXPECT rather than ASSERT: a fixture that fails to parse is reported with its error text, and
// the zero value returned then fails the caller's own checks instead of ending the test.
IPPrefix MustParse(std::string_view text) {
  Result<IPPrefix> prefix = IPPrefix::Parse(text);
  EXPECT_TRUE(prefix.has_value()) << text << ": " << (prefix ? "" : prefix.error().Text());
  return prefix.value_or(IPPrefix());
}

IPAddr MustParseAddr(std::string_view text) {
  Result<IPAddr> addr = IPAddr::Parse(text);
  EXPECT_TRUE(addr.has_value()) << text;
  return addr.value_or(IPAddr());
}

TEST(IPPrefixTest, Parse) {
  struct Case {
    std::string in;
    std::string want;  // the text, or the error
    // -1 marks a row that must fail; `want` then holds the whole error text.
    int bits = -1;
    bool is6 = false;
  };
  // The failure rows separate the two length errors: text that is not plain decimal (leading zero,
  // sign, blank, trailing letter, a digit run too long to hold) is "bad bits after slash", while a
  // well-formed number above the family's limit, such as 1000, is "prefix length out of range".
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", 8},
      {"10.1.2.3/8", "10.1.2.3/8", 8},  // host bits kept
      {"0.0.0.0/0", "0.0.0.0/0", 0},
      {"1.2.3.4/32", "1.2.3.4/32", 32},
      {"::/0", "::/0", 0, true},
      {"2001:DB8::/32", "2001:db8::/32", 32, true},
      {"fe80::1/128", "fe80::1/128", 128, true},
      {"::ffff:10.1.2.3/128", "::ffff:10.1.2.3/128", 128, true},
      {"::ffff:10.1.2.3/96", "::ffff:10.1.2.3/96", 96, true},
      {"10.0.0.0/08", R"(netip.ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"},
      {"::/00", R"(netip.ParsePrefix("::/00"): bad bits after slash: "00")"},
      {"10.0.0.0/+8", R"(netip.ParsePrefix("10.0.0.0/+8"): bad bits after slash: "+8")"},
      {"10.0.0.0/-1", R"(netip.ParsePrefix("10.0.0.0/-1"): bad bits after slash: "-1")"},
      {"10.0.0.0/", R"(netip.ParsePrefix("10.0.0.0/"): bad bits after slash: "")"},
      {"1.2.3.4/ 8", R"(netip.ParsePrefix("1.2.3.4/ 8"): bad bits after slash: " 8")"},
      {"1.2.3.4/8a", R"(netip.ParsePrefix("1.2.3.4/8a"): bad bits after slash: "8a")"},
      {"1.2.3.4/99999999999999999999",
       R"(netip.ParsePrefix("1.2.3.4/99999999999999999999"): bad bits after slash: "99999999999999999999")"},
      {"10.0.0.0/33", R"(netip.ParsePrefix("10.0.0.0/33"): prefix length out of range)"},
      {"::/129", R"(netip.ParsePrefix("::/129"): prefix length out of range)"},
      {"1.2.3.4/1000", R"(netip.ParsePrefix("1.2.3.4/1000"): prefix length out of range)"},
      {"10.0.0.0", R"(netip.ParsePrefix("10.0.0.0"): no '/')"},
      {"", R"(netip.ParsePrefix(""): no '/')"},
      {"fe80::1%eth0/64",
       R"(netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)"},
      {"1.2.3.4%eth0/8",
       R"(netip.ParsePrefix("1.2.3.4%eth0/8"): ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"10.0.0/8", R"(netip.ParsePrefix("10.0.0/8"): ParseAddr("10.0.0"): IPv4 address too short)"},
      {"/8", R"(netip.ParsePrefix("/8"): ParseAddr(""): unable to parse IP)"},
      {"1.2.3.4/8/8",
       R"(netip.ParsePrefix("1.2.3.4/8/8"): ParseAddr("1.2.3.4/8"): unexpected character (at "/8"))"},
  };
  for (const Case& c : cases) {
    Result<IPPrefix> prefix = IPPrefix::Parse(c.in);
    if (c.bits < 0) {
      // The streamed message is evaluated only when the assertion fails, that is when a value
      // exists, so String() is never reached on an error.
      ASSERT_FALSE(prefix.has_value()) << c.in << " parsed as " << prefix->String();
      EXPECT_EQ(prefix.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(prefix.has_value()) << c.in << ": " << prefix.error().Text();
    EXPECT_EQ(prefix->String(), c.want);
    EXPECT_EQ(prefix->Bits(), c.bits) << c.in;
    EXPECT_EQ(prefix->Is6(), c.is6) << c.in;
    EXPECT_EQ(prefix->Is4(), !c.is6) << c.in;
    EXPECT_EQ(prefix->Addr(), MustParseAddr(c.in.substr(0, c.in.find('/')))) << c.in;
  }
}

TEST(IPPrefixTest, FromAddress) {
  EXPECT_EQ(IPPrefix::From(MustParseAddr("10.1.2.3"), 8), MustParse("10.1.2.3/8"));
  // The zone is dropped instead of making the prefix invalid.
  EXPECT_EQ(IPPrefix::From(MustParseAddr("fe80::1%eth0"), 64).String(), "fe80::1/64");
  EXPECT_FALSE(IPPrefix::From(MustParseAddr("10.1.2.3"), 33).IsValid());
  // Lengths outside 0..BitLen() give the zero value; 128 on "::" two lines down is the largest
  // valid one.
  EXPECT_FALSE(IPPrefix::From(MustParseAddr("::"), -1).IsValid());
  EXPECT_FALSE(IPPrefix::From(IPAddr(), 0).IsValid());
  EXPECT_TRUE(IPPrefix::From(MustParseAddr("::"), 128).IsValid());

  const IPPrefix zero;
  EXPECT_EQ(zero.String(), "invalid Prefix");
  EXPECT_EQ(zero.Bits(), -1);
  EXPECT_FALSE(zero.Addr().IsValid());
}

TEST(IPPrefixTest, Masked) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"10.255.255.255/0", "0.0.0.0/0"},
      {"172.31.255.255/12", "172.16.0.0/12"},
      {"192.168.1.129/25", "192.168.1.128/25"},
      {"255.255.255.255/31", "255.255.255.254/31"},
      {"2001:db8:ffff::1/33", "2001:db8:8000::/33"},
      {"2001:db8::1/64", "2001:db8::/64"},
      {"2001:db8:1:3:ffff::1/63", "2001:db8:1:2::/63"},
      {"2001:db8:1:2:ffff::1/64", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1/65", "2001:db8:1:2:8000::/65"},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
      {"::ffff:10.1.2.3/96", "::ffff:0.0.0.0/96"},
      {"ffff::ffff/127", "ffff::fffe/127"},
      {"::1/128", "::1/128"},
      {"fe80::1/10", "fe80::/10"},
      {"ff:ff::/7", "::/7"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/0", "::/0"},
  };
  for (const Case& c : cases) {
    const IPPrefix prefix = MustParse(c.in);
    const IPPrefix masked = prefix.Masked();
    EXPECT_EQ(masked.String(), c.want) << c.in;
    EXPECT_EQ(masked.Bits(), prefix.Bits()) << c.in;
    // A prefix is masked exactly when its text already equals the masked text, so rows with equal
    // columns are the IsMasked() true cases.
    EXPECT_EQ(prefix.IsMasked(), c.in == c.want) << c.in;
    // Masking twice changes nothing.
    EXPECT_TRUE(masked.IsMasked()) << c.in;
  }
  EXPECT_FALSE(IPPrefix().Masked().IsValid());
}

TEST(IPPrefixTest, Contains) {
  struct Case {
    std::string prefix;
    std::string addr;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the prefix do not matter
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.128", true},
      {"192.168.1.128/25", "192.168.1.255", true},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::ffff:1.2.3.4", false},  // mapped address, IPv4 prefix
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"::/0", "1.2.3.4", false},  // IPv4 address, IPv6 prefix
      {"::/0", "::ffff:1.2.3.4", true},
      {"::ffff:0:0/96", "::ffff:10.0.0.1", true},
      {"::ffff:0:0/96", "10.0.0.1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"2001:db8:1:2::/64", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::/64", "2001:db8:1:3::", false},
      {"2001:db8:1:2::/65", "2001:db8:1:2:8000::", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::", false},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "fe80::1%eth0", false},  // an address with a zone is in no prefix
      {"::1/128", "::1", true},
      {"::1/128", "::", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustParse(c.prefix).Contains(MustParseAddr(c.addr)), c.want)
        << c.prefix << " " << c.addr;
  }
  // Zero values on either side: an empty prefix contains nothing, and an invalid address is in no
  // prefix of either family.
  EXPECT_FALSE(IPPrefix().Contains(MustParseAddr("0.0.0.0")));
  EXPECT_FALSE(MustParse("0.0.0.0/0").Contains(IPAddr()));
  EXPECT_FALSE(MustParse("::/0").Contains(IPAddr()));
}

TEST(IPPrefixTest, Overlaps) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.0.0.0/8", "11.0.0.0/8", false},
      {"10.0.0.0/8", "0.0.0.0/0", true},
      {"10.1.2.3/8", "10.200.0.0/16", true},
      {"10.0.0.0/16", "10.1.0.0/16", false},
      {"192.168.1.0/25", "192.168.1.128/25", false},
      {"192.168.1.0/24", "192.168.1.128/25", true},
      {"192.168.1.255/32", "192.168.1.128/25", true},
      {"1.2.3.4/32", "1.2.3.4/32", true},
      {"1.2.3.4/32", "1.2.3.5/32", false},
      {"0.0.0.0/0", "::/0", false},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", false},
      {"2001:db8::/32", "2001:db8:1::/48", true},
      {"2001:db8::/48", "2001:db8:1::/48", false},
      {"2001:db8:0:2::/63", "2001:db8:0:3:1::/64", true},
      {"2001:db8:0:2::/64", "2001:db8:0:3:1::/64", false},
      {"2001:db8:0:2:8000::/65", "2001:db8:0:2::/65", false},
      {"::/0", "fe80::1/128", true},
      {"fe80::/10", "fec0::/10", false},
  };
  for (const Case& c : cases) {
    const IPPrefix a = MustParse(c.a);
    const IPPrefix b = MustParse(c.b);
    EXPECT_EQ(a.Overlaps(b), c.want) << c.a << " " << c.b;
    // Each pair is checked in both orders, so an asymmetric result fails.
    EXPECT_EQ(b.Overlaps(a), c.want) << c.b << " " << c.a;
  }
  EXPECT_FALSE(IPPrefix().Overlaps(MustParse("0.0.0.0/0")));
  EXPECT_FALSE(MustParse("::/0").Overlaps(IPPrefix()));
}

TEST(IPPrefixTest, Order) {
  // IPv4 before IPv6; then network address as a number; then length, shorter
  // first; host bits last.
  const std::vector<std::string> sorted = {
      "0.0.0.0/0",          "9.0.0.0/8",     "10.0.0.0/8",      "10.0.0.1/8",
      "10.0.0.0/16",        "10.0.0.0/32",   "10.1.0.0/16",     "192.168.0.0/16",
      "255.255.255.255/32", "::/0",          "::1/128",         "::ffff:10.0.0.0/104",
      "2001:db8::/32",      "2001:db8::/48", "2001:db8:1::/48", "fd00::/8",
      "fe80::/10",
  };
  std::vector<IPPrefix> prefixes;
  for (const std::string& text : sorted)
    prefixes.push_back(MustParse(text));
  // A fixed seed makes the twenty shuffles the same on every run, so a failure reproduces.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(prefixes.begin(), prefixes.end(), random);
    std::sort(prefixes.begin(), prefixes.end());
    std::vector<std::string> got;
    for (const IPPrefix& prefix : prefixes)
      got.push_back(prefix.String());
    ASSERT_EQ(got, sorted);
  }
  // After the last sort the vector stands in list order and no two entries are equal, so every
  // pair must compare exactly as its indices do, equal only for i == j; this catches a comparison
  // that sorts right yet is inconsistent.
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    for (std::size_t j = 0; j < prefixes.size(); ++j) {
      EXPECT_EQ(prefixes[i] <=> prefixes[j], i <=> j)
          << prefixes[i].String() << " " << prefixes[j].String();
    }
  }
  EXPECT_LT(IPPrefix(), MustParse("0.0.0.0/0"));
}

}  // namespace
}  // namespace tvn
