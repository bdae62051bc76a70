/*
 * Table tests for ParseSTUNURI. Valid inputs are compared with a whole expected STUNURI through
 * its defaulted ==. Invalid inputs must both wrap kErrInvalidSTUNURI and produce exactly the
 * expected message text, so a change in the order of the parser's checks shows up as a different
 * reason.
 */
#include "core/rendezvous/stun_uri.h"

#include <gtest/gtest.h>

#include <string>

namespace tvn::rendezvous {
namespace {

TEST(ParseSTUNURITest, Valid) {
  struct Case {
    std::string text;
    STUNURI want;
  };
  // Fields are in declaration order: scheme, host, port, has_port, transport, has_transport. The
  // cases pin down that only the scheme and transport are lower-cased while the host keeps its
  // case, that a port may have leading zeros, and that the secure schemes default to port 5349 and
  // tcp unless the URI says otherwise.
  const Case cases[] = {
      {"stun:example.org", {"stun", "example.org", 3478, false, "udp", false}},
      {"stun:example.org:3479", {"stun", "example.org", 3479, true, "udp", false}},
      {"stun:[2001:db8::1]:3478", {"stun", "2001:db8::1", 3478, true, "udp", false}},
      {"stun:[2001:db8::1]", {"stun", "2001:db8::1", 3478, false, "udp", false}},
      {"stun:192.0.2.1", {"stun", "192.0.2.1", 3478, false, "udp", false}},
      {"stun:192.0.2.1:00080", {"stun", "192.0.2.1", 80, true, "udp", false}},
      {"STUN:Example.ORG", {"stun", "Example.ORG", 3478, false, "udp", false}},
      {"stun:stun_1.example-host.org:65535",
       {"stun", "stun_1.example-host.org", 65535, true, "udp", false}},
      {"stun:example.org?transport=udp", {"stun", "example.org", 3478, false, "udp", true}},
      {"stun:example.org:3479?Transport=TCP", {"stun", "example.org", 3479, true, "tcp", true}},
      {"stuns:example.org", {"stuns", "example.org", 5349, false, "tcp", false}},
      {"turn:example.org", {"turn", "example.org", 3478, false, "udp", false}},
      {"turn:[::1]:3478?transport=tcp", {"turn", "::1", 3478, true, "tcp", true}},
      {"turns:example.org:443", {"turns", "example.org", 443, true, "tcp", false}},
  };
  for (const Case& c : cases) {
    Result<STUNURI> uri = ParseSTUNURI(c.text);
    ASSERT_TRUE(uri.has_value()) << c.text << ": " << uri.error().Text();
    EXPECT_EQ(*uri, c.want) << c.text;
  }
}

TEST(ParseSTUNURITest, Invalid) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Each reason comes from the first check that fails in parse order. "stun:" is missing a host
  // rather than a port, the unbracketed IPv6 address splits at its first colon, and "%25" inside
  // brackets is refused as an invalid IPv6 address.
  const Case cases[] = {
      {"", "missing scheme"},
      {"example.org", "missing scheme"},
      {":example.org", "missing scheme"},
      {"http://example.org", "unknown scheme \"http\""},
      {"stunx:example.org", "unknown scheme \"stunx\""},
      {"stun://example.org", "a STUN URI has no \"//\""},
      {"stun:", "missing host"},
      {"stun::3478", "missing host"},
      {"stun:?transport=udp", "missing host"},
      {"stun:user@example.org", "invalid host \"user@example.org\""},
      {"stun:example.org/path", "invalid host \"example.org/path\""},
      {"stun:example.org#x", "invalid host \"example.org#x\""},
      {"stun:exa mple.org", "invalid host \"exa mple.org\""},
      {"stun:2001:db8::1", "invalid port \"db8::1\""},
      {"stun:example.org:", "invalid port \"\""},
      {"stun:example.org:0", "invalid port \"0\""},
      {"stun:example.org:65536", "invalid port \"65536\""},
      {"stun:example.org:99999999999999999999", "invalid port \"99999999999999999999\""},
      {"stun:example.org:+1", "invalid port \"+1\""},
      {"stun:example.org:http", "invalid port \"http\""},
      {"stun:[2001:db8::1", "missing ']'"},
      {"stun:[2001:db8::1]x", "unexpected text after ']'"},
      {"stun:[2001:db8::1]:", "invalid port \"\""},
      {"stun:[192.0.2.1]", "invalid IPv6 address \"192.0.2.1\""},
      {"stun:[fe80::1%25eth0]", "invalid IPv6 address \"fe80::1%25eth0\""},
      {"stun:[example.org]", "invalid IPv6 address \"example.org\""},
      {"stun:example.org?", "unsupported parameter \"\""},
      {"stun:example.org?foo=bar", "unsupported parameter \"foo=bar\""},
      {"stun:example.org?transport=", "invalid transport \"\""},
      {"stun:example.org?transport=udp&transport=tcp", "invalid transport \"udp&transport=tcp\""},
  };
  for (const Case& c : cases) {
    Result<STUNURI> uri = ParseSTUNURI(c.text);
    ASSERT_FALSE(uri.has_value()) << c.text;
    EXPECT_TRUE(uri.error().Is(kErrInvalidSTUNURI)) << c.text;
    // The exact text also checks how the input and the offending part are quoted.
    EXPECT_EQ(uri.error().Text(), "invalid STUN URI \"" + c.text + "\": " + c.reason);
  }
}

}  // namespace
}  // namespace tvn::rendezvous
