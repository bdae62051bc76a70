/*
 * Tests the derivations against pinned vectors and against their own rules, and tests the origin
 * canonicalizer against tables of accepted and refused text. Random invites check the profile ID's
 * shape and that it repeats. Fixed token, ID and key constants pin exact outputs, and the port
 * tests feed the same constants through both the profile-ID and the invite entry points, so the
 * two must agree. The origin tables check the canonical text, the peer URL built from it, and that
 * the canonical output is accepted again unchanged.
 */
#include "core/meshprofile/derive.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "base/random.h"
#include "base/url.h"
#include "core/meshprofile/origin.h"

namespace tvn::meshprofile {
namespace {

constexpr std::string_view kToken = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr std::string_view kProfileID =
    "mesh-35185bacb3435fa48c4fddf1614fe7c96295b2ffa9a53e8827070737ed4169d5";
constexpr std::string_view kPublicKey = "uln1NP9VkvilkBDKuJhwI1EcH5NkywXSxwd1lqYUTA8=";

// A parse failure is recorded, but the test goes on with a default Invite, which StableListenPort
// refuses as invalid, so later checks fail rather than crash.
enrollment::Invite MustParse(std::string_view token) {
  Result<enrollment::Invite> invite = enrollment::ParseInvite(token);
  EXPECT_TRUE(invite.has_value()) << token;
  return invite.value_or(enrollment::Invite());
}

TEST(ProfileIDTest, ShapeAndTunnelName) {
  // Each of fifty fresh invites must give 69 characters, the prefix, only lower-case hex, a tunnel
  // name made of the first ten digits, and the same ID on a second call.
  for (int i = 0; i < 50; ++i) {
    Result<enrollment::Invite> invite = enrollment::GenerateInvite();
    ASSERT_TRUE(invite.has_value());
    const std::string id = ProfileID(*invite);
    ASSERT_EQ(id.size(), 69u);
    EXPECT_TRUE(id.starts_with("mesh-"));
    for (const char c : id.substr(5))
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_EQ(InterfaceIDForProfile(id), "tvn-" + id.substr(5, 10));
    EXPECT_EQ(ProfileID(*invite), id);
  }
  // Pinned by tests/support/derive_vectors.py.
  EXPECT_EQ(ProfileID(MustParse(kToken)), kProfileID);
  // The tunnel name is "tvn-" followed by the ten characters after the five-character "mesh-"
  // prefix of the pinned ID.
  EXPECT_EQ(InterfaceIDForProfile(kProfileID), "tvn-35185bacb3");
}

TEST(StableListenPortTest, ForProfile) {
  struct Case {
    std::string profile_id;
    std::string key;
    std::string message;  // empty: the port below
    std::uint16_t port = 0;
  };
  // This is the same ID with its hex digits in upper case. It passes validation, but the hash
  // covers the text as written, so its port differs from the lower-case one.
  const std::string upper = "mesh-" + [] {
    std::string digits(kProfileID.substr(5));
    for (char& c : digits)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digits;
  }();
  const std::string id(kProfileID);
  const std::string key(kPublicKey);
  // Each refused ID breaks one rule: 68 or 70 characters, a wrong or upper-case prefix, a non-hex
  // digit, or empty. The key cases drop the first character or use a key that ParseKey refuses.
  const Case cases[] = {
      // Ports computed by the same script as the other vectors.
      {id, key, "", 60545},
      // Upper-case digits are accepted and hashed as written.
      {upper, key, "", 63800},
      {id.substr(0, 68), key, "mesh profile ID is invalid"},
      {id + "0", key, "mesh profile ID is invalid"},
      {"MESH-" + id.substr(5), key, "mesh profile ID is invalid"},
      {"node-" + id.substr(5), key, "mesh profile ID is invalid"},
      {id.substr(0, 68) + "g", key, "mesh profile ID is invalid"},
      {"", key, "mesh profile ID is invalid"},
      {id, key.substr(1), "WireGuard public key is invalid"},
      {id, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "WireGuard public key is invalid"},
      {"", "", "mesh profile ID is invalid"},
  };
  for (const Case& c : cases) {
    // With both inputs empty the ID error wins, because the ID is checked before the key.
    Result<std::uint16_t> port = StableListenPortForProfile(c.profile_id, c.key);
    if (c.message.empty()) {
      // The streamed message is built only when the assertion fails, so error() is read only when
      // there is an error.
      ASSERT_TRUE(port.has_value()) << c.profile_id << ": " << port.error().Text();
      EXPECT_EQ(*port, c.port) << c.profile_id;
    } else {
      ASSERT_FALSE(port.has_value()) << c.profile_id;
      EXPECT_EQ(port.error().Text(), c.message) << c.profile_id;
    }
  }
}

TEST(StableListenPortTest, FromInvite) {
  Result<std::uint16_t> port = StableListenPort(kPublicKey, MustParse(kToken));
  ASSERT_TRUE(port.has_value());
  // This is the same port as the first ForProfile case, because this token's profile ID is the
  // pinned one.
  EXPECT_EQ(*port, 60545);

  // A default-constructed Invite is refused with enrollment's invalid-invite error.
  port = StableListenPort(kPublicKey, enrollment::Invite());
  ASSERT_FALSE(port.has_value());
  EXPECT_TRUE(port.error().SameAs(enrollment::ErrInvalidInvite));

  // The pinned key without its trailing "=" padding is refused as a key.
  port = StableListenPort("uln1NP9VkvilkBDKuJhwI1EcH5NkywXSxwd1lqYUTA8", MustParse(kToken));
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().Text(), "WireGuard public key is invalid");

