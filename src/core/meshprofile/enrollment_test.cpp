/*
 * Tests for building a mesh enrollment from an origin, creation time, invite and private key. The
 * helpers at the top supply one fixed valid set of inputs, and MustNew feeds them to
 * NewWithOptions. The tests check the derived profile and bootstrap config, the exact error text
 * and the order of checks for bad inputs, and how endpoint, origin and time are normalised. They
 * also check Equal against MatchesCandidate, record round-trips at the year limits, and that every
 * text form of an enrollment hides the token and keys.
 */
#include "core/meshprofile/enrollment.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "core/enrollment/addressing.h"
#include "core/meshprofile/derive.h"

namespace tvn::meshprofile {
namespace {

// Every enrollment here is built with this origin, so the profile's TalvaneURL is expected to be
// it with "/peer" appended.
constexpr std::string_view kOrigin = "https://talvane.example.net";
// Besides being parsed into the invite, its first dash-separated group is searched for in error
// and formatted texts to show that the token never appears in them.
constexpr std::string_view kToken = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
// Base64 of a 32-byte private key, and kPublicKey is expected as the config's local public key for
// it, so the enrollment must compute the public key from this one.
constexpr std::string_view kPrivateKey = "ECBijacGBVvQYcGkYtIcTrN0yUmULuQc7Z0f2vLZELe=";
constexpr std::string_view kPublicKey = "uln1NP9VkvilkBDKuJhwI1EcH5NkywXSxwd1lqYUTA8=";
// A second valid private key, used to enrol another machine into the same mesh or to build a
// candidate that differs only in its key.
constexpr std::string_view kOtherPrivateKey = "4MVnpo0v0qcCtBOUoqS+UAOJJp95AK1cITopKxRrtKa=";

// If parsing fails, the failure is recorded and a default invite is returned, so the calling test
// keeps running and reports its own failures too.
enrollment::Invite Invite() {
  Result<enrollment::Invite> invite = enrollment::ParseInvite(kToken);
  EXPECT_TRUE(invite.has_value());
  return invite.value_or(enrollment::Invite());
}

// Bad base64 or a length other than 32 records a failure and leaves the returned key zero-filled
// instead of partly copied.
Key25519 Key(std::string_view text) {
  Result<std::vector<std::uint8_t>> bytes = Base64Decode(text);
  EXPECT_TRUE(bytes.has_value() && bytes->size() == 32) << text;
  Key25519 key{};
  if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The first seconds of the years 0 and 10000 in UTC.
constexpr std::int64_t kYear0 = -62167219200;
// kYear10000 - 1 is the last second of year 9999, the latest creation time a record can hold.
constexpr std::int64_t kYear10000 = 253402300800;

// A whole second at offset 0, so tests that pass in other offsets or fractions can expect the
// stored time to equal this one.
Time Created() {
  Result<Time> time = ParseRFC3339("2024-05-06T07:08:09Z");
  EXPECT_TRUE(time.has_value());
  return time.value_or(Time());
}

// These options pass every check: the endpoint's port equals the listen port, and the keepalive
// has an endpoint to go with it.
EnrollmentOptions Options() {
  EnrollmentOptions options;
  options.Endpoint = "vpn.example.com:51820";
  options.PersistentKeepalive = 25;
  options.ListenPort = 51820;
  return options;
}

// Goes through the public constructor, so the record version is the default one, which the first
// test shows is 2.
Enrollment MustNew(const EnrollmentOptions& options = Options(),
                   std::string_view private_key = kPrivateKey) {
  Result<Enrollment> enrollment =
      NewWithOptions(kOrigin, Created(), Invite(), Key(private_key), options);
  EXPECT_TRUE(enrollment.has_value()) << enrollment.error().Text();
  return enrollment.value_or(Enrollment());
}

// Builds one enrollment and compares what it derived with values computed on their own from the
// public key and invite.
TEST(NewWithOptionsTest, DerivesEverything) {
  const Enrollment e = MustNew();
  EXPECT_EQ(e.RecordVersion(), 2);
  EXPECT_EQ(e.Origin(), kOrigin);
  EXPECT_EQ(e.Token(), kToken);
  EXPECT_EQ(e.Invite(), Invite());
  EXPECT_EQ(e.PrivateKey(), SecretKey(Key(kPrivateKey)));
  EXPECT_TRUE(e.CreatedAt().Equal(Created()));

  const profile::Profile profile = e.Profile();
  EXPECT_EQ(profile.ID, ProfileID(Invite()));
  EXPECT_EQ(profile.TalvaneURL, std::string(kOrigin) + "/peer");
  EXPECT_FALSE(profile.AllowInsecureHTTP);
  EXPECT_EQ(profile.NetworkUUID, kToken);
  EXPECT_EQ(profile.RefreshInterval, std::chrono::seconds(300));
  EXPECT_TRUE(profile.Validate().has_value()) << profile.Validate().error().Text();
  // The interface ID is "tvn-" followed by the ten profile ID characters that start at index 5, so
  // two enrollments with the same profile ID share it.
  EXPECT_EQ(e.InterfaceID(), "tvn-" + profile.ID.substr(5, 10));

  // Addressing is derived from the public key text and the invite, so node ID, mesh CIDRs and
  // local addresses must depend only on these two.
  Result<enrollment::Addressing> addressing = enrollment::DeriveAddressing(kPublicKey, Invite());
  ASSERT_TRUE(addressing.has_value());
  EXPECT_EQ(profile.NodeID, addressing->NodeID());
  EXPECT_EQ(profile.PermittedMeshCIDRs, addressing->PermittedMeshCIDRs());

  const bootstrap::Config config = e.Config();
  EXPECT_EQ(config.Version(), 1);
  EXPECT_EQ(config.LocalPublicKey(), kPublicKey);
  EXPECT_EQ(config.LocalAddresses(), addressing->LocalAddresses());
  EXPECT_EQ(config.Endpoint(), "vpn.example.com:51820");
  EXPECT_EQ(config.PersistentKeepalive(), std::optional<std::uint16_t>(25));
  EXPECT_EQ(config.ListenPort(), std::optional<std::uint16_t>(51820));
  // No option sets an MTU, so the config leaves it absent, and parseRecord refuses any record that
  // carries one.
  EXPECT_FALSE(config.MTU().has_value());
  EXPECT_TRUE(e.Validate().has_value());
}

// Same invite and different keys: profile ID, interface ID and permitted CIDRs depend only on the
// invite, while node ID and local addresses follow the key.
TEST(NewWithOptionsTest, TwoMachinesInOneMesh) {
  const Enrollment a = MustNew();
  const Enrollment b = MustNew(Options(), kOtherPrivateKey);
  EXPECT_EQ(a.Profile().ID, b.Profile().ID);
  EXPECT_EQ(a.InterfaceID(), b.InterfaceID());
  EXPECT_EQ(a.Profile().PermittedMeshCIDRs, b.Profile().PermittedMeshCIDRs);
  EXPECT_NE(a.Profile().NodeID, b.Profile().NodeID);
  EXPECT_NE(a.Config().LocalAddresses(), b.Config().LocalAddresses());
}

// Record version 1 gives exactly one permitted CIDR and one local address, both IPv6. A version 2
// record also writes the separate ipv4_ fields.
TEST(NewWithRecordVersionTest, Version1IsIPv6Only) {
  Result<Enrollment> e =
      newWithRecordVersion(1, kOrigin, Created(), Invite(), Key(kPrivateKey), Options());
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  EXPECT_EQ(e->RecordVersion(), 1);
  ASSERT_EQ(e->Profile().PermittedMeshCIDRs.size(), 1u);
  EXPECT_TRUE(e->Profile().PermittedMeshCIDRs[0].Is6());
  ASSERT_EQ(e->Config().LocalAddresses().size(), 1u);
  EXPECT_TRUE(e->Config().LocalAddresses()[0].Is6());
  EXPECT_TRUE(e->Validate().has_value());
}

// Each case changes one input or two from the valid set. Where two are bad, the expected message
// shows which check runs first: version, then invite, then origin, then key.
TEST(NewWithRecordVersionTest, Failures) {
  struct Case {
    std::string name;
    std::uint16_t version = 2;
    std::string origin = std::string(kOrigin);
    Time created = Created();
    enrollment::Invite invite = Invite();
    Key25519 key = Key(kPrivateKey);
    EnrollmentOptions options = Options();
    std::string message;
  };
  // Copies the valid key and changes one bit. The three low bits of byte 0 must be clear, and in
  // byte 31 bit 7 must be clear and bit 6 set, as in a clamped X25519 key.
  auto key_with = [](std::function<void(Key25519&)> change) {
    Key25519 key = Key(kPrivateKey);
    change(key);
    return key;
  };
  auto options_with = [](std::function<void(EnrollmentOptions&)> change) {
    EnrollmentOptions options = Options();
    change(options);
    return options;
  };
  // One message covers every bad version, and the key cases share one message, so nothing in the
  // text shows which bit was wrong.
  const std::string corrupt = "mesh enrollment record is corrupt";
  const std::string bad_key = "WireGuard private key is invalid";
  const std::string years = "enrollment creation time must be between years 0 and 9999";
  // In the time cases the zero time is refused even with an offset or within its first half
  // second, so the check looks at the instant's whole second and not at the offset or fraction.
  std::vector<Case> cases = {
      {.name = "version 0", .version = 0, .message = corrupt},
      {.name = "version 3", .version = 3, .message = corrupt},
      // The version is checked before everything else.
      {.name = "version 3 and bad invite",
       .version = 3,
       .invite = enrollment::Invite(),
       .message = corrupt},
      {.name = "invite",
       .invite = enrollment::Invite(),
       .message = "mesh invite token must be a canonical lowercase RFC 4122 UUIDv4"},
      {.name = "invite before origin",
       .origin = "http://x",
       .invite = enrollment::Invite(),
       .message = "mesh invite token must be a canonical lowercase RFC 4122 UUIDv4"},
      {.name = "origin http",
       .origin = "http://talvane.example.net",
       .message = "talvane origin must use https"},
      {.name = "origin path",
       .origin = "https://talvane.example.net/api",
       .message = "talvane must be an origin without credentials, path, query, or fragment"},
      {.name = "origin before key",
       .origin = "",
       .key = Key25519{},
       .message = "talvane origin is required without surrounding whitespace"},
      {.name = "zero key", .key = Key25519{}, .message = bad_key},
      {.name = "byte 0 bit 0",
       .key = key_with([](Key25519& k) { k[0] |= 0x01; }),
       .message = bad_key},
      {.name = "byte 0 bit 1",
       .key = key_with([](Key25519& k) { k[0] |= 0x02; }),
       .message = bad_key},
      {.name = "byte 0 bit 2",
       .key = key_with([](Key25519& k) { k[0] |= 0x04; }),
       .message = bad_key},
      {.name = "byte 31 top bit",
       .key = key_with([](Key25519& k) { k[31] |= 0x80; }),
       .message = bad_key},
      {.name = "byte 31 next bit clear",
       .key = key_with([](Key25519& k) { k[31] &= 0xBF; }),
       .message = bad_key},
      {.name = "keepalive without endpoint",
       .options = options_with([](EnrollmentOptions& o) { o.Endpoint.clear(); }),
       .message = "persistent keepalive requires an advertised endpoint"},
      {.name = "endpoint without listen port",
       .options = options_with([](EnrollmentOptions& o) { o.ListenPort.reset(); }),
       .message = "advertised endpoint requires an explicit matching listen port"},
      {.name = "endpoint with listen port 0",
       .options = options_with([](EnrollmentOptions& o) { o.ListenPort = 0; }),
       .message = "advertised endpoint requires an explicit matching listen port"},
      {.name = "endpoint invalid",
       .options = options_with([](EnrollmentOptions& o) { o.Endpoint = "vpn.example.com"; }),
       .message = "advertised endpoint is invalid"},
      {.name = "endpoint port differs",
       .options = options_with([](EnrollmentOptions& o) { o.Endpoint = "vpn.example.com:51821"; }),
       .message = "advertised endpoint port must match the listen port"},
      {.name = "keepalive 0 with endpoint",
       .options = options_with([](EnrollmentOptions& o) { o.PersistentKeepalive = 0; }),
       .message = "constructing mesh bootstrap config: persistent keepalive must be omitted or "
                  "between 1 and 65535"},
      {.name = "zero time", .created = Time(), .message = "enrollment creation time is required"},
      {.name = "zero time in another zone",
       .created = Time().WithOffset(3600),
       .message = "enrollment creation time is required"},
      {.name = "within the zero second",
       .created = Time().Add(std::chrono::milliseconds(500)),
       .message = "enrollment creation time is required"},
      {.name = "year 10000", .created = Time::FromUnix(kYear10000, 0), .message = years},
      {.name = "year -1", .created = Time::FromUnix(kYear0 - 1, 0), .message = years},
      {.name = "latest instant",
       .created = Time::FromUnix(std::numeric_limits<std::int64_t>::max(), 999999999),
       .message = years},
      {.name = "earliest instant",
       .created = Time::FromUnix(std::numeric_limits<std::int64_t>::min(), 0),
       .message = years},
  };
  // Every case must fail with exactly its message, and no message may contain any part of the
  // invite token.
  for (const Case& c : cases) {
    Result<Enrollment> e =
        newWithRecordVersion(c.version, c.origin, c.created, c.invite, c.key, c.options);
    ASSERT_FALSE(e.has_value()) << c.name;
    EXPECT_EQ(e.error().Text(), c.message) << c.name;
    EXPECT_EQ(e.error().Text().find("3f2504e0"), std::string::npos);
  }
  // The public constructor runs the same invite check, and the error also matches the sentinel
  // through SameAs, not only by its text.
  Result<Enrollment> e =
      NewWithOptions(kOrigin, Created(), enrollment::Invite(), Key(kPrivateKey), Options());
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().SameAs(ErrInvalidInvite));
  // A version other than 1 or 2 is a corrupt record, the same error that a bad stored record
  // gives.
  e = newWithRecordVersion(7, kOrigin, Created(), Invite(), Key(kPrivateKey), Options());
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().SameAs(ErrCorruptRecord));
}

// Option sets that must be accepted: no options at all, a listen port alone, and an endpoint with
// a matching port and no keepalive.
TEST(NewWithOptionsTest, AcceptedOptions) {
  struct Case {
    std::string name;
    EnrollmentOptions options;
    std::string endpoint;
  };
  // The endpoint is stored normalised. "VPN.Example.COM.:051820" loses its case, its trailing dot
  // and the leading zero of its port, giving "vpn.example.com:51820", and an IPv6 literal is
  // lowercased.
  const Case cases[] = {
      {"nothing", {}, ""},
      {"listen port alone", {.ListenPort = 40000}, ""},
      {"endpoint normalised",
       {.Endpoint = "VPN.Example.COM.:051820", .ListenPort = 51820},
       "vpn.example.com:51820"},
      {"IPv6 endpoint",
       {.Endpoint = "[2001:DB8::1]:51820", .ListenPort = 51820},
       "[2001:db8::1]:51820"},
      {"endpoint without keepalive",
       {.Endpoint = "198.51.100.7:1", .ListenPort = 1},
       "198.51.100.7:1"},
  };
  for (const Case& c : cases) {
    Result<Enrollment> e =
        NewWithOptions(kOrigin, Created(), Invite(), Key(kPrivateKey), c.options);
    ASSERT_TRUE(e.has_value()) << c.name << ": " << e.error().Text();
    EXPECT_EQ(e->Config().Endpoint(), c.endpoint) << c.name;
    // Listen port and keepalive come through unchanged, and an absent one stays absent.
    EXPECT_EQ(e->Config().ListenPort(), c.options.ListenPort) << c.name;
    EXPECT_EQ(e->Config().PersistentKeepalive(), c.options.PersistentKeepalive) << c.name;
    EXPECT_TRUE(e->Validate().has_value()) << c.name;
  }
}

// CanonicalTalvaneOrigin accepts the canonical text with one trailing "/" and returns it without
// the slash, so the result equals an enrollment built from kOrigin.
TEST(NewWithOptionsTest, OriginWithTrailingSlashIsStoredWithout) {
  Result<Enrollment> e =
      NewWithOptions(std::string(kOrigin) + "/", Created(), Invite(), Key(kPrivateKey), Options());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Origin(), kOrigin);
  EXPECT_EQ(e->Profile().TalvaneURL, std::string(kOrigin) + "/peer");
  EXPECT_TRUE(e->Equal(MustNew()));
}

