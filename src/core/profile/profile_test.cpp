/*
 * Table-driven checks of profile validation, URL, UUID, node ID and CIDR rules, and the scope
 * digest. Most tests start from ValidProfile, change one or two fields and compare the exact error
 * text. A changed message or a reordered check therefore breaks them. The order tests break a
 * field checked early together with one checked later, and expect only the earlier error.
 */
#include "core/profile/profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tvn::profile {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// A parse failure is recorded, but a default prefix is returned, so the surrounding table still
// builds and the test carries on.
IPPrefix P(std::string_view text) {
  Result<IPPrefix> prefix = IPPrefix::Parse(text);
  EXPECT_TRUE(prefix.has_value()) << text;
  return prefix.value_or(IPPrefix());
}

// Passes every check, and each case works on its own fresh copy.
Profile ValidProfile() {
  Profile profile;
  profile.ID = "mesh-0123abcd";
  profile.TalvaneURL = "https://talvane.example/api/v1/register";
  profile.NetworkUUID = "123e4567-e89b-12d3-a456-426614174000";
  profile.NodeID = "node-1";
  profile.PermittedMeshCIDRs = {P("10.0.0.0/8"), P("fd00::/64")};
  profile.RefreshInterval = std::chrono::seconds(300);
  return profile;
}

TEST(ProfileTest, ValidateAccepts) {
  EXPECT_TRUE(ValidProfile().Validate().has_value());
  // Each variant sits on the edge of a rule: the 128-byte maximum, an empty node ID, upper-case
  // hex, both refresh bounds, and http with the opt-in set.
  const std::vector<std::function<void(Profile&)>> variants = {
      [](Profile& p) { p.ID = std::string(128, 'a'); },
      [](Profile& p) { p.ID = "A.b_c:d-9"; },
      [](Profile& p) { p.NodeID.clear(); },
      [](Profile& p) { p.NodeID = std::string(128, 'Z'); },
      [](Profile& p) { p.NetworkUUID = "123E4567-E89B-12D3-A456-426614174000"; },
      [](Profile& p) { p.RefreshInterval = hours(24); },
      [](Profile& p) { p.RefreshInterval = nanoseconds(1); },
      [](Profile& p) {
        p.TalvaneURL = "http://talvane.example/";
        p.AllowInsecureHTTP = true;
      },
  };
  // A fresh profile for each variant keeps one change from hiding behind another.
  for (std::size_t i = 0; i < variants.size(); ++i) {
    Profile profile = ValidProfile();
    variants[i](profile);
    Result<void> valid = profile.Validate();
    EXPECT_TRUE(valid.has_value()) << i << ": " << valid.error().Text();
  }
}

TEST(ProfileTest, ValidateRefusesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Profile&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"no ID, all else bad",
       [](Profile& p) {
         // Resetting leaves every field empty or zero and the interval negative, yet only the ID
         // error is expected because it is checked first.
         p = Profile();
         p.RefreshInterval = nanoseconds(-1);
       },
       "profile ID is required"},
      {"ID characters", [](Profile& p) { p.ID = "mesh 1"; },
       "profile ID contains invalid characters"},
      {"ID length", [](Profile& p) { p.ID = std::string(129, 'a'); },
       "profile ID contains invalid characters"},
      {"ID non-ASCII", [](Profile& p) { p.ID = "m\u00e9sh"; },
       "profile ID contains invalid characters"},
      {"URL before UUID",
       [](Profile& p) {
         // The scheme error must win over the cleared UUID, which is checked later.
         p.TalvaneURL = "ftp://talvane.example/";
         p.NetworkUUID.clear();
       },
       "api_url must use http or https"},
      {"UUID before node ID",
       [](Profile& p) {
         // The UUID error must win over the space in the node ID.
         p.NetworkUUID = "x";
         p.NodeID = "bad node";
       },
       "network_uuid must be a UUID"},
      {"node ID before CIDRs",
       [](Profile& p) {
         // A slash is outside the ID character set, and the emptied CIDR list must not be reported
         // first.
         p.NodeID = "bad/node";
         p.PermittedMeshCIDRs.clear();
       },
       "node_id contains invalid characters"},
      {"CIDRs before refresh",
       [](Profile& p) {
         // The /16 lies inside the /8, and this overlap must be reported before the zero interval.
         p.PermittedMeshCIDRs = {P("10.0.0.0/8"), P("10.1.0.0/16")};
         p.RefreshInterval = nanoseconds(0);
       },
       "allowed_peer_cidrs entries 10.0.0.0/8 and 10.1.0.0/16 overlap"},
      {"refresh zero", [](Profile& p) { p.RefreshInterval = nanoseconds(0); },
       "refresh interval must be between 1 nanosecond and 24 hours"},
      {"refresh negative", [](Profile& p) { p.RefreshInterval = -hours(1); },
       "refresh interval must be between 1 nanosecond and 24 hours"},
      {"refresh above a day", [](Profile& p) { p.RefreshInterval = hours(24) + nanoseconds(1); },
       "refresh interval must be between 1 nanosecond and 24 hours"},
  };
  for (const Case& c : cases) {
    Profile profile = ValidProfile();
    c.change(profile);
    Result<void> valid = profile.Validate();
    ASSERT_FALSE(valid.has_value()) << c.name;
    EXPECT_EQ(valid.error().Text(), c.want) << c.name;
  }
}

