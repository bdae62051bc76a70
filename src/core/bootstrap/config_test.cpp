/*
 * Tests bootstrap configs through New, and through Unchecked plus Validate. ValidInput is a
 * dual-family config that passes against Permitted, and each case changes one field of a fresh
 * copy, so the expected message names the only broken rule. Failure cases compare the whole error
 * text, so a change to any message, or to the order Validate checks in, shows up here. Further
 * tests cover non-global addresses, equality over every field, the advertised peer and the
 * redacted text form.
 */
#include "core/bootstrap/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/format.h"

namespace tvn::bootstrap {
namespace {

// A public key that peer::ParseKey accepts. Only its first ten characters are searched for in
// printed output.
constexpr std::string_view kKey = "uln1NP9VkvilkBDKuJhwI1EcH5NkywXSxwd1lqYUTA8=";

// A parse failure is recorded against the test, and the zero prefix is returned so the caller
// still gets a value and the test goes on.
IPPrefix P(std::string_view text) {
  Result<IPPrefix> prefix = IPPrefix::Parse(text);
  EXPECT_TRUE(prefix.has_value()) << text;
  return prefix.value_or(IPPrefix());
}

std::vector<IPPrefix> Ps(std::initializer_list<std::string_view> texts) {
  std::vector<IPPrefix> prefixes;
  for (const std::string_view text : texts)
    prefixes.push_back(P(text));
  return prefixes;
}

// One IPv4 /8 and one IPv6 /64 that contain both of ValidInput's addresses; built once and shared
// by every test.
const std::vector<IPPrefix>& Permitted() {
  static const std::vector<IPPrefix> permitted = Ps({"10.0.0.0/8", "fd03:435:f2fa:aef9::/64"});
  return permitted;
}

// Meets every rule: one address per family in sorted order, a canonical endpoint, keepalive 25,
// port 51820 and no MTU.
ConfigInput ValidInput() {
  ConfigInput input;
  input.Version = kConfigVersion1;
  input.LocalPublicKey = std::string(kKey);
  input.LocalAddresses = Ps({"10.1.2.3/32", "fd03:435:f2fa:aef9::1/128"});
  input.Endpoint = "vpn.example.com:51820";
  input.PersistentKeepalive = 25;
  input.ListenPort = 51820;
  return input;
}

TEST(NewTest, NormalisesAndCopiesTheInput) {
  ConfigInput input = ValidInput();
  // Given in the wrong family order, with a noncanonical endpoint and an MTU, so the result shows
  // New's sorting and normalisation.
  input.LocalAddresses = Ps({"fd03:435:f2fa:aef9::1/128", "10.1.2.3/32"});
  input.Endpoint = "Example.COM.:051820";
  input.MTU = 1420;
  Result<Config> config = New(Permitted(), input);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->Version(), 1);
  EXPECT_EQ(config->LocalPublicKey(), kKey);
  EXPECT_EQ(config->LocalAddresses(), Ps({"10.1.2.3/32", "fd03:435:f2fa:aef9::1/128"}));
  // The upper case, the trailing dot and the leading zero of the port are all dropped in
  // normalisation.
  EXPECT_EQ(config->Endpoint(), "example.com:51820");
  EXPECT_EQ(config->PersistentKeepalive(), std::optional<std::uint16_t>(25));
  EXPECT_EQ(config->MTU(), std::optional<std::uint32_t>(1420));
  EXPECT_EQ(config->ListenPort(), std::optional<std::uint16_t>(51820));
  EXPECT_TRUE(config->Validate(Permitted()).has_value());

  // The input stays as the caller wrote it.
  EXPECT_EQ(input.LocalAddresses[0].String(), "fd03:435:f2fa:aef9::1/128");
  EXPECT_EQ(input.Endpoint, "Example.COM.:051820");

  // The same endpoint held unnormalised fails validation.
  ConfigInput raw = ValidInput();
  raw.Endpoint = "Example.COM.:051820";
  Result<void> valid = Config::Unchecked(raw).Validate(Permitted());
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error().Text(), "endpoint is invalid or noncanonical");
}