  // Always in the dynamic range.
  for (int i = 0; i < 500; ++i) {
    std::array<std::uint8_t, 32> key{};
    ASSERT_TRUE(SecureRandomFill(key).has_value());
    key[31] |= 0x40;
    Result<std::uint16_t> random_port = StableListenPort(Base64Encode(key), MustParse(kToken));
    ASSERT_TRUE(random_port.has_value());
    // Only the lower bound needs checking: the result is a uint16_t, so it cannot go past 65535.
    EXPECT_GE(*random_port, 49152);
  }
}

TEST(CanonicalTalvaneOriginTest, Table) {
  struct Case {
    std::string origin;
    bool allow_http;
    std::string want;  // canonical origin, or the error text
    bool ok;
  };
  // These are the expected error texts, one per kind of refusal; the case table names them instead
  // of repeating the strings.
  const std::string required = "talvane origin is required without surrounding whitespace";
  const std::string invalid = "talvane origin is invalid";
  const std::string https = "talvane origin must use https";
  const std::string origin_only =
      "talvane must be an origin without credentials, path, query, or fragment";
  const std::string noncanonical = "talvane origin is not canonical";
  // A trailing "/" is dropped and an explicit port is kept. http passes only with allow_http set,
  // and ftp never does. Any surrounding whitespace, Unicode spaces included, gets the "required"
  // error. An empty "?" or "#", or an upper-case scheme, is non-canonical. "%2F" after the host is
  // a path, but inside the host it is invalid.
  const Case cases[] = {
      {"https://talvane.example.net", false, "https://talvane.example.net", true},
      {"https://talvane.example.net/", false, "https://talvane.example.net", true},
      {"https://talvane.example.net:8443", false, "https://talvane.example.net:8443", true},
      {"https://[2001:db8::1]:8443/", false, "https://[2001:db8::1]:8443", true},
      {"https://10.0.0.1", false, "https://10.0.0.1", true},
      {"http://localhost:8080", true, "http://localhost:8080", true},
      {"https://talvane.example.net", true, "https://talvane.example.net", true},
      {"", false, required, false},
      {" https://talvane.example.net", false, required, false},
      {"https://talvane.example.net ", false, required, false},
      {"https://talvane.example.net\n", false, required, false},
      {"https://talvane.example.net\u00a0", false, required, false},
      {"\u3000https://talvane.example.net", false, required, false},
      {"https://talvane.example.net/%zz", false, invalid, false},
      {"https://talvane.example.net:port", false, invalid, false},
      {":talvane", false, invalid, false},
      {"http://talvane.example.net", false, https, false},
      {"HTTPS://talvane.example.net", false, noncanonical, false},
      {"ftp://talvane.example.net", true, https, false},
      {"talvane.example.net", false, https, false},
      {"https://talvane.example.net/api", false, origin_only, false},
      {"https://talvane.example.net//", false, origin_only, false},
      {"https://talvane.example.net?x=1", false, origin_only, false},
      {"https://talvane.example.net/?x=1", false, origin_only, false},
      {"https://talvane.example.net#top", false, origin_only, false},
      {"https://user@talvane.example.net", false, origin_only, false},
      {"https://@talvane.example.net", false, origin_only, false},
      {"https://user:pw@talvane.example.net", false, origin_only, false},
      {"https:///path", false, origin_only, false},
      {"https://:8443", false, origin_only, false},
      {"https:talvane.example.net", false, origin_only, false},
      {"https://talvane.example.net?", false, noncanonical, false},
      {"https://talvane.example.net/?", false, noncanonical, false},
      {"https://talvane.example.net#", false, noncanonical, false},
      {"https://talvane.example.net/%2F", false, origin_only, false},
      {"https://talvane.example.net%2F", false, invalid, false},
  };
  for (const Case& c : cases) {
    Result<CanonicalOrigin> origin = CanonicalTalvaneOrigin(c.origin, c.allow_http);
    if (c.ok) {
      ASSERT_TRUE(origin.has_value()) << c.origin << ": " << origin.error().Text();
      EXPECT_EQ(origin->Origin, c.want) << c.origin;
      // The peer URL is always the canonical origin with "/peer" appended.
      EXPECT_EQ(origin->PeerURL, c.want + "/peer") << c.origin;
      // The canonical text is accepted as it is.
      Result<CanonicalOrigin> again = CanonicalTalvaneOrigin(origin->Origin, c.allow_http);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->Origin, origin->Origin);
    } else {
      ASSERT_FALSE(origin.has_value()) << c.origin << " gave " << origin->Origin;
      EXPECT_EQ(origin.error().Text(), c.want) << c.origin;
    }
  }
}