// 09:08:09.987654321+02:00 is 07:08:09.987654321 in UTC. Dropping the offset and the fraction
// gives exactly Created(), so the two enrollments are Equal.
TEST(NewWithOptionsTest, CreationTimeIsTruncatedToUTCSeconds) {
  Result<Time> created = ParseRFC3339("2024-05-06T09:08:09.987654321+02:00");
  ASSERT_TRUE(created.has_value());
  Result<Enrollment> e = NewWithOptions(kOrigin, *created, Invite(), Key(kPrivateKey), Options());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->CreatedAt(), Created());  // same instant and offset 0
  EXPECT_EQ(e->CreatedAt().Offset(), 0);
  EXPECT_EQ(e->CreatedAt().Nanosecond(), 0);
  EXPECT_TRUE(e->Validate().has_value());
  EXPECT_TRUE(e->Equal(MustNew()));

  // Before 1970 the second is still the one the instant lies in.
  Result<Time> old = ParseRFC3339("1969-12-31T23:59:59.5Z");
  ASSERT_TRUE(old.has_value());
  e = NewWithOptions(kOrigin, *old, Invite(), Key(kPrivateKey), Options());
  ASSERT_TRUE(e.has_value());
  // 23:59:59.5 on the last day of 1969 is Unix time -0.5. The second holding it starts at -1, so
  // truncation rounds down and not toward zero, which would give 0.
  EXPECT_EQ(e->CreatedAt().Unix(), -1);
}