TEST(NewTest, AbsentOptionalsStayAbsent) {
  ConfigInput input = ValidInput();
  input.Endpoint.clear();
  input.PersistentKeepalive.reset();
  input.ListenPort.reset();
  // A single IPv6 address, so the family checks and the IPv6 MTU floor still apply with one entry.
  input.LocalAddresses = Ps({"fd03:435:f2fa:aef9::2/128"});
  Result<Config> config = New(Permitted(), input);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->Endpoint(), "");
  EXPECT_FALSE(config->PersistentKeepalive().has_value());
  EXPECT_FALSE(config->MTU().has_value());
  EXPECT_FALSE(config->ListenPort().has_value());
  EXPECT_EQ(config->PersistentKeepalive().value_or(0), 0);
}

TEST(NewTest, Failures) {
  struct Case {
    std::string name;
    ConfigInput input;
    std::string message;
  };
  std::vector<Case> cases;
  {
    ConfigInput input = ValidInput();
    input.LocalAddresses.clear();
    cases.push_back(
        {"no address", input, "local addresses must contain between 1 and 2 host prefixes"});
  }
  {
    // Counted before any address is looked at.
    ConfigInput input = ValidInput();
    input.LocalAddresses = {IPPrefix(), IPPrefix(), IPPrefix()};
    cases.push_back(
        {"three addresses", input, "local addresses must contain between 1 and 2 host prefixes"});
  }
  {
    ConfigInput input = ValidInput();
    // Fails in New's own endpoint parse, so the message is New's short one rather than Validate's
    // canonical-form message.
    input.Endpoint = "2001:db8::1:51820";
    cases.push_back({"bad endpoint", input, "endpoint is invalid"});
  }
  {
    ConfigInput input = ValidInput();
    // Passes New's own count and endpoint checks and fails only once Validate runs.
    input.Version = 2;
    cases.push_back({"version", input, "unsupported bootstrap config version 2"});
  }
  {
    ConfigInput input = ValidInput();
    // Sorting keeps both IPv4 entries, so it is Validate's family check that rejects them.
    input.LocalAddresses = Ps({"10.1.2.3/32", "10.1.2.4/32"});
    cases.push_back({"two IPv4", input, "local addresses contain more than one IPv4 host prefix"});
  }
  // Every case here goes through New, so a case caught by New's count or endpoint check never
  // reaches Validate.
  for (const Case& c : cases) {
    Result<Config> config = New(Permitted(), c.input);
    ASSERT_FALSE(config.has_value()) << c.name;
    EXPECT_EQ(config.error().Text(), c.message) << c.name;
  }
}