// The URL parser lets through hosts that name no server: sub-delimiters,
// quotes and angle brackets, "%25" for a per cent sign, non-ASCII bytes, and
// IPv6 zones, which only mean something on the machine that wrote them.
TEST(CanonicalTalvaneOriginTest, HostIsADNSNameOrAnIPLiteral) {
  struct Case {
    std::string origin;
    bool ok;
  };
  const Case cases[] = {
      // Case and an explicit default port stay as they are written.
      {"https://Talvane.Example.NET", true},
      {"https://talvane.example.net:443", true},
      {"https://a", true},
      {"https://a-b.c-d", true},
      {"https://0a.9z", true},
      {"https://xn--caf-dma.example", true},
      {"https://192.0.2.1", true},
      {"https://192.0.2.1:8443", true},
      {"https://[2001:DB8::1]", true},
      {"https://[::ffff:192.0.2.1]:443", true},
      {"https://[::1]", true},

      {"https://a\"b", false},
      {"https://a&b<c>", false},
      {"https://a<b", false},
      {"https://a>b", false},
      {"https://a%25b", false},
      {"https://a%25%C3%A9", false},
      {"https://caf%C3%A9.example", false},
      {"https://caf\u00e9.example", false},
      {"https://a_b", false},
      {"https://a~b", false},
      {"https://a!b", false},
      {"https://a$b", false},
      {"https://a'b", false},
      {"https://a(b)", false},
      {"https://a*b", false},
      {"https://a+b", false},
      {"https://a,b", false},
      {"https://a;b", false},
      {"https://a=b", false},
      {"https://-a", false},
      {"https://a-", false},
      {"https://a.-b", false},
      {"https://a-.b", false},
      {"https://a..b", false},
      {"https://.a", false},
      {"https://a.", false},
      {"https://a.:443", false},
      {"https://[fe80::1%25eth0]", false},
      {"https://[fe80::1%25eth0]:443", false},
      {"https://[fe80::1%25a%20b]", false},
      {"https://[fe80::1%25%22]", false},
  };
  for (const Case& c : cases) {
    // HTTP is never allowed here, and every refused host must report the same "invalid" text.
    Result<CanonicalOrigin> origin = CanonicalTalvaneOrigin(c.origin, false);
    if (c.ok) {
      ASSERT_TRUE(origin.has_value()) << c.origin << ": " << origin.error().Text();
      // Accepted origins come back exactly as written, with no lower-casing and no removal of
      // ":443".
      EXPECT_EQ(origin->Origin, c.origin);
    } else {
      ASSERT_FALSE(origin.has_value()) << c.origin << " gave " << origin->Origin;
      EXPECT_EQ(origin.error().Text(), "talvane origin is invalid") << c.origin;
    }
    // Either way the URL parser itself takes the text, which is the point.
    EXPECT_TRUE(ParseURLReference(c.origin).has_value()) << c.origin;
  }
}

}  // namespace
}  // namespace tvn::meshprofile