TEST(ValidateTalvaneURLTest, Cases) {
  struct Case {
    std::string url;
    bool insecure;
    std::string want;  // empty: valid
  };
  const std::string https_only =
      "api_url uses insecure http; use https or set allow_insecure_http: true";
  // Parse errors are the URL parser's own text, wrapped after "api_url is invalid: ". A bare "#"
  // leaves an empty fragment and passes, while "#%20" does not. An empty user before "@" still
  // counts as user information. "//host" and a plain path have no scheme, and
  // "https:talvane.example" has a scheme but no host.
  const Case cases[] = {
      {"https://talvane.example/api/v1/register", false, ""},
      {"HTTPS://talvane.example/x", false, ""},
      {"https://talvane.example:8443/x?mesh=1&b", false, ""},
      {"https://talvane.example/#", false, ""},
      {"https://[2001:db8::1]:443/", false, ""},
      {"https://:443/", false, ""},  // a port alone counts as a host
      {"http://127.0.0.1:8080/", true, ""},
      {"http://127.0.0.1:8080/", false, https_only},
      {"HTTP://talvane.example/", false, https_only},
      {"", false, "api_url is required"},
      {" \t\n", true, "api_url is required"},
      {"\u00a0", true, "api_url is required"},
      {" https://talvane.example/", false,
       R"(api_url is invalid: parse " https://talvane.example/": first path segment in URL cannot contain colon)"},
      {":talvane", false, R"(api_url is invalid: parse ":talvane": missing protocol scheme)"},
      {"https://talvane.example/%zz", false,
       R"(api_url is invalid: parse "https://talvane.example/%zz": invalid URL escape "%zz")"},
      {"https://talvane.example:x/", false,
       R"(api_url is invalid: parse "https://talvane.example:x/": invalid port ":x" after host)"},
      {"ftp://talvane.example/", true, "api_url must use http or https"},
      {"//talvane.example/", true, "api_url must use http or https"},
      {"/api/v1/register", true, "api_url must use http or https"},
      {"mailto:a@talvane.example", true, "api_url must use http or https"},
      {"https:///api", false, "api_url must include a host"},
      {"https:talvane.example", false, "api_url must include a host"},
      {"https://user@talvane.example/", false, "api_url must not contain user information"},
      {"https://@talvane.example/", false, "api_url must not contain user information"},
      {"https://u:p@talvane.example/", false, "api_url must not contain user information"},
      {"https://talvane.example/#top", false, "api_url must not contain a fragment"},
      {"https://talvane.example/#%20", false, "api_url must not contain a fragment"},
      // Checks run in order: user information before the fragment and http.
      {"http://u@talvane.example/#x", false, "api_url must not contain user information"},
      {"http://talvane.example/#x", false, "api_url must not contain a fragment"},
  };
  for (const Case& c : cases) {
    Result<void> valid = ValidateTalvaneURL(c.url, c.insecure);
    // An empty want means the URL must be accepted.
    if (c.want.empty()) {
      EXPECT_TRUE(valid.has_value()) << c.url << ": " << valid.error().Text();
    } else {
      ASSERT_FALSE(valid.has_value()) << c.url;
      EXPECT_EQ(valid.error().Text(), c.want) << c.url;
    }
  }
}

TEST(ValidateNetworkUUIDTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The refused forms include missing dashes, a dash moved by one place, braces, a leading space,
  // a non-hex letter, and a value one character too long or too short. The all-zero value is
  // refused, while the one ending in 1 passes.
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", ""},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", ""},
      {"00000000-0000-0000-0000-000000000001", ""},
      {"", "network_uuid is required"},
      {"00000000-0000-0000-0000-000000000000", "network_uuid must not be the all-zero placeholder"},
      {"123e4567e89b12d3a456426614174000", "network_uuid must be a UUID"},
      {"123e4567-e89b-12d3-a456-42661417400g", "network_uuid must be a UUID"},
      {"123e4567-e89b-12d3-a456-4266141740001", "network_uuid must be a UUID"},
      {"123e4567-e89b-12d3-a456-42661417400", "network_uuid must be a UUID"},
      {"123e4567-e89b-12d3-a4560426614174000", "network_uuid must be a UUID"},
      {"123e456-7e89b-12d3-a456-426614174000", "network_uuid must be a UUID"},
      {"{123e4567-e89b-12d3-a456-426614174000}", "network_uuid must be a UUID"},
      {" 123e4567-e89b-12d3-a456-426614174000", "network_uuid must be a UUID"},
      {"00000000-0000-0000-0000-00000000000O", "network_uuid must be a UUID"},
  };
  for (const Case& c : cases) {
    Result<void> valid = ValidateNetworkUUID(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(valid.has_value()) << c.in << ": " << valid.error().Text();
    } else {
      ASSERT_FALSE(valid.has_value()) << c.in;
      EXPECT_EQ(valid.error().Text(), c.want) << c.in;
    }
  }
}

TEST(ValidateNodeIDTest, Cases) {
  for (const std::string& ok :
       {std::string(), std::string("n"), std::string("a.b_c:d-E9"), std::string(128, 'x')}) {
    EXPECT_TRUE(ValidateNodeID(ok).has_value()) << ok;
  }
  // Excess length, whitespace, a slash, an at sign and non-ASCII text all give the same message.
  for (const std::string& bad :
       {std::string(129, 'x'), std::string("a b"), std::string("a/b"), std::string("a\n"),
        std::string("n\u00f6de"), std::string("a@b")}) {
    Result<void> valid = ValidateNodeID(bad);
    ASSERT_FALSE(valid.has_value()) << bad;
    EXPECT_EQ(valid.error().Text(), "node_id contains invalid characters");
  }
}

TEST(ParsePermittedMeshCIDRsTest, Accepts) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // Whitespace around entries, including a full-width space, is trimmed. An IPv4-mapped IPv6
  // prefix is not treated as overlapping the IPv4 /8. Disjoint entries keep their input order
  // rather than being sorted.
  const Case cases[] = {
      {{"10.0.0.0/8"}, {"10.0.0.0/8"}},
      // Input order is kept.
      {{"fd00::/64", "10.0.0.0/8"}, {"fd00::/64", "10.0.0.0/8"}},
      {{" 10.0.0.0/8\t", "\u3000fd00::/8"}, {"10.0.0.0/8", "fd00::/8"}},
      {{"10.0.0.0/8", "::ffff:10.0.0.0/104"}, {"10.0.0.0/8", "::ffff:10.0.0.0/104"}},
      {{"10.1.0.0/16", "10.0.0.0/16", "10.2.0.0/16"},
       {"10.1.0.0/16", "10.0.0.0/16", "10.2.0.0/16"}},
  };
  for (const Case& c : cases) {
    Result<std::vector<IPPrefix>> parsed = ParsePermittedMeshCIDRs(c.in);
    ASSERT_TRUE(parsed.has_value()) << c.in[0] << ": " << parsed.error().Text();
    ASSERT_EQ(parsed->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i)
      EXPECT_EQ((*parsed)[i].String(), c.want[i]);
    // Each accepted list must also pass the validator that renders prefixes back to text.
    EXPECT_TRUE(ValidatePermittedMeshCIDRs(*parsed).has_value());
  }
}

