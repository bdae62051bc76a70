/*
 * Table-driven tests for `IPAddr`. They cover canonical text and its round trip, exact parse error
 * messages, the address-class predicates, family and byte views, zones, and the total order. Most
 * tests build their addresses through `MustParse`, which records a failure and keeps going instead
 * of aborting.
 */
#include "base/ip_addr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tvn {
namespace {

// On failure it reports the input and the error text, then returns the zero value so the caller's
// checks still run.
IPAddr MustParse(std::string_view text) {
  Result<IPAddr> addr = IPAddr::Parse(text);
  // The error text is read only when there is no value.
  EXPECT_TRUE(addr.has_value()) << text << ": " << (addr ? "" : addr.error().Text());
  return addr.value_or(IPAddr());
}

TEST(IPAddrTest, CanonicalText) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each input is paired with its canonical text, grouped by the rule it exercises: zero-run
  // compression, lowercase, dropping leading zeros, dotted tails and zones.
  const Case cases[] = {
      // IPv4
      {"0.0.0.0", "0.0.0.0"},
      {"1.2.3.4", "1.2.3.4"},
      {"10.0.0.1", "10.0.0.1"},
      {"192.168.100.254", "192.168.100.254"},
      {"255.255.255.255", "255.255.255.255"},
      // all zero, loopback, a single leading or trailing non-zero group
      {"::", "::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0000:0000:0000:0000:0000:0000:0000:0000", "::"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1::", "1::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      // leading zeros, upper case
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"fF0F::AbCd", "ff0f::abcd"},
      {"0001:0002::0003", "1:2::3"},
      {"2001:db8::0:1", "2001:db8::1"},
      // runs of zero groups: the longest wins, the first on a tie
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0"},
      {"1:0:0:1:0:0:0:0", "1:0:0:1::"},
      {"0:0:0:1:0:0:0:0", "0:0:0:1::"},
      {"0:0:0:0:1:0:0:0", "::1:0:0:0"},
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
      {"0:0:0:0:0:0:1:0", "::1:0"},
      {"0:0:a:b:c:d:e:f", "::a:b:c:d:e:f"},
      {"a:b:c:d:e:f:0:0", "a:b:c:d:e:f::"},
      // a lone zero group is not compressed
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
      {"0:a:b:c:d:e:f:1", "0:a:b:c:d:e:f:1"},
      {"2001:db8:a:b:c:d:e:0", "2001:db8:a:b:c:d:e:0"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      // eight full groups
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"fe80:1234:5678:9abc:def0:1:22:333", "fe80:1234:5678:9abc:def0:1:22:333"},
      // embedded IPv4: only the IPv4-mapped form keeps the dotted tail
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:1.2.3.4", "::ffff:1.2.3.4"},
      {"0:0:0:0:0:ffff:0102:0304", "::ffff:1.2.3.4"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"::fffe:1.2.3.4", "::fffe:102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      // zones
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"FE80::1%Ethernet 2", "fe80::1%Ethernet 2"},
      {"fe80::1%25", "fe80::1%25"},
      {"::%eth0", "::%eth0"},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0"},
      {"fe80::1%a%b", "fe80::1%a%b"},
  };
  // Each case checks two things: the text the parser's result prints, and that parsing that text
  // again gives an equal address, zone included.
  for (const Case& c : cases) {
    const IPAddr addr = MustParse(c.in);
    EXPECT_EQ(addr.String(), c.want) << c.in;
    // The canonical text reads back as the same address.
    EXPECT_EQ(MustParse(c.want), addr) << c.in;
  }
}