TEST(ValidateTest, Rules) {
  struct Case {
    std::string name;
    // Applied to a fresh ValidInput. The result is built with Unchecked, so New's sorting and
    // normalisation cannot hide the fault.
    std::function<void(ConfigInput&)> change;
    std::string message;  // empty: valid
    // Permitted by default; the CIDR cases name their own list.
    std::vector<IPPrefix> permitted = Permitted();
  };
  std::vector<IPPrefix> too_many;
  for (int i = 0; i < 257; ++i)
    too_many.push_back(P(Format("10.%d.%d.0/24", i / 256, i % 256)));
  std::vector<IPPrefix> max_permitted(too_many.begin(), too_many.begin() + 256);
  max_permitted.push_back(P("fd03:435:f2fa:aef9::/64"));
  max_permitted.erase(max_permitted.begin());  // 256 entries, the last the /64

  const Case cases[] = {
      {"valid", [](ConfigInput&) {}, ""},
      {"version 0", [](ConfigInput& in) { in.Version = 0; },
       "unsupported bootstrap config version 0"},
      {"version 65535", [](ConfigInput& in) { in.Version = 65535; },
       "unsupported bootstrap config version 65535"},
      {"key", [](ConfigInput& in) { in.LocalPublicKey = in.LocalPublicKey.substr(1); },
       "local public key is invalid"},
      {"zero key",
       [](ConfigInput& in) { in.LocalPublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; },
       "local public key is invalid"},
      {"257 permitted", [](ConfigInput&) {},
       "permitted mesh CIDRs contain 257 prefixes; maximum is 256", too_many},
      {"256 permitted",
       [](ConfigInput& in) {
         in.LocalAddresses = Ps({"10.0.1.1/32", "fd03:435:f2fa:aef9::1/128"});
       },
       "", max_permitted},
      {"no permitted",
       [](ConfigInput&) {},
       "permitted mesh CIDRs are invalid: allowed_peer_cidrs must contain at least one "
       "non-default mesh prefix",
       {}},
      {"overlapping permitted", [](ConfigInput&) {},
       "permitted mesh CIDRs are invalid: allowed_peer_cidrs entries 10.0.0.0/8 and 10.1.0.0/16 "
       "overlap",
       Ps({"10.0.0.0/8", "10.1.0.0/16"})},
      {"no address", [](ConfigInput& in) { in.LocalAddresses.clear(); },
       "local addresses must contain between 1 and 2 host prefixes"},
      {"three addresses", [](ConfigInput& in) { in.LocalAddresses.push_back(P("10.1.2.4/32")); },
       "local addresses must contain between 1 and 2 host prefixes"},
      {"IPv6 first", [](ConfigInput& in) { std::swap(in.LocalAddresses[0], in.LocalAddresses[1]); },
       "local addresses are not in canonical family order"},
      {"two IPv4",
       [](ConfigInput& in) {
         in.LocalAddresses = Ps({"10.1.2.3/32", "10.1.2.4/32"});
       },
       "local addresses contain more than one IPv4 host prefix"},
      {"two IPv6",
       [](ConfigInput& in) {
         in.LocalAddresses = Ps({"fd03:435:f2fa:aef9::1/128", "fd03:435:f2fa:aef9::2/128"});
       },
       "local addresses contain more than one IPv6 host prefix"},
      {"IPv4 /24", [](ConfigInput& in) { in.LocalAddresses[0] = P("10.1.2.0/24"); },
       "local address 0: must be an exact /32 or /128 interface host prefix"},
      {"host bits", [](ConfigInput& in) { in.LocalAddresses[0] = P("10.1.2.3/24"); },
       "local address 0: must be an exact /32 or /128 interface host prefix"},
      {"IPv6 /64", [](ConfigInput& in) { in.LocalAddresses[1] = P("fd03:435:f2fa:aef9::/64"); },
       "local address 1: must be an exact /32 or /128 interface host prefix"},
      {"IPv4-mapped", [](ConfigInput& in) { in.LocalAddresses = Ps({"::ffff:10.1.2.3/128"}); },
       "local address 0: must be a canonical IPv4 or IPv6 host prefix"},
      {"zero prefix", [](ConfigInput& in) { in.LocalAddresses = {IPPrefix()}; },
       "local address 0: must be a canonical IPv4 or IPv6 host prefix"},
      {"outside permitted", [](ConfigInput& in) { in.LocalAddresses[0] = P("192.168.1.1/32"); },
       "local address 0: must be contained by permitted mesh CIDRs"},
      {"outside permitted IPv6",
       [](ConfigInput& in) { in.LocalAddresses[1] = P("fd03:435:f2fa:aefa::1/128"); },
       "local address 1: must be contained by permitted mesh CIDRs"},
      {"endpoint noncanonical", [](ConfigInput& in) { in.Endpoint = "vpn.example.com:051820"; },
       "endpoint is invalid or noncanonical"},
      {"endpoint invalid", [](ConfigInput& in) { in.Endpoint = "vpn.example.com"; },
       "endpoint is invalid or noncanonical"},
      {"keepalive 0", [](ConfigInput& in) { in.PersistentKeepalive = 0; },
       "persistent keepalive must be omitted or between 1 and 65535"},
      {"keepalive absent", [](ConfigInput& in) { in.PersistentKeepalive.reset(); }, ""},
      {"listen port 0", [](ConfigInput& in) { in.ListenPort = 0; },
       "listen port must be omitted or between 1 and 65535"},
      {"listen port absent", [](ConfigInput& in) { in.ListenPort.reset(); }, ""},
      {"MTU 1279 with IPv6", [](ConfigInput& in) { in.MTU = 1279; },
       "MTU must be omitted or between 1280 and 65535"},
      {"MTU 1280 with IPv6", [](ConfigInput& in) { in.MTU = 1280; }, ""},
      {"MTU 65535", [](ConfigInput& in) { in.MTU = 65535; }, ""},
      {"MTU 65536 with IPv6", [](ConfigInput& in) { in.MTU = 65536; },
       "MTU must be omitted or between 1280 and 65535"},
      {"MTU 1279 with IPv4 only",
       [](ConfigInput& in) {
         // Without an IPv6 address the floor is 576, so 1279 is accepted here although it fails
         // beside an IPv6 address.
         in.MTU = 1279;
         in.LocalAddresses = Ps({"10.1.2.3/32"});
       },
       ""},
      {"MTU 576 with IPv4 only",
       [](ConfigInput& in) {
         in.MTU = 576;
         in.LocalAddresses = Ps({"10.1.2.3/32"});
       },
       ""},
      {"MTU 575 with IPv4 only",
       [](ConfigInput& in) {
         // 576 is the lowest MTU accepted with IPv4 alone, so 575 is the first value refused.
         in.MTU = 575;
         in.LocalAddresses = Ps({"10.1.2.3/32"});
       },
       "MTU must be omitted or between 576 and 65535"},
      {"MTU 65536 with IPv4 only",
       [](ConfigInput& in) {
         in.MTU = 65536;
         in.LocalAddresses = Ps({"10.1.2.3/32"});
       },
       "MTU must be omitted or between 576 and 65535"},
      {"MTU 0", [](ConfigInput& in) { in.MTU = 0; },
       "MTU must be omitted or between 1280 and 65535"},
  };
  // Each case starts from a fresh ValidInput, so only its own change is under test.
  for (const Case& c : cases) {
    ConfigInput input = ValidInput();
    c.change(input);
    Result<void> valid = Config::Unchecked(input).Validate(c.permitted);
    if (c.message.empty()) {
      EXPECT_TRUE(valid.has_value()) << c.name << ": " << valid.error().Text();
    } else {
      ASSERT_FALSE(valid.has_value()) << c.name;
      EXPECT_EQ(valid.error().Text(), c.message) << c.name;
    }
  }
}

