/*
 * Tests the menu state: building it from enrollments, the checks on one entry, how the machine is
 * named, and the JSON form. The helpers make an enrollment from an index and a time, and take both
 * the token and the X25519 private key from the index, so each index has its own token and key.
 * Most entry tests start from ValidEntry, a freshly built entry, change one field and compare the
 * exact error text. The JSON tests write with writeMenuStateJSON, read back through ParseJSONValue
 * and readMenuStateJSON, and compare both the value and the rewritten text.
 */
#include "cmd/talvane/menu/menu_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/rfc3339.h"
#include "base/sha256.h"
#include "base/x25519.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/enrollment.h"

namespace tvn::program {
namespace {

// Every test enrollment is made with this origin, and the URL and origin checks compare against
// it. Its https form, with no path, port or trailing slash, is what validate accepts as built.
constexpr std::string_view kOrigin = "https://talvane.example.net";
constexpr std::int64_t kCreated = 1714979289;  // 2024-05-06T07:08:09Z

// A canonical version 4 Mesh Token made from `index`.
std::string TestToken(std::uint32_t index) {
  // The 36 characters and the terminating NUL fit in 40. Index 14 holds the version digit '4'.
  // Index 1 gives 00000001-0000-4000-8000-000000001eef, because 1 * 7919 is 0x1eef. The product
  // wraps modulo 2^32, so it never needs more than the 12 digits.
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", index, index * 7919u);
  return text;
}

Key25519 TestPrivateKey(std::uint32_t index) {
  // Hashing a text that contains the index gives 32 fixed bytes, so each index has its own key
  // without any random source. Clamping then adjusts the bits as X25519 requires.
  const Sha256Digest digest = Sha256("menu state test key " + std::to_string(index));
  Key25519 key{};
  std::copy(digest.begin(), digest.end(), key.begin());
  ClampX25519PrivateKey(key);
  return key;
}

meshprofile::Enrollment TestEnrollment(std::uint32_t index, const Time& created,
                                       const meshprofile::EnrollmentOptions& options = {}) {
  // A parse failure is recorded, but the test goes on with the zero enrollment. A build refuses
  // that enrollment as corrupt, so the later checks fail instead of crashing.
  Result<enrollment::Invite> invite = enrollment::ParseInvite(TestToken(index));
  EXPECT_TRUE(invite.has_value());
  if (!invite) return {};
  Result<meshprofile::Enrollment> made =
      meshprofile::NewWithOptions(kOrigin, created, *invite, TestPrivateKey(index), options);
  // The streamed text is evaluated only when the expectation fails, so error() is read only from a
  // failed result.
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  return made.value_or(meshprofile::Enrollment());
}

meshprofile::Enrollment TestEnrollment(std::uint32_t index) {
  // A whole second with no fraction, in UTC, which AddedAt shows unchanged.
  return TestEnrollment(index, Time::FromUnix(kCreated, 0));
}

menuState MustBuild(std::span<const meshprofile::Enrollment> enrollments,
                    const std::map<std::string, bool>& keys = {}) {
  Result<menuState> state = buildMenuStateWithNetworkKeys(enrollments, keys);
  EXPECT_TRUE(state.has_value()) << state.error().Text();
  // On failure the zero state is returned, and its Meshes is absent, so a caller's has_value
  // assertion stops the test.
  return state.value_or(menuState());
}

// A valid entry, as a build makes it, for the checks to break one field at a
// time.
menuMesh ValidEntry() {
  // Index 1 at kCreated with default options. The dashboard URL test relies on this entry carrying
  // TestToken(1).
  const meshprofile::Enrollment enrollments[] = {TestEnrollment(1)};
  menuState state = MustBuild(enrollments);
  // This guards front() when the build failed or returned a different count.
  if (!state.Meshes || state.Meshes->size() != 1) {
    ADD_FAILURE() << "no entry built";
    return {};
  }
  return state.Meshes->front();
}

// The writer's text is one compact line with no blanks, and the expected strings are written that
// way.
std::string WriteJSON(const menuState& state) {
  JSONWriter writer;
  writeMenuStateJSON(writer, state);
  return writer.Take();
}

Result<menuState> ReadJSON(std::string_view text) {
  Result<nlohmann::json> value = ParseJSONValue(text);
  // Text that is not JSON fails here with the parser's error, before the strict reader sees it.
  if (!value) return value.error();
  return readMenuStateJSON(*value);
}

// --- Building the state.

TEST(BuildMenuStateTest, OldestFirstAndProfileIDOrderWithinOneSecond) {
  // Three meshes joined in the same second (a fraction apart, which the
  // enrollment drops), one earlier and one later.
  const std::vector<meshprofile::Enrollment> enrollments = {
      TestEnrollment(1, Time::FromUnix(kCreated, 0)),
      TestEnrollment(2, Time::FromUnix(kCreated + 60, 0)),
      TestEnrollment(3, Time::FromUnix(kCreated, 900000000)),
      TestEnrollment(4, Time::FromUnix(kCreated - 60, 0)),
      TestEnrollment(5, Time::FromUnix(kCreated, 500000000)),
  };
  // The fractions 0, .9 and .5 are dropped, so these three tie on time and their order falls to
  // the profile ID. Sorting the IDs here gives that order, whatever the IDs turn out to be.
  std::vector<std::string> sameSecond = {enrollments[0].Profile().ID, enrollments[2].Profile().ID,
                                         enrollments[4].Profile().ID};
  std::sort(sameSecond.begin(), sameSecond.end());
  // The expected order is index 4 (60 seconds earlier), then the three tied entries, then index 2
  // (60 seconds later).
  const std::vector<std::string> want = {enrollments[3].Profile().ID, sameSecond[0], sameSecond[1],
                                         sameSecond[2], enrollments[1].Profile().ID};

  // The order of the input does not matter.
  std::vector<meshprofile::Enrollment> reversed(enrollments.rbegin(), enrollments.rend());
  // The given order and its reverse must give the same list, so the build has to sort rather than
  // keep the input order.
  const std::vector<meshprofile::Enrollment>* inputs[] = {&enrollments, &reversed};
  for (const std::vector<meshprofile::Enrollment>* input : inputs) {
    const menuState state = MustBuild(*input);
    ASSERT_TRUE(state.Meshes.has_value());
    std::vector<std::string> got;
    for (const menuMesh& mesh : *state.Meshes)
      got.push_back(mesh.ProfileID);
    EXPECT_EQ(got, want);
  }
}

TEST(BuildMenuStateTest, EntryFieldsComeFromTheEnrollment) {
  // Created with a fraction of a second in a zone east of UTC.
  const Time created = Time::FromUnix(kCreated, 250000000).WithOffset(2 * 3600);
  // Index 7 is created a quarter second after kCreated at a +02:00 offset. AddedAt must still come
  // out in UTC, with Z and no fraction, the same text kCreated gives.
  const meshprofile::Enrollment enrollments[] = {
      TestEnrollment(7, created), TestEnrollment(8, Time::FromUnix(kCreated + 1, 0)),
      TestEnrollment(9, Time::FromUnix(kCreated + 2, 0))};
  // Only two of the three profile IDs are in the key map, one true and one false. The third is
  // absent.
  const std::map<std::string, bool> keys = {{enrollments[0].Profile().ID, true},
                                            {enrollments[1].Profile().ID, false}};
  const menuState state = MustBuild(enrollments, keys);
  EXPECT_EQ(state.Version, 3);
  ASSERT_TRUE(state.Meshes.has_value());
  ASSERT_EQ(state.Meshes->size(), 3u);

  const menuMesh& first = (*state.Meshes)[0];
  // The entry must copy the enrollment's own local addresses as prefix text, the IPv4 one first
  // and the IPv6 one second.
  const std::vector<IPPrefix> local = enrollments[0].Config().LocalAddresses();
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(first.ProfileID, enrollments[0].Profile().ID);
  EXPECT_EQ(first.Origin, kOrigin);
  EXPECT_EQ(first.Token, TestToken(7));
  EXPECT_EQ(first.IPv4Address, local[0].String());
  EXPECT_TRUE(first.IPv4Address.starts_with("10.") && first.IPv4Address.ends_with("/32"))
      << first.IPv4Address;
  EXPECT_EQ(first.IPv6Address, local[1].String());
  EXPECT_TRUE(first.IPv6Address.starts_with("fd") && first.IPv6Address.ends_with("/128"))
      << first.IPv6Address;
  EXPECT_EQ(first.AddedAt, "2024-05-06T07:08:09Z");
  EXPECT_TRUE(first.validate().has_value());

  // A key stored, a key marked absent, and no entry in the key set.
  EXPECT_TRUE((*state.Meshes)[0].NetworkKeySet);
  EXPECT_FALSE((*state.Meshes)[1].NetworkKeySet);
  EXPECT_FALSE((*state.Meshes)[2].NetworkKeySet);
  // Adding 2 seconds to kCreated moves the seconds field from 09 to 11.
  EXPECT_EQ((*state.Meshes)[2].AddedAt, "2024-05-06T07:08:11Z");
}

TEST(BuildMenuStateTest, MachineIdentifierOfEachKindOfEndpoint) {
  struct Case {
    std::string name;
    meshprofile::EnrollmentOptions options;
    std::string want;  // empty: the alias of the public key
  };
  // An IP literal or a missing endpoint gives no host name, so in those cases the identifier falls
  // back to the key's alias.
  const Case cases[] = {
      {"host name in capitals with a trailing dot",
       {.Endpoint = "vpn.Example.org.:51820", .ListenPort = 51820},
       "vpn.example.org"},
      {"IPv4 endpoint", {.Endpoint = "203.0.113.7:51820", .ListenPort = 51820}, ""},
      {"IPv6 endpoint", {.Endpoint = "[2001:db8::7]:51820", .ListenPort = 51820}, ""},
      {"no endpoint", {.ListenPort = 51820}, ""},
      {"nothing given", {}, ""},
  };
  for (const Case& c : cases) {
    // Every case uses index 11; only the options differ.
    const meshprofile::Enrollment enrollment =
        TestEnrollment(11, Time::FromUnix(kCreated, 0), c.options);
    // The node ID of an enrollment is always the derived form, which is
    // never shown.
    ASSERT_TRUE(opaqueMenuNodeID(enrollment.Profile().NodeID)) << enrollment.Profile().NodeID;
    // The alias is computed the same way the fallback computes it, so the expectation does not
    // hard-code any words.
    const std::string alias = menuMachineAlias(enrollment.Config().LocalPublicKey());
    ASSERT_FALSE(alias.empty());
    const std::string want = c.want.empty() ? alias : c.want;
    EXPECT_EQ(menuMachineIdentifier(enrollment), want) << c.name;
    const meshprofile::Enrollment enrollments[] = {enrollment};
    // The name is checked both directly and through a build, so the build must use the same
    // naming.
    const menuState state = MustBuild(enrollments);
    ASSERT_TRUE(state.Meshes && state.Meshes->size() == 1) << c.name;
    EXPECT_EQ(state.Meshes->front().MachineIdentifier, want) << c.name;
  }
}

TEST(BuildMenuStateTest, ACorruptEnrollmentFailsTheWholeState) {
  // The zero enrollment stands for any record that is not what its inputs
  // derive; wherever it stands in the list, nothing is returned.
  for (std::size_t at = 0; at < 3; ++at) {
    std::vector<meshprofile::Enrollment> enrollments = {TestEnrollment(1), TestEnrollment(2)};
    // The cast turns the size_t position into the iterator's signed difference type.
    enrollments.insert(enrollments.begin() + static_cast<std::ptrdiff_t>(at),
                       meshprofile::Enrollment());
    Result<menuState> state = buildMenuStateWithNetworkKeys(enrollments, {});
    ASSERT_FALSE(state.has_value()) << at;
    // Both the error's identity and its exact text are checked, so a caller may match on either.
    EXPECT_TRUE(state.error().SameAs(meshprofile::ErrCorruptRecord)) << state.error().Text();
    EXPECT_EQ(state.error().Text(), "mesh enrollment record is corrupt");
  }
}

TEST(BuildMenuStateTest, NoEnrollmentsIsAnEmptyListOfVersion3) {
  // An empty span gives a present but empty list, not the absent zero state. The JSON therefore
  // shows [] rather than null.
  const menuState state = MustBuild({});
  // kMenuStateVersion is 3, the same number the JSON and text forms below show.
  EXPECT_EQ(state.Version, kMenuStateVersion);
  ASSERT_TRUE(state.Meshes.has_value());
  EXPECT_TRUE(state.Meshes->empty());
  EXPECT_EQ(WriteJSON(state), R"({"version":3,"meshes":[]})");
  EXPECT_EQ(state.String(), "menuState{version:3 meshes:0}");
}

TEST(MenuStateTest, TextFormNeverShowsATokenOrAnAddress) {
  const meshprofile::Enrollment enrollments[] = {TestEnrollment(1), TestEnrollment(2)};
  const menuState state = MustBuild(enrollments);
  // Only the version and the count appear. The zero state counts its absent list as 0 meshes.
  EXPECT_EQ(state.String(), "menuState{version:3 meshes:2}");
  EXPECT_EQ(menuState().String(), "menuState{version:0 meshes:0}");
}

// --- The checks of one entry.

TEST(MenuMeshValidateTest, EachRuleWithItsMessage) {
  struct Case {
    std::string name;
    void (*change)(menuMesh&);
    std::string error;  // empty: accepted
  };
  // The limits are exact. 253 characters pass and 254 fail. An origin may carry a port but no
  // path, trailing slash or http scheme. A time written in another offset passes, while a fraction
  // or a written-out +00:00 fails.
  const Case cases[] = {
      {"as built", [](menuMesh&) {}, ""},
      {"profile ID in capitals",
       [](menuMesh& m) {
         // Starting at 5 leaves the first five characters as built and raises only the characters
         // after them. The failure therefore comes from the capitals, not from the prefix.
         for (std::size_t i = 5; i < m.ProfileID.size(); ++i)
           m.ProfileID[i] =
               static_cast<char>(std::toupper(static_cast<unsigned char>(m.ProfileID[i])));
       },
       "menu mesh profile ID is invalid"},
      {"profile ID one digit short", [](menuMesh& m) { m.ProfileID.pop_back(); },
       "menu mesh profile ID is invalid"},
      {"profile ID one digit long", [](menuMesh& m) { m.ProfileID += "0"; },
       "menu mesh profile ID is invalid"},
      {"profile ID with another prefix", [](menuMesh& m) { m.ProfileID[4] = '_'; },
       "menu mesh profile ID is invalid"},
      {"empty profile ID", [](menuMesh& m) { m.ProfileID.clear(); },
       "menu mesh profile ID is invalid"},
      {"origin with a trailing slash", [](menuMesh& m) { m.Origin += "/"; },
       "menu mesh origin is invalid"},
      {"http origin", [](menuMesh& m) { m.Origin = "http://talvane.example.net"; },
       "menu mesh origin is invalid"},
      {"origin with a path", [](menuMesh& m) { m.Origin += "/api"; },
       "menu mesh origin is invalid"},
      {"empty origin", [](menuMesh& m) { m.Origin.clear(); }, "menu mesh origin is invalid"},
      {"origin with a port", [](menuMesh& m) { m.Origin = "https://talvane.example.net:8443"; },
       ""},
      {"token in capitals",
       [](menuMesh& m) {
         // Raising the whole token turns its hex letters into capitals, and only the lower-case
         // form is accepted.
         for (char& c : m.Token)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "menu mesh token is invalid"},
      {"token with a line end", [](menuMesh& m) { m.Token += "\n"; }, "menu mesh token is invalid"},
      {"token of version 3", [](menuMesh& m) { m.Token[14] = '3'; }, "menu mesh token is invalid"},
      {"empty machine identifier", [](menuMesh& m) { m.MachineIdentifier.clear(); },
       "menu machine identifier is invalid"},
      {"machine identifier of 254 characters",
       [](menuMesh& m) { m.MachineIdentifier = std::string(254, 'a'); },
       "menu machine identifier is invalid"},
      {"machine identifier of 253 characters",
       [](menuMesh& m) { m.MachineIdentifier = std::string(253, 'a'); }, ""},
      {"machine identifier with a blank", [](menuMesh& m) { m.MachineIdentifier = "my pc"; },
       "menu machine identifier is invalid"},
      {"machine identifier with every allowed kind",
       [](menuMesh& m) { m.MachineIdentifier = "Host_1.example:v6-x"; }, ""},
      {"IPv4 address outside 10/8", [](menuMesh& m) { m.IPv4Address = "192.168.1.7/32"; },
       "menu mesh IPv4 address is invalid"},
      {"IPv4 address of a wider prefix", [](menuMesh& m) { m.IPv4Address = "10.1.2.3/24"; },
       "menu mesh IPv4 address is invalid"},
      {"IPv4 address without length", [](menuMesh& m) { m.IPv4Address = "10.1.2.3"; },
       "menu mesh IPv4 address is invalid"},
      {"IPv4 address written mapped", [](menuMesh& m) { m.IPv4Address = "::ffff:10.1.2.3/128"; },
       "menu mesh IPv4 address is invalid"},
      {"empty IPv4 address", [](menuMesh& m) { m.IPv4Address.clear(); },
       "menu mesh IPv4 address is invalid"},
      {"IPv6 address of a wider prefix", [](menuMesh& m) { m.IPv6Address = "fd00:1::1/64"; },
       "menu mesh IPv6 address is invalid"},
      {"IPv4-mapped IPv6 address", [](menuMesh& m) { m.IPv6Address = "::ffff:10.1.2.3/128"; },
       "menu mesh IPv6 address is invalid"},
      {"link-local IPv6 address", [](menuMesh& m) { m.IPv6Address = "fe80::1/128"; },
       "menu mesh IPv6 address is invalid"},
      {"loopback IPv6 address", [](menuMesh& m) { m.IPv6Address = "::1/128"; },
       "menu mesh IPv6 address is invalid"},
      {"multicast IPv6 address", [](menuMesh& m) { m.IPv6Address = "ff02::1/128"; },
       "menu mesh IPv6 address is invalid"},
      {"empty IPv6 address", [](menuMesh& m) { m.IPv6Address.clear(); },
       "menu mesh IPv6 address is invalid"},
      {"global IPv6 address", [](menuMesh& m) { m.IPv6Address = "2001:db8::1/128"; }, ""},
      {"creation time with a fraction", [](menuMesh& m) { m.AddedAt = "2024-05-06T07:08:09.5Z"; },
       "menu mesh creation time is invalid"},
      {"creation time with a zero offset written out",
       [](menuMesh& m) { m.AddedAt = "2024-05-06T07:08:09+00:00"; },
       "menu mesh creation time is invalid"},
      {"creation time with a blank", [](menuMesh& m) { m.AddedAt = "2024-05-06 07:08:09Z"; },
       "menu mesh creation time is invalid"},
      {"empty creation time", [](menuMesh& m) { m.AddedAt.clear(); },
       "menu mesh creation time is invalid"},
      // Written again in its own offset it is the same text.
      {"creation time in another offset",
       [](menuMesh& m) { m.AddedAt = "2024-05-06T09:08:09+02:00"; }, ""},
      {"network key flag", [](menuMesh& m) { m.NetworkKeySet = !m.NetworkKeySet; }, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh entry, so no change carries over into the next case.
    menuMesh mesh = ValidEntry();
    c.change(mesh);
    const Result<void> valid = mesh.validate();
    if (c.error.empty()) {
      // error() is streamed only when the expectation fails.
      EXPECT_TRUE(valid.has_value()) << c.name << ": " << valid.error().Text();
    } else {
      ASSERT_FALSE(valid.has_value()) << c.name;
      EXPECT_EQ(valid.error().Text(), c.error) << c.name;
    }
  }
}

TEST(MenuMeshValidateTest, TheFirstBrokenRuleInOrderDecides) {
  // Break every rule, then mend them from the first on: each time the next
  // rule's message is the one returned.
  const menuMesh valid = ValidEntry();
  // A default entry has every text field empty, so every rule is broken at the start.
  menuMesh mesh;
  // The flag is set so that the final check shows it plays no part in validation.
  mesh.NetworkKeySet = true;
  struct Step {
    std::string error;
    void (*mend)(menuMesh& mesh, const menuMesh& valid);
  };
  const Step steps[] = {
      {"menu mesh profile ID is invalid",
       [](menuMesh& m, const menuMesh& v) { m.ProfileID = v.ProfileID; }},
      {"menu mesh origin is invalid", [](menuMesh& m, const menuMesh& v) { m.Origin = v.Origin; }},
      {"menu mesh token is invalid", [](menuMesh& m, const menuMesh& v) { m.Token = v.Token; }},
      {"menu machine identifier is invalid",
       [](menuMesh& m, const menuMesh& v) { m.MachineIdentifier = v.MachineIdentifier; }},
      {"menu mesh IPv4 address is invalid",
       [](menuMesh& m, const menuMesh& v) { m.IPv4Address = v.IPv4Address; }},
      {"menu mesh IPv6 address is invalid",
       [](menuMesh& m, const menuMesh& v) { m.IPv6Address = v.IPv6Address; }},
      {"menu mesh creation time is invalid",
       [](menuMesh& m, const menuMesh& v) { m.AddedAt = v.AddedAt; }},
  };
  // Each round checks the message of the first rule still broken, then mends only that field.
  // After seven mends the entry passes.
  for (const Step& step : steps) {
    const Result<void> result = mesh.validate();
    ASSERT_FALSE(result.has_value()) << step.error;
    EXPECT_EQ(result.error().Text(), step.error);
    step.mend(mesh, valid);
  }
  EXPECT_TRUE(mesh.validate().has_value());
}

TEST(MenuMeshDashboardURLTest, OriginPathAndEscapedToken) {
  const menuMesh mesh = ValidEntry();
  Result<std::string> url = mesh.dashboardURL();
  ASSERT_TRUE(url.has_value()) << url.error().Text();
  // The test token has only hex digits and hyphens, so it appears after the query key unchanged.
  EXPECT_EQ(*url, "https://talvane.example.net/mesh?token=" + TestToken(1));

  menuMesh withPort = mesh;
  // A port in the origin is kept in front of the path.
  withPort.Origin = "https://talvane.example.net:8443";
  EXPECT_EQ(withPort.dashboardURL().value_or(""),
            "https://talvane.example.net:8443/mesh?token=" + TestToken(1));
}

TEST(MenuMeshDashboardURLTest, AnInvalidEntryGivesItsValidationError) {
  struct Case {
    void (*change)(menuMesh&);
    std::string error;
  };
  // The creation-time case shows that a URL is refused even for a field the URL does not use,
  // because dashboardURL returns the whole entry's validation error.
  const Case cases[] = {
      // A token that would need escaping is no Mesh Token: no URL is made.
      {[](menuMesh& m) { m.Token = "a b&c=d#e"; }, "menu mesh token is invalid"},
      {[](menuMesh& m) { m.Origin = "https://talvane.example.net/x?y"; },
       "menu mesh origin is invalid"},
      {[](menuMesh& m) { m.AddedAt.clear(); }, "menu mesh creation time is invalid"},
  };
  for (const Case& c : cases) {
    menuMesh mesh = ValidEntry();
    c.change(mesh);
    Result<std::string> url = mesh.dashboardURL();
    ASSERT_FALSE(url.has_value()) << c.error;
    EXPECT_EQ(url.error().Text(), c.error);
  }
}

// --- How the machine is named.

TEST(MenuMachineIdentifierTest, OpaqueNodeID) {
  struct Case {
    std::string nodeID;
    bool opaque;
  };
  // The derived form needs exactly 20 lower-case digits after the prefix, and the prefix is
  // case-sensitive. The all-zero form still counts as derived.
  const Case cases[] = {
      {"node-0123456789abcdef0123", true},
      {"node-00000000000000000000", true},
      {"node-0123456789abcdef012", false},    // 19 digits
      {"node-0123456789abcdef01234", false},  // 21 digits
      {"node-0123456789ABCDEF0123", false},   // capitals
      {"node-0123456789abcdef012g", false},
      {"Node-0123456789abcdef0123", false},
      {"laptop", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(opaqueMenuNodeID(c.nodeID), c.opaque) << c.nodeID;
}

TEST(MenuMachineIdentifierTest, EndpointHostname) {
  struct Case {
    std::string endpoint;
    std::string host;
  };
  // Only one trailing dot is dropped. ':51820' has an empty host, and '.:51820' becomes empty once
  // its dot goes, so both give nothing. Every IP literal gives nothing too, including bracketed
  // IPv6 with capitals, with a zone, or with a mapped IPv4 address.
  const Case cases[] = {
      {"vpn.Example.org.:51820", "vpn.example.org"},
      {"vpn.example.org:51820", "vpn.example.org"},
      {"VPN:1", "vpn"},
      {"host..:1", "host."},  // one trailing dot only
      {"", ""},
      {"vpn.example.org", ""},  // no port
      {"a:b:c", ""},            // does not split
      {":51820", ""},
      {".:51820", ""},
      {"203.0.113.7:51820", ""},
      {"[2001:db8::1]:51820", ""},
      {"[2001:DB8::1]:51820", ""},
      {"[fe80::1%eth0]:51820", ""},
      {"[::ffff:10.1.2.3]:51820", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(menuEndpointHostname(c.endpoint), c.host) << c.endpoint;
}

TEST(MenuMachineIdentifierTest, AliasVectors) {
  // Computed once outside this code base with Python's hashlib:
  //   d = hashlib.sha256(base64.b64decode(key)).digest()
  //   "%s-%s-%02x%02x" % (first[d[0] % 32], second[d[1] % 32], d[2], d[3])
  // with the two word lists typed in from the menu's definition.
  struct Case {
    std::string key;
    std::string alias;
  };
  const Case cases[] = {
      // bytes 0 to 31; digest 63 0d cd 29 (0x63 = 99, 99 mod 32 = 3)
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "clear-harbor-cd29"},
      // 32 bytes 0xff; digest af 96 13 76
      {"//////////////////////////////////////////8=", "keen-raven-1376"},
      // SHA-256("menu alias 1"); digest 69 22 81 4a
      {"2JhKqPcIqhc0opFACB48RcJ8tS5xIZn0lZoZV4Y6JhM=", "fair-birch-814a"},
      // SHA-256("menu alias 2"); digest a0 10 a1 97
      {"A09PYUobTxvEsd+8ARNdNFKzlKBoRtT+MXGsGksGEdI=", "amber-juniper-a197"},
  };
  // A changed word list, byte choice or hex format shows up as a mismatch with these fixed
  // strings.
  for (const Case& c : cases)
    EXPECT_EQ(menuMachineAlias(c.key), c.alias) << c.key;
}

TEST(MenuMachineIdentifierTest, AliasUsesTheFirstFourDigestBytesOnly) {
  // Found by a search with Python's hashlib: the SHA-256 digests of these two
  // keys both begin c8 0e 42 c6, and go on 80 0f e0 4f and ea d9 7d 77.
  const std::string a = "kAqaGmRt45KalYR+cQUAtGxPUI9bBixETgnPkn9EwsI=";
  const std::string b = "wfo+yYrnx9iFaQFdBzWGXvSUZSQfQ4ehc4lYEbWnOis=";
  // Only four digest bytes feed the alias, so two different keys can share one and an alias does
  // not tell machines apart.
  EXPECT_EQ(menuMachineAlias(a), "ember-hawk-42c6");
  EXPECT_EQ(menuMachineAlias(b), "ember-hawk-42c6");
}

TEST(MenuMachineIdentifierTest, NoAliasWithoutAStrictKeyOf32Bytes) {
  const std::string keys[] = {
      "",
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",   // no padding
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=",  // spare bits set
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",  // 31 bytes
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",  // 33 bytes
      "__________________________________________8=",  // URL-safe alphabet
      " AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
  };
  // Each bad key returns the empty string rather than an error.
  for (const std::string& key : keys)
    EXPECT_EQ(menuMachineAlias(key), "") << key;
}

TEST(MenuMachineIdentifierTest, ValidIdentifier) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Bytes above 0x7f are refused because only ASCII is allowed. The string with an embedded NUL is
  // built with an explicit length, so the NUL and the 'b' are really in it.
  const Case cases[] = {
      {"a", true},
      {"vpn.example.org", true},
      {"Quiet_Fox-01:2", true},
      {std::string(253, 'x'), true},
      {std::string(254, 'x'), false},
      {"", false},
      {"my host", false},
      {"host/1", false},
      {"host%eth0", false},
      {"h\xc3\xa9te", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validMenuMachineIdentifier(c.text), c.valid) << c.text;
}

// --- JSON.

TEST(MenuStateJSONTest, EveryKeyIsWrittenInOrder) {
  const menuState state{.Version = 3,
                        .Meshes = std::vector<menuMesh>{{.ProfileID = "mesh-1",
                                                         .Origin = "https://a.example",
                                                         .Token = "t<1>",
                                                         .MachineIdentifier = "pc&",
                                                         .IPv4Address = "10.1.2.3/32",
                                                         .IPv6Address = "fd00::1/128",
                                                         .AddedAt = "2024-05-06T07:08:09Z",
                                                         .NetworkKeySet = true},
                                                        {}}};
  EXPECT_EQ(WriteJSON(state),
            R"({"version":3,"meshes":[)"
            R"({"profile_id":"mesh-1","origin":"https://a.example","token":"t\u003c1\u003e",)"
            R"("machine_identifier":"pc\u0026","ipv4_address":"10.1.2.3/32",)"
            R"("ipv6_address":"fd00::1/128","added_at":"2024-05-06T07:08:09Z",)"
            R"("network_key_set":true},)"
            R"({"profile_id":"","origin":"","token":"","machine_identifier":"",)"
            R"("ipv4_address":"","ipv6_address":"","added_at":"","network_key_set":false}]})");
}

TEST(MenuStateJSONTest, AbsentListIsNullAndEmptyListIsEmpty) {
  // The zero state's absent list is written as null, and a present empty list as [].
  EXPECT_EQ(WriteJSON(menuState()), R"({"version":0,"meshes":null})");
  EXPECT_EQ(WriteJSON(menuState{.Version = 3, .Meshes = std::vector<menuMesh>{}}),
            R"({"version":3,"meshes":[]})");
}

TEST(MenuStateJSONTest, RoundTrip) {
  const meshprofile::Enrollment enrollments[] = {
      TestEnrollment(1),
      TestEnrollment(2, Time::FromUnix(kCreated + 5, 0),
                     {.Endpoint = "vpn.example.org:51820", .ListenPort = 51820})};
  // The states are a built one with a key flag, the empty build, the zero state, and the largest
  // uint16 version with one empty entry. The last reads back because the reader does not validate
  // entries.
  const menuState states[] = {
      MustBuild(enrollments, {{enrollments[1].Profile().ID, true}}),
      MustBuild({}),
      menuState(),
      menuState{.Version = 65535, .Meshes = std::vector<menuMesh>{menuMesh{}}},
  };
  for (const menuState& state : states) {
    const std::string text = WriteJSON(state);
    Result<menuState> read = ReadJSON(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().Text();
    EXPECT_EQ(*read, state) << text;
    // Writing what was read must give the same text byte for byte.
    EXPECT_EQ(WriteJSON(*read), text);
  }
}

// A state of one entry whose only field is its token.
menuState WithTokenOnly(std::string token) {
  menuMesh mesh;
  mesh.Token = std::move(token);
  // Version 0 and default fields match what a read of a lone token gives.
  return menuState{.Version = 0, .Meshes = std::vector<menuMesh>{mesh}};
}

TEST(MenuStateJSONTest, ReadsWhatAReaderMayLeaveOut) {
  struct Case {
    std::string text;
    menuState want;
  };
  // Missing keys keep their defaults, and a top-level null reads as the zero state.
  const Case cases[] = {
      {"{}", menuState()},
      {"null", menuState()},
      {R"({"version":3,"meshes":null})", menuState{.Version = 3, .Meshes = std::nullopt}},
      {R"({"meshes":[{"token":"x"}]})", WithTokenOnly("x")},
      // The last of a repeated key counts.
      {R"({"version":1,"version":2})", menuState{.Version = 2, .Meshes = std::nullopt}},
  };
  for (const Case& c : cases) {
    Result<menuState> read = ReadJSON(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().Text();
    EXPECT_EQ(*read, c.want) << c.text;
  }
}

TEST(MenuStateJSONTest, StrictReadingRefuses) {
  // These are refused: unknown or differently cased keys; versions outside 0 to 65535 or written
  // as a float, string or bool; a meshes value that is not an array of objects; entry fields of
  // the wrong type; and a top-level value that is neither an object nor null.
  const std::string refused[] = {
      R"({"version":3,"meshes":[],"extra":1})",
      R"({"Version":3})",
      R"({"version":3,"meshes":[{"profileid":"mesh-1"}]})",
      R"({"version":65536})",
      R"({"version":-1})",
      R"({"version":3.0})",
      R"({"version":3e0})",
      R"({"version":"3"})",
      R"({"version":true})",
      R"({"meshes":{}})",
      R"({"meshes":"[]"})",
      R"({"meshes":[1]})",
      R"({"meshes":[[]]})",
      R"({"meshes":[{"network_key_set":"true"}]})",
      R"({"meshes":[{"network_key_set":1}]})",
      R"({"meshes":[{"token":5}]})",
      R"({"meshes":[{"added_at":["2024"]}]})",
      R"({"meshes":[{"origin":{}}]})",
      R"([])",
      R"("state")",
  };
  for (const std::string& text : refused) {
    Result<menuState> read = ReadJSON(text);
    EXPECT_FALSE(read.has_value()) << text;
  }
}

}  // namespace
}  // namespace tvn::program
