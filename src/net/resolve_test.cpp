/*
 * Tests port parsing and name resolution: port texts with their exact error texts, IP literals
 * used without a lookup, localhost preferring IPv4, lookup results that are loopback and free of
 * repeats, and the errors for unknown, empty and malformed input. The host name cases need a
 * working system resolver.
 */
#include "net/resolve.h"

#include <gtest/gtest.h>

#include <string>

namespace tvn::net {
namespace {

TEST(ParsePortTest, Table) {
  struct Case {
    std::string text;
    int want;  // -1: refused
  };
  const Case cases[] = {
      {"0", 0},      {"3478", 3478},      {"65535", 65535}, {"0003478", 3478},
      {"65536", -1}, {"99999999999", -1}, {"", -1},         {"-1", -1},
      {"+1", -1},    {" 1", -1},          {"1 ", -1},       {"0x10", -1},
      {"stun", -1},
  };
  for (const Case& c : cases) {
    Result<std::uint16_t> port = ParsePort(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(port.has_value()) << c.text;
      // The refused text is quoted back, so an empty input reads invalid port "".
      EXPECT_EQ(port.error().Text(), "invalid port \"" + c.text + "\"");
    } else {
      ASSERT_TRUE(port.has_value()) << c.text;
      EXPECT_EQ(*port, c.want) << c.text;
    }
  }
}

TEST(ResolveUDPAddrTest, Literals) {
  struct Case {
    std::string host;
    std::string want;
  };
  // A literal is used as it is: the zone %7 survives, and the IPv4-mapped form is not unmapped
  // here.
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1:3478"},
      {"2001:db8::1", "[2001:db8::1]:3478"},
      {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]:3478"},
      {"fe80::1%7", "[fe80::1%7]:3478"},
  };
  for (const Case& c : cases) {
    Result<UDPAddr> address = ResolveUDPAddr(c.host, 3478);
    ASSERT_TRUE(address.has_value()) << c.host << ": " << address.error().Text();
    EXPECT_EQ(address->String(), c.want);
  }
}

TEST(ResolveUDPAddrTest, HostNames) {
  // "localhost" has an IPv4 address everywhere; IPv4 is preferred.
  Result<UDPAddr> local = ResolveUDPAddr("localhost", 53);
  ASSERT_TRUE(local.has_value()) << local.error().Text();
  EXPECT_EQ(local->String(), "127.0.0.1:53");

  Result<std::vector<IPAddr>> all = LookupIP("localhost");
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  // Every address must be loopback and none may appear twice, even where the resolver lists one
  // more than once.
  for (std::size_t i = 0; i < all->size(); ++i) {
    EXPECT_TRUE((*all)[i].IsLoopback()) << (*all)[i].String();
    for (std::size_t j = 0; j < i; ++j)
      EXPECT_NE((*all)[i], (*all)[j]) << "listed twice";
  }

  // The .invalid domain never resolves; only the prefix is fixed, since the rest is the system's
  // message.
  Result<UDPAddr> missing = ResolveUDPAddr("nonexistent.invalid", 1);
  ASSERT_FALSE(missing.has_value());
  const std::string prefix = "lookup nonexistent.invalid: ";
  EXPECT_EQ(missing.error().Text().substr(0, prefix.size()), prefix);
  EXPECT_GT(missing.error().Text().size(), prefix.size()) << "the system's reason is missing";

  // An empty host gives a fixed reason rather than the system's.
  Result<UDPAddr> empty = ResolveUDPAddr("", 1);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "lookup : missing host");
}

TEST(ResolveUDPAddrTest, HostPortText) {
  struct Case {
    std::string text;
    std::string want;  // empty: refused, with `error`
    std::string error;
  };
  // "::1:80" cannot be split without brackets, a port is required, and a service name such as http
  // is refused like any non-decimal port.
  const Case cases[] = {
      {"[::1]:80", "[::1]:80", ""},
      {"127.0.0.1:0080", "127.0.0.1:80", ""},
      {"localhost:3478", "127.0.0.1:3478", ""},
      {"::1:80", "", "address ::1:80: too many colons in address"},
      {"127.0.0.1", "", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "", "address 127.0.0.1:http: invalid port \"http\""},
  };
  for (const Case& c : cases) {
    Result<UDPAddr> address = ResolveUDPAddr(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(address.has_value()) << c.text;
      EXPECT_EQ(address.error().Text(), c.error);
    } else {
      ASSERT_TRUE(address.has_value()) << c.text << ": " << address.error().Text();
      EXPECT_EQ(address->String(), c.want);
    }
  }
}

}  // namespace
}  // namespace tvn::net