TEST(IPAddrTest, ParseErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each expected message is the full error text, including the quoted "(at ...)" remainder where
  // the parser stopped. These strings pin the exact wording in ip_addr.cpp.
  const Case cases[] = {
      {":::",
       R"(ParseAddr(":::"): each colon-separated field must have at least one digit (at ":"))"},
      {"fe80:::1",
       R"(ParseAddr("fe80:::1"): each colon-separated field must have at least one digit (at ":1"))"},
      {"1:2:3:4:5:6:7:8:9",
       R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::",
       R"(ParseAddr("12345::"): each colon-separated field must have at most 4 hex digits (at "12345::"))"},
      {"1.2.3.04", R"(ParseAddr("1.2.3.04"): IPv4 field has octet with leading zero)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"1.2.3.1000", R"(ParseAddr("1.2.3.1000"): IPv4 field has value >255)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {".1.2.3", R"(ParseAddr(".1.2.3"): IPv4 field must have at least one digit (at ".1.2.3"))"},
      {"1.2.3.", R"(ParseAddr("1.2.3."): IPv4 field must have at least one digit (at "."))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"0x1.2.3.4", R"(ParseAddr("0x1.2.3.4"): unexpected character (at "x1.2.3.4"))"},
      {" 1.2.3.4", R"(ParseAddr(" 1.2.3.4"): unexpected character (at " 1.2.3.4"))"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"::ffff:1.2.3", R"(ParseAddr("::ffff:1.2.3"): IPv4 address too short)"},
      {"::ffff:1.2.3.4.5", R"(ParseAddr("::ffff:1.2.3.4.5"): IPv4 address too long)"},
      {"::ffff:1a.2.3.4", R"(ParseAddr("::ffff:1a.2.3.4"): unexpected character (at "a.2.3.4"))"},
      {"::ffff:1.2.3.4%", R"(ParseAddr("::ffff:1.2.3.4%"): zone must be a non-empty string)"},
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"abc", R"(ParseAddr("abc"): unable to parse IP)"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"[::1]",
       R"(ParseAddr("[::1]"): each colon-separated field must have at least one digit (at "[::1]"))"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"1:2:3:4::5:6:7:8",
       R"(ParseAddr("1:2:3:4::5:6:7:8"): the :: must expand to at least one field of zeros)"},
      {"1:2:3:4:5:6:7:",
       R"(ParseAddr("1:2:3:4:5:6:7:"): colon must be followed by more characters (at ":"))"},
      {"1:2g::", R"(ParseAddr("1:2g::"): unexpected character, want colon (at "g::"))"},
      {"1:2:3:4:5:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"1::2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("1::2:3:4:5:6:7:1.2.3.4"): too many hex fields to fit an embedded IPv4 at the end of the address (at "1.2.3.4"))"},
      {"1:2\n::", R"(ParseAddr("1:2\n::"): unexpected character, want colon (at "\n::"))"},
  };
  // ASSERT stops this test on the first input that parses. The streamed `addr->String()` is only
  // evaluated when the assertion fails, and then `addr` holds a value.
  for (const Case& c : cases) {
    Result<IPAddr> addr = IPAddr::Parse(c.in);
    ASSERT_FALSE(addr.has_value()) << c.in << " parsed as " << addr->String();
    EXPECT_EQ(addr.error().Text(), c.want);
  }
}

TEST(IPAddrTest, Classes) {
  struct Case {
    std::string in;
    bool unspecified, loopback, multicast, link_local_unicast, link_local_multicast, is_private,
        global_unicast;
  };
  // in                       unspec loop   multi  llu    llm    priv   global
  const Case cases[] = {
      {"0.0.0.0", true, false, false, false, false, false, false},
      {"::", true, false, false, false, false, false, false},
      {"::ffff:0.0.0.0", false, false, false, false, false, false, false},
      {"255.255.255.255", false, false, false, false, false, false, false},
      {"::ffff:255.255.255.255", false, false, false, false, false, false, false},
      {"127.0.0.1", false, true, false, false, false, false, false},
      {"127.255.255.254", false, true, false, false, false, false, false},
      {"::1", false, true, false, false, false, false, false},
      {"::ffff:127.0.0.1", false, true, false, false, false, false, false},
      {"224.0.0.1", false, false, true, false, true, false, false},
      {"224.0.1.1", false, false, true, false, false, false, false},
      {"239.255.255.255", false, false, true, false, false, false, false},
      {"ff02::1", false, false, true, false, true, false, false},
      {"ff12::1", false, false, true, false, true, false, false},
      {"ff05::2", false, false, true, false, false, false, false},
      {"::ffff:224.0.0.251", false, false, true, false, true, false, false},
      {"169.254.1.1", false, false, false, true, false, false, false},
      {"fe80::1", false, false, false, true, false, false, false},
      {"fe80::1%eth0", false, false, false, true, false, false, false},
      {"febf::1", false, false, false, true, false, false, false},
      {"::ffff:169.254.0.1", false, false, false, true, false, false, false},
      {"10.1.2.3", false, false, false, false, false, true, true},
      {"172.16.0.1", false, false, false, false, false, true, true},
      {"172.31.255.255", false, false, false, false, false, true, true},
      {"192.168.0.1", false, false, false, false, false, true, true},
      {"fc00::1", false, false, false, false, false, true, true},
      {"fdff::1", false, false, false, false, false, true, true},
      {"::ffff:10.0.0.1", false, false, false, false, false, true, true},
      {"172.32.0.1", false, false, false, false, false, false, true},
      {"172.15.0.1", false, false, false, false, false, false, true},
      {"192.169.0.1", false, false, false, false, false, false, true},
      {"11.0.0.1", false, false, false, false, false, false, true},
      {"8.8.8.8", false, false, false, false, false, false, true},
      {"240.0.0.1", false, false, false, false, false, false, true},
      {"169.253.1.1", false, false, false, false, false, false, true},
      {"fec0::1", false, false, false, false, false, false, true},
      {"fe00::1", false, false, false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, false, false, true},
      {"::2", false, false, false, false, false, false, true},
      {"::ffff:8.8.8.8", false, false, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    const IPAddr a = MustParse(c.in);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.in;
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.in;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local_unicast) << c.in;
    EXPECT_EQ(a.IsLinkLocalMulticast(), c.link_local_multicast) << c.in;
    EXPECT_EQ(a.IsPrivate(), c.is_private) << c.in;
    EXPECT_EQ(a.IsGlobalUnicast(), c.global_unicast) << c.in;
  }

  // The zero value must answer false to every predicate, including `IsGlobalUnicast`.
  const IPAddr zero;
  EXPECT_FALSE(zero.IsUnspecified() || zero.IsLoopback() || zero.IsMulticast() ||
               zero.IsLinkLocalUnicast() || zero.IsLinkLocalMulticast() || zero.IsPrivate() ||
               zero.IsGlobalUnicast());
}

TEST(IPAddrTest, FamiliesAndBytes) {
  const IPAddr v4 = MustParse("1.2.3.4");
  EXPECT_TRUE(v4.Is4());
  EXPECT_FALSE(v4.Is6() || v4.Is4In6());
  EXPECT_EQ(v4.BitLen(), 32);
  // `Bytes()` is called twice on the same named object, so both iterators point into the same
  // storage.
  EXPECT_EQ(std::vector<std::uint8_t>(v4.Bytes().begin(), v4.Bytes().end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // IPv4 is stored in its mapped form, so the 16-byte view has the 0xff 0xff prefix.
  EXPECT_EQ(v4.AsArray16(),
            (std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}));
  EXPECT_EQ(IPAddr::From4({1, 2, 3, 4}), v4);

  const IPAddr mapped = MustParse("::ffff:1.2.3.4");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.BitLen(), 128);
  EXPECT_EQ(mapped.Bytes().size(), 16u);
  EXPECT_EQ(mapped.AsArray16(), v4.AsArray16());
  // Same bytes but a different family, so they compare unequal.
  EXPECT_NE(mapped, v4);
  EXPECT_EQ(mapped.Unmap(), v4);
  // `From16` always gives IPv6, so feeding it the mapped bytes of an IPv4 address rebuilds the
  // mapped address.
  EXPECT_EQ(IPAddr::From16(v4.AsArray16()), mapped);
  EXPECT_EQ(MustParse("::ffff:1.2.3.4%eth0").Unmap(), v4);  // the zone goes with the IPv6 form
  EXPECT_FALSE(MustParse("::fffe:1.2.3.4").Is4In6());
  EXPECT_EQ(MustParse("2001:db8::1").Unmap(), MustParse("2001:db8::1"));
  EXPECT_EQ(v4.Unmap(), v4);

  // The address is written with "102:304" to show that a non-mapped address prints in hex and its
  // bytes come out in network order.
  const IPAddr v6 = MustParse("2001:db8::102:304");
  EXPECT_EQ(
      std::vector<std::uint8_t>(v6.Bytes().begin(), v6.Bytes().end()),
      (std::vector<std::uint8_t>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));

  const IPAddr zero;
  EXPECT_FALSE(zero.IsValid() || zero.Is4() || zero.Is6());
  EXPECT_EQ(zero.BitLen(), 0);
  EXPECT_TRUE(zero.Bytes().empty());
  EXPECT_EQ(zero.String(), "invalid IP");
}

// Checks that zones take part in equality, that an empty zone removes the zone, and that IPv4 and
// the zero value ignore `WithZone`.
TEST(IPAddrTest, Zones) {
  const IPAddr plain = MustParse("fe80::1");
  const IPAddr zoned = plain.WithZone("eth0");
  EXPECT_EQ(zoned.Zone(), "eth0");
  EXPECT_EQ(zoned, MustParse("fe80::1%eth0"));
  EXPECT_NE(zoned, plain);
  // Removing the zone gives back an address equal to the one parsed without a zone.
  EXPECT_EQ(zoned.WithZone(""), plain);
  EXPECT_EQ(zoned.WithZone("2").String(), "fe80::1%2");
  // IPv4 and the zero value cannot carry a zone.
  EXPECT_EQ(MustParse("1.2.3.4").WithZone("eth0").String(), "1.2.3.4");
  EXPECT_EQ(IPAddr().WithZone("eth0").Zone(), "");
}

// Checks that `operator<=>` agrees with the hand-sorted list and is consistent over every pair.
TEST(IPAddrTest, Order) {
  // Sorted: zero value, IPv4 by number, then IPv6 by number, then zone.
  const std::vector<std::string> sorted = {
      "0.0.0.0",         "1.2.3.4", "9.255.255.255", "10.0.0.0",       "10.0.0.1",
      "255.255.255.255", "::",      "::1",           "::ffff:0.0.0.0", "::ffff:1.2.3.4",
      "2001:db8::1",     "fe80::1", "fe80::1%a",     "fe80::1%b",      "ffff::",
  };
  std::vector<IPAddr> addrs;
  // Pushes in reverse so the sort has real work to do.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
    addrs.push_back(MustParse(*it));
  // Rotating by five moves the first five reversed entries (the largest IPv6 addresses) to the
  // back, giving a mixed order.
  std::rotate(addrs.begin(), addrs.begin() + 5, addrs.end());
  // The zero value goes last here and must sort first.
  addrs.push_back(IPAddr());
  std::sort(addrs.begin(), addrs.end());
  ASSERT_EQ(addrs.size(), sorted.size() + 1);
  EXPECT_FALSE(addrs[0].IsValid());
  for (std::size_t i = 0; i < sorted.size(); ++i)
    EXPECT_EQ(addrs[i + 1].String(), sorted[i]);
  // The list holds no equal entries, so comparing any pair must match comparing their indices,
  // including i == j, which must give equal.
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    for (std::size_t j = 0; j < addrs.size(); ++j)
      EXPECT_EQ(addrs[i] <=> addrs[j], i <=> j) << addrs[i].String() << " " << addrs[j].String();
  }
}

}  // namespace
}  // namespace tvn