TEST(ParsePermittedMeshCIDRsTest, Refuses) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  // The overlap text names the earlier entry first, whichever prefix is wider. With a duplicate
  // followed by "x", the overlap at index 1 ends the loop before the bad entry is parsed. Parse
  // errors carry the parser's own text after the index.
  const Case cases[] = {
      {{}, "allowed_peer_cidrs must contain at least one non-default mesh prefix"},
      {{"10.0.0.0/8", "10.1.0.0/16"},
       "allowed_peer_cidrs entries 10.0.0.0/8 and 10.1.0.0/16 overlap"},
      {{"10.1.0.0/16", "10.0.0.0/8"},
       "allowed_peer_cidrs entries 10.1.0.0/16 and 10.0.0.0/8 overlap"},
      {{"10.5.0.0/16", "10.6.0.0/16", "10.0.0.0/8"},
       "allowed_peer_cidrs entries 10.5.0.0/16 and 10.0.0.0/8 overlap"},
      {{"fd00::/64", "fd00::/64"}, "allowed_peer_cidrs entries fd00::/64 and fd00::/64 overlap"},
      {{"10.0.0.1/8"}, "allowed_peer_cidrs[0] must be a canonical network prefix"},
      {{"10.0.0.0/8", "0.0.0.0/0"}, "allowed_peer_cidrs[1] must not be a default route"},
      {{"::/0"}, "allowed_peer_cidrs[0] must not be a default route"},
      {{"0.0.0.1/0"}, "allowed_peer_cidrs[0] must not be a default route"},
      {{"10.0.0.0/8", "x"}, R"(allowed_peer_cidrs[1] is invalid: netip.ParsePrefix("x"): no '/')"},
      {{"10.0.0.0/8", ""}, R"(allowed_peer_cidrs[1] is invalid: netip.ParsePrefix(""): no '/')"},
      {{"10.0.0.0/8", "10.0.0.0/8", "x"},
       "allowed_peer_cidrs entries 10.0.0.0/8 and 10.0.0.0/8 overlap"},
      {{"fe80::%1/64"},
       R"(allowed_peer_cidrs[0] is invalid: netip.ParsePrefix("fe80::%1/64"): IPv6 zones cannot be present in a prefix)"},
  };
  for (const Case& c : cases) {
    Result<std::vector<IPPrefix>> parsed = ParsePermittedMeshCIDRs(c.in);
    ASSERT_FALSE(parsed.has_value()) << c.want;
    EXPECT_EQ(parsed.error().Text(), c.want);
  }
}