// Every enrollment that can be made can be written: the record holds the
// creation time with a four-digit year.
TEST(NewWithOptionsTest, CreationTimesAtTheEndsOfTheYearsARecordCanHold) {
  struct Case {
    Time created;
    std::string text;
  };
  // The first and last second of the years 0 to 9999, each written in UTC. The fraction 999999999
  // is dropped, and a time given at another offset still counts its year in UTC.
  const Case cases[] = {
      {Time::FromUnix(kYear0, 0), "0000-01-01T00:00:00Z"},
      {Time::FromUnix(kYear10000 - 1, 999999999), "9999-12-31T23:59:59Z"},
      // The year counts in UTC, not in the offset the time was given in.
      {Time::FromUnix(kYear10000 - 1, 0).WithOffset(3600), "9999-12-31T23:59:59Z"},
      {Time::FromUnix(kYear0, 0).WithOffset(-3600), "0000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    Result<Enrollment> e =
        NewWithOptions(kOrigin, c.created, Invite(), Key(kPrivateKey), Options());
    ASSERT_TRUE(e.has_value()) << c.text << ": " << e.error().Text();
    EXPECT_TRUE(e->Validate().has_value()) << c.text;
    Result<std::string> record = e->MarshalRecord();
    ASSERT_TRUE(record.has_value()) << c.text << ": " << record.error().Text();
    // The record must hold the creation time as UTC text, and parsing the record must give back an
    // enrollment Equal to the one written.
    EXPECT_NE(record->find("\"created_at\":\"" + c.text + "\""), std::string::npos) << *record;
    Result<Enrollment> parsed = ParseRecord(*record);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_TRUE(parsed->Equal(*e)) << c.text;
  }
}

// A default-constructed Enrollment fails Validate with ErrCorruptRecord. MustNew({}) shows that an
// enrollment with no options at all is valid.
TEST(EnrollmentTest, ValidateRefusesTheZeroEnrollment) {
  Result<void> valid = Enrollment().Validate();
  ASSERT_FALSE(valid.has_value());
  EXPECT_TRUE(valid.error().SameAs(ErrCorruptRecord));
  EXPECT_TRUE(MustNew().Validate().has_value());
  EXPECT_TRUE(MustNew({}).Validate().has_value());
}

// Equal compares everything. MatchesCandidate ignores the private key and the creation time but
// notices the endpoint, keepalive, listen port, origin and invite.
TEST(EnrollmentTest, EqualAndMatchesCandidate) {
  const Enrollment base = MustNew();
  const Enrollment same = MustNew();
  EXPECT_TRUE(base.Equal(same));
  EXPECT_TRUE(base.MatchesCandidate(same));

  // Another private key and creation time: a candidate that matches but is
  // not equal.
  Result<Enrollment> later = NewWithOptions(kOrigin, Created().Add(std::chrono::hours(1)), Invite(),
                                            Key(kOtherPrivateKey), Options());
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(base.MatchesCandidate(*later));
  EXPECT_FALSE(base.Equal(*later));

  Result<Enrollment> later_same_key = NewWithOptions(
      kOrigin, Created().Add(std::chrono::seconds(1)), Invite(), Key(kPrivateKey), Options());
  ASSERT_TRUE(later_same_key.has_value());
  EXPECT_FALSE(base.Equal(*later_same_key));
  EXPECT_TRUE(base.MatchesCandidate(*later_same_key));

  struct Case {
    std::string name;
    EnrollmentOptions options;
    std::string origin = std::string(kOrigin);
    bool other_invite = false;
  };
  // Each case changes one public setting from Options(). "no endpoint" drops both the endpoint and
  // its keepalive, and "listen port" moves the endpoint's port along with it so the options stay
  // valid.
  const Case differing[] = {
      {"no endpoint", {.ListenPort = 51820}},
      {"endpoint",
       {.Endpoint = "vpn2.example.com:51820", .PersistentKeepalive = 25, .ListenPort = 51820}},
      {"keepalive",
       {.Endpoint = "vpn.example.com:51820", .PersistentKeepalive = 26, .ListenPort = 51820}},
      {"keepalive absent", {.Endpoint = "vpn.example.com:51820", .ListenPort = 51820}},
      {"listen port",
       {.Endpoint = "vpn.example.com:51821", .PersistentKeepalive = 25, .ListenPort = 51821}},
      {"origin", Options(), "https://talvane2.example.net"},
      {"invite", Options(), std::string(kOrigin), true},
  };
  for (const Case& c : differing) {
    enrollment::Invite invite = Invite();
    if (c.other_invite) {
      Result<enrollment::Invite> other =
          enrollment::ParseInvite("3f2504e0-4f89-41d3-9a0c-0305e82c3302");
      ASSERT_TRUE(other.has_value());
      invite = *other;
    }
    Result<Enrollment> candidate =
        NewWithOptions(c.origin, Created(), invite, Key(kPrivateKey), c.options);
    ASSERT_TRUE(candidate.has_value()) << c.name << ": " << candidate.error().Text();
    EXPECT_FALSE(base.MatchesCandidate(*candidate)) << c.name;
    EXPECT_FALSE(base.Equal(*candidate)) << c.name;
  }

  // A listen port that goes from absent to present.
  const Enrollment no_port = MustNew({});
  const Enrollment with_port = MustNew({.ListenPort = 40000});
  EXPECT_FALSE(no_port.MatchesCandidate(with_port));
  EXPECT_FALSE(with_port.MatchesCandidate(no_port));
  EXPECT_TRUE(no_port.MatchesCandidate(MustNew({})));

  // Record version 1 against 2: the public parts differ.
  Result<Enrollment> v1 =
      newWithRecordVersion(1, kOrigin, Created(), Invite(), Key(kPrivateKey), Options());
  ASSERT_TRUE(v1.has_value());
  EXPECT_FALSE(base.Equal(*v1));
  EXPECT_TRUE(base.MatchesCandidate(*v1));
  EXPECT_TRUE(samePublicEnrollment(*v1, *v1));
  EXPECT_FALSE(samePublicEnrollment(base, *v1));
}

// String, Format with any verb, gtest printing and LogValue all give one fixed text. It shows only
// whether profile and config are set and replaces the token and private key with "[redacted]".
TEST(EnrollmentTest, TextFormIsRedacted) {
  const Enrollment e = MustNew();
  const std::string want =
      "meshprofile.Enrollment{profile_set:true config_set:true token:[redacted] "
      "private_key:[redacted]}";
  EXPECT_EQ(e.String(), want);
  for (const char* verb : {"%v", "%s", "%+v", "%q", "%d", "%x", "%-90v"})
    EXPECT_EQ(Format(verb, e), want) << verb;
  EXPECT_EQ(::testing::PrintToString(e), want);
  EXPECT_EQ(e.LogValue(), want);
  EXPECT_EQ(Enrollment().String(),
            "meshprofile.Enrollment{profile_set:false config_set:false token:[redacted] "
            "private_key:[redacted]}");
  // No prefix of the token, private key or public key may appear in any formatting.
  for (const char* verb : {"%v", "%q", "%d", "%x"}) {
    const std::string text = Format(verb, e);
    EXPECT_EQ(text.find("3f2504e0"), std::string::npos) << verb;
    EXPECT_EQ(text.find(kPrivateKey.substr(0, 8)), std::string::npos) << verb;
    EXPECT_EQ(text.find(kPublicKey.substr(0, 8)), std::string::npos) << verb;
  }
  // A SecretKey printed on its own shows only a fixed placeholder.
  EXPECT_EQ(::testing::PrintToString(e.PrivateKey()), "[redacted private key]");
}

}  // namespace
}  // namespace tvn::meshprofile