TEST(ValidateTest, NonGlobalAddresses) {
  // Between them the four halves contain every address, so only the global unicast rule can reject
  // the addresses below.
  const std::vector<IPPrefix> permitted =
      Ps({"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"});  // everything, without a default route
  // Loopback, link-local, multicast, unspecified and limited broadcast forms. Each must fail with
  // the same message.
  for (const std::string_view text :
       {"127.0.0.1/32", "fe80::1/128", "ff02::1/128", "0.0.0.0/32", "::/128", "255.255.255.255/32",
        "169.254.1.1/32", "224.0.0.1/32", "::1/128"}) {
    ConfigInput input = ValidInput();
    // A single address, so only that address's own rules are under test.
    input.LocalAddresses = {P(text)};
    Result<void> valid = Config::Unchecked(input).Validate(permitted);
    ASSERT_FALSE(valid.has_value()) << text;
    EXPECT_EQ(valid.error().Text(),
              "local address 0: must be global unicast, not unspecified, loopback, link-local, "
              "multicast, or IPv4 limited broadcast")
        << text;
  }
  // Private and unique local addresses count as global unicast.
  for (const std::string_view text :
       {"10.1.2.3/32", "192.168.1.1/32", "172.16.0.1/32", "fc00::1/128", "8.8.8.8/32"}) {
    ConfigInput input = ValidInput();
    input.LocalAddresses = {P(text)};
    EXPECT_TRUE(Config::Unchecked(input).Validate(permitted).has_value()) << text;
  }
}

TEST(ValidateTest, WrappedReasonsKeepTheirIdentityOut) {
  // No message names an address, key or endpoint.
  ConfigInput input = ValidInput();
  // Outside Permitted, so the failure comes from the containment rule, and its message must not
  // repeat the address.
  input.LocalAddresses[0] = P("192.168.77.1/32");
  Result<void> valid = Config::Unchecked(input).Validate(Permitted());
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error().Text().find("192.168"), std::string::npos);
}