TEST(ValidatePermittedMeshCIDRsTest, Values) {
  struct Case {
    std::vector<IPPrefix> in;
    std::string want;
  };
  const Case cases[] = {
      {{P("10.0.0.0/8"), P("fd00::/8")}, ""},
      {{}, "allowed_peer_cidrs must contain at least one non-default mesh prefix"},
      {{P("10.0.0.0/8"), P("10.1.2.3/16")},
       "allowed_peer_cidrs[1] must be a canonical network prefix"},
      {{IPPrefix()},
       R"(allowed_peer_cidrs[0] is invalid: netip.ParsePrefix("invalid Prefix"): no '/')"},
      {{P("::/0")}, "allowed_peer_cidrs[0] must not be a default route"},
      {{P("10.0.0.0/8"), P("10.0.0.0/9")},
       "allowed_peer_cidrs entries 10.0.0.0/8 and 10.0.0.0/9 overlap"},
  };
  for (const Case& c : cases) {
    Result<void> valid = ValidatePermittedMeshCIDRs(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(valid.has_value()) << valid.error().Text();
    } else {
      ASSERT_FALSE(valid.has_value()) << c.want;
      EXPECT_EQ(valid.error().Text(), c.want);
    }
  }
}

TEST(ScopeDigestTest, Values) {
  // Fixed digests pin the field order, the separators and the hex encoding, so any change to
  // ScopeDigest alters them.
  EXPECT_EQ(Profile().ScopeDigest(""),
            "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119");
  const Profile profile = ValidProfile();
  const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  EXPECT_EQ(profile.ScopeDigest(key),
            "d782a7b861806738945d86a455ecacb6aae4941ba0954af6adfe9a542a88383e");

  // Fields outside the digest leave it as it is.
  Profile other = profile;
  // The ID, the http opt-in, the CIDR list and the interval are not hashed.
  other.ID = "another";
  other.AllowInsecureHTTP = true;
  other.PermittedMeshCIDRs = {P("192.168.0.0/16")};
  other.RefreshInterval = hours(1);
  EXPECT_EQ(other.ScopeDigest(key), profile.ScopeDigest(key));

  // Each field in the digest changes it, and the zero bytes keep the fields
  // apart.
  const std::vector<std::function<void(Profile&)>> changes = {
      [](Profile& p) { p.TalvaneURL += "x"; },
      [](Profile& p) { p.NetworkUUID[0] = 'f'; },
      [](Profile& p) { p.NodeID.clear(); },
      [](Profile& p) {
        // Moves the UUID's last character to the front of the node ID, so the joined text is
        // unchanged and only the zero-byte separators tell the two apart.
        p.NodeID = p.NetworkUUID.substr(35) + p.NodeID;
        p.NetworkUUID.pop_back();
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Profile changed = profile;
    changes[i](changed);
    EXPECT_NE(changed.ScopeDigest(key), profile.ScopeDigest(key)) << i;
  }
  // The key is hashed as well.
  EXPECT_NE(profile.ScopeDigest(key + "x"), profile.ScopeDigest(key));
}

TEST(ProfileTest, CopiesAreIndependent) {
  const Profile profile = ValidProfile();
  Profile copy = profile;
  EXPECT_EQ(copy, profile);
  // Changing the copy's vector must leave the original's vector as it was, and the defaulted
  // equality compares every member.
  copy.PermittedMeshCIDRs[0] = P("192.168.0.0/16");
  EXPECT_EQ(profile.PermittedMeshCIDRs[0], P("10.0.0.0/8"));
  EXPECT_FALSE(copy == profile);
}

}  // namespace
}  // namespace tvn::profile