TEST(ConfigTest, EqualComparesEveryField) {
  // New on ValidInput gives the sorted, normalised base that each changed Unchecked config is
  // compared against.
  Result<Config> base = New(Permitted(), ValidInput());
  ASSERT_TRUE(base.has_value()) << base.error().Text();
  EXPECT_TRUE(base->Equal(*base));
  const Config clone = base->Clone();
  EXPECT_TRUE(clone.Equal(*base));
  EXPECT_EQ(clone, *base);

  // Each change alters exactly one field. Swapping the addresses shows that order counts, and
  // resetting an optional shows that presence counts.
  const std::vector<std::function<void(ConfigInput&)>> changes = {
      [](ConfigInput& in) { in.Version = 2; },
      [](ConfigInput& in) { in.LocalPublicKey = "HM4Nkq5j2m/7YswurYSJW2/nxQt1rkwvZylMvLpN8Eg="; },
      [](ConfigInput& in) { std::swap(in.LocalAddresses[0], in.LocalAddresses[1]); },
      [](ConfigInput& in) { in.LocalAddresses.pop_back(); },
      [](ConfigInput& in) { in.LocalAddresses[0] = P("10.1.2.4/32"); },
      [](ConfigInput& in) { in.Endpoint = "vpn.example.com:51821"; },
      [](ConfigInput& in) { in.Endpoint.clear(); },
      [](ConfigInput& in) { in.PersistentKeepalive = 26; },
      [](ConfigInput& in) { in.PersistentKeepalive.reset(); },
      [](ConfigInput& in) { in.MTU = 1420; },
      [](ConfigInput& in) { in.ListenPort = 51821; },
      [](ConfigInput& in) { in.ListenPort.reset(); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    ConfigInput input = ValidInput();
    changes[i](input);
    const Config other = Config::Unchecked(input);
    // Checked in both directions, so Equal cannot pass one way and fail the other.
    EXPECT_FALSE(base->Equal(other)) << i;
    EXPECT_FALSE(other.Equal(*base)) << i;
  }
  // Two zero configs are equal, since Equal compares fields without validating them.
  EXPECT_TRUE(Config().Equal(Config()));
}

TEST(ConfigTest, AdvertisedPeer) {
  Result<Config> config = New(Permitted(), ValidInput());
  ASSERT_TRUE(config.has_value());
  const peer::Peer advertised = config->AdvertisedPeer();
  EXPECT_EQ(advertised.PublicKey, kKey);
  // AdvertisedPeer sets no preshared key, so it stays empty.
  EXPECT_EQ(advertised.PresharedKey, "");
  EXPECT_EQ(advertised.AllowedIPs, Ps({"10.1.2.3/32", "fd03:435:f2fa:aef9::1/128"}));
  EXPECT_EQ(advertised.Endpoint, "vpn.example.com:51820");
  EXPECT_EQ(advertised.PersistentKeepalive, std::optional<std::uint16_t>(25));

  // Built through Unchecked, to show that an absent endpoint and keepalive reach the peer
  // unchanged.
  ConfigInput bare = ValidInput();
  bare.Endpoint.clear();
  bare.PersistentKeepalive.reset();
  const peer::Peer plain = Config::Unchecked(bare).AdvertisedPeer();
  EXPECT_EQ(plain.Endpoint, "");
  EXPECT_FALSE(plain.PersistentKeepalive.has_value());
}

TEST(ConfigTest, TextFormShowsNoKeyAddressOrEndpoint) {
  ConfigInput input = ValidInput();
  input.MTU = 1420;
  Result<Config> config = New(Permitted(), input);
  ASSERT_TRUE(config.has_value());
  // Every field is set, MTU included, so each presence flag reads true.
  const std::string full =
      "bootstrap.Config{version:1 local_public_key:set local_addresses:2 endpoint:true "
      "persistent_keepalive:true mtu:true listen_port:true}";
  EXPECT_EQ(config->String(), full);
  // Every verb, including width, quoting and number verbs, must print the redacted String
  // unchanged.
  for (const char* verb : {"%v", "%s", "%+v", "%q", "%d", "%x", "%20s"})
    EXPECT_EQ(Format(verb, *config), full) << verb;
  // PrintToString goes through operator<<, which must give the same text.
  EXPECT_EQ(::testing::PrintToString(*config), full);
  for (const char* verb : {"%v", "%q", "%d"}) {
    const std::string text = Format(verb, *config);
    // Parts of the key, both addresses, the endpoint host, the port and the MTU value must never
    // appear.
    for (const std::string_view secret :
         {kKey.substr(0, 10), std::string_view("10.1.2.3"), std::string_view("fd03"),
          std::string_view("vpn."), std::string_view("51820"), std::string_view("1420")})
      EXPECT_EQ(text.find(secret), std::string::npos) << verb << ": " << text;
  }
  EXPECT_EQ(config->LogValue().find(kKey.substr(0, 10)), std::string::npos);
  // The zero config still prints the key as set, with every presence flag false.
  EXPECT_EQ(Config().String(),
            "bootstrap.Config{version:0 local_public_key:set local_addresses:0 endpoint:false "
            "persistent_keepalive:false mtu:false listen_port:false}");
}

}  // namespace
}  // namespace tvn::bootstrap
