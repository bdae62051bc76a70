/*
 * Checks that an enrollment's JSON record is read back exactly as it was written, and that the
 * reader refuses any text the writer would not produce. Every refusal must be the same
 * corrupt-record error with the same message, whatever the edit. The helpers build one fixed
 * enrollment from a constant invite, key, creation time and options, so each test can compare a
 * parsed record with a freshly built one through Equal. Further tests cover member order, optional
 * members, surrounding white space, reading version 1 as version 2, invalid origins and the size
 * limit on writing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "core/meshprofile/enrollment.h"

namespace tvn::meshprofile {
namespace {

constexpr std::string_view kOrigin = "https://talvane.example.net";
constexpr std::string_view kToken = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr std::string_view kPrivateKey = "ECBijacGBVvQYcGkYtIcTrN0yUmULuQc7Z0f2vLZELe=";
// A second key put in place of kPrivateKey while every other member of the record stays derived
// from kPrivateKey.
constexpr std::string_view kOtherPrivateKey = "4MVnpo0v0qcCtBOUoqS+UAOJJp95AK1cITopKxRrtKa=";

// A failed parse is reported through EXPECT_TRUE, and the test goes on with a default Invite
// rather than calling value() on an error. Later comparisons then fail in place of this helper.
enrollment::Invite Invite() {
  Result<enrollment::Invite> invite = enrollment::ParseInvite(kToken);
  EXPECT_TRUE(invite.has_value());
  return invite.value_or(enrollment::Invite());
}

// Text that fails to decode or is not exactly 32 bytes leaves the key at its initial value, so
// nothing partial is ever copied in.
Key25519 Key(std::string_view text) {
  Result<std::vector<std::uint8_t>> bytes = Base64Decode(text);
  Key25519 key{};
  if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Time Created() {
  return ParseRFC3339("2024-05-06T07:08:09Z").value_or(Time());
}

// Every optional member is set here, and MembersInOrderAndOnlyWhenSet expects exactly these values
// in the tail of the written record.
EnrollmentOptions Options() {
  return {.Endpoint = "vpn.example.com:51820", .PersistentKeepalive = 25, .ListenPort = 51820};
}

// Calls newWithRecordVersion directly so tests can also build version 1 records. EXPECT is used
// because GoogleTest's ASSERT cannot appear in a function that returns a value, and on failure a
// default Enrollment comes back.
Enrollment MustNew(const EnrollmentOptions& options = Options(), std::uint16_t version = 2) {
  Result<Enrollment> e =
      newWithRecordVersion(version, kOrigin, Created(), Invite(), Key(kPrivateKey), options);
  EXPECT_TRUE(e.has_value()) << e.error().Text();
  return e.value_or(Enrollment());
}

// On failure it returns an empty string, so the checks that follow fail on content instead of
// stopping here.
std::string MustMarshal(const Enrollment& e) {
  Result<std::string> record = e.MarshalRecord();
  EXPECT_TRUE(record.has_value()) << record.error().Text();
  return record.value_or("");
}

// Replaces the one occurrence of `from`.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  // The second find, starting at at + 1, also catches an overlapping later copy, so each case
  // edits exactly one place in the record.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(RecordTest, RoundTrip) {
  // The sets cover all members unset, only a port, a bracketed IPv6 endpoint, and every numeric
  // option at 65535, the top of their 16-bit range.
  const EnrollmentOptions options[] = {
      Options(),
      {},
      {.ListenPort = 40000},
      {.Endpoint = "[2001:db8::1]:51820", .ListenPort = 51820},
      {.Endpoint = "198.51.100.7:65535", .PersistentKeepalive = 65535, .ListenPort = 65535},
  };
  for (const EnrollmentOptions& o : options) {
    const Enrollment e = MustNew(o);
    const std::string record = MustMarshal(e);
    // The written form is compact JSON ending in a single line feed: no space anywhere, and the
    // only newline is the last byte.
    ASSERT_TRUE(record.ends_with("}\n")) << record;
    EXPECT_EQ(record.find(' '), std::string::npos) << record;
    EXPECT_EQ(record.find('\n'), record.size() - 1);
    Result<Enrollment> parsed = ParseRecord(record);
    ASSERT_TRUE(parsed.has_value()) << record;
    EXPECT_TRUE(parsed->Equal(e)) << record;
    EXPECT_EQ(parsed->Token(), kToken);
    EXPECT_EQ(parsed->PrivateKey(), e.PrivateKey());
    // Writing the parsed enrollment again must give identical bytes. The corrupt-record cases rely
    // on this, since any other text cannot be the writer's.
    EXPECT_EQ(MustMarshal(*parsed), record);
  }
}

TEST(RecordTest, MembersInOrderAndOnlyWhenSet) {
  const std::string full = MustMarshal(MustNew());
  const std::vector<std::string> keys = {"version",
                                         "profile_id",
                                         "talvane_origin",
                                         "talvane_url",
                                         "invite",
                                         "node_id",
                                         "mesh_prefix",
                                         "local_address",
                                         "ipv4_mesh_prefix",
                                         "ipv4_local_address",
                                         "interface_id",
                                         "public_key",
                                         "private_key",
                                         "refresh_seconds",
                                         "advertised_endpoint",
                                         "persistent_keepalive",
                                         "listen_port",
                                         "created_at"};
  std::size_t at = 0;
  for (const std::string& key : keys) {
    // The leading quote and trailing colon keep "mesh_prefix" from matching inside
    // "ipv4_mesh_prefix", and likewise for local_address.
    const std::size_t found = full.find("\"" + key + "\":");
    ASSERT_NE(found, std::string::npos) << key;
    // at starts at 0 and "version" sits at offset 1, just after the brace, so the first comparison
    // already holds.
    EXPECT_GT(found, at) << key;
    at = found;
  }
  EXPECT_TRUE(full.starts_with("{\"version\":2,\"profile_id\":\"mesh-")) << full;
  // refresh_seconds is written as 300 even though no option sets it.
  EXPECT_NE(full.find("\"refresh_seconds\":300,"), std::string::npos);
  EXPECT_NE(full.find("\"advertised_endpoint\":\"vpn.example.com:51820\",\"persistent_keepalive\""
                      ":25,\"listen_port\":51820,\"created_at\":\"2024-05-06T07:08:09Z\"}"),
            std::string::npos)
      << full;
  EXPECT_EQ(full.find("\"mtu\""), std::string::npos);

  // With empty options, none of the optional members may appear, and refresh_seconds is followed
  // directly by created_at.
  const std::string bare = MustMarshal(MustNew({}));
  for (const char* key : {"advertised_endpoint", "persistent_keepalive", "listen_port", "mtu"})
    EXPECT_EQ(bare.find(key), std::string::npos) << key;
  EXPECT_NE(bare.find("\"refresh_seconds\":300,\"created_at\""), std::string::npos) << bare;

  const std::string v1 = MustMarshal(MustNew({}, 1));
  EXPECT_TRUE(v1.starts_with("{\"version\":1,")) << v1;
  EXPECT_EQ(v1.find("ipv4"), std::string::npos) << v1;
  // No "10." anywhere means no IPv4 address text has leaked into some other member of a version 1
  // record.
  EXPECT_EQ(v1.find("10."), std::string::npos) << v1;
}

TEST(RecordTest, OneChangedByteMakesItCorrupt) {
  const std::string record = MustMarshal(MustNew());
  // The body without its line feed is still accepted (see WhiteSpaceAroundTheRecordIsAccepted), so
  // in each case only the edit makes it corrupt. Members are appended before its closing brace.
  const std::string body = record.substr(0, record.size() - 1);
  const std::string node_id = MustNew().Profile().NodeID;
  std::string flipped_node_id = node_id;
  // Switching the last character between '0' and '1' changes the node ID by one character and
  // keeps its length.
  flipped_node_id.back() = flipped_node_id.back() == '0' ? '1' : '0';
  const std::string public_key = MustNew().Config().LocalPublicKey();
  // The member text includes its trailing comma, so moving it keeps the commas between members
  // balanced.
  const std::string origin_member = "\"talvane_origin\":\"https://talvane.example.net\",";
  const std::string profile_member = "\"profile_id\":\"" + MustNew().Profile().ID + "\",";

  struct Case {
    std::string name;
    std::string text;
  };
  // Each text below differs from the writer's output. This includes times naming the same instant
  // in another form, numbers with the same value in another form, escapes that decode to the same
  // characters, and white space beyond the size limit.
  const Case cases[] = {
      {"space after a colon", Replace(body, "\"version\":2", "\"version\": 2")},
      {"space after a comma", Replace(body, "\"version\":2,", "\"version\":2, ")},
      {"member order",
       Replace(Replace(body, origin_member, "@"), profile_member, origin_member + profile_member)},
      {"fractional second", Replace(body, "07:08:09Z", "07:08:09.000Z")},
      {"fraction", Replace(body, "07:08:09Z", "07:08:09.5Z")},
      {"numeric offset, same instant",
       Replace(body, "2024-05-06T07:08:09Z", "2024-05-06T09:08:09+02:00")},
      {"zero offset", Replace(body, "07:08:09Z", "07:08:09+00:00")},
      {"lower-case z", Replace(body, "07:08:09Z", "07:08:09z")},
      {"not a time", Replace(body, "2024-05-06T07:08:09Z", "yesterday")},
      {"refresh 301", Replace(body, "\"refresh_seconds\":300", "\"refresh_seconds\":301")},
      {"refresh 300.0", Replace(body, "\"refresh_seconds\":300", "\"refresh_seconds\":300.0")},
      {"refresh 3e2", Replace(body, "\"refresh_seconds\":300", "\"refresh_seconds\":3e2")},
      {"refresh text", Replace(body, "\"refresh_seconds\":300", "\"refresh_seconds\":\"300\"")},
      {"refresh absent", Replace(body, "\"refresh_seconds\":300,", "")},
      {"extra member", body.substr(0, body.size() - 1) + ",\"extra\":1}"},
      {"extra null member", body.substr(0, body.size() - 1) + ",\"comment\":null}"},
      {"mtu", Replace(body, "\"created_at\"", "\"mtu\":1420,\"created_at\"")},
      {"mtu null", Replace(body, "\"created_at\"", "\"mtu\":null,\"created_at\"")},
      {"repeated member", body.substr(0, body.size() - 1) + ",\"version\":2}"},
      {"version 3", Replace(body, "\"version\":2", "\"version\":3")},
      {"version 1 with IPv4 members", Replace(body, "\"version\":2", "\"version\":1")},
      {"version text", Replace(body, "\"version\":2", "\"version\":\"2\"")},
      {"version 02", Replace(body, "\"version\":2", "\"version\":02")},
      {"node ID", Replace(body, node_id, flipped_node_id)},
      {"public key", Replace(body, public_key, "HM4Nkq5j2m/7YswurYSJW2/nxQt1rkwvZylMvLpN8Eg=")},
      {"private key of another machine", Replace(body, kPrivateKey, kOtherPrivateKey)},
      {"private key short", Replace(body, kPrivateKey, kPrivateKey.substr(0, 40))},
      {"private key unclamped",
       Replace(body, kPrivateKey, "ESXlznkSTIuKHvVgDbXcZnV3qMhRQhKl9N7v1oTWFEi=")},
      {"invite in capitals", Replace(body, kToken, "3F2504E0-4F89-41D3-9A0C-0305E82C3301")},
      {"another invite", Replace(body, kToken, "3f2504e0-4f89-41d3-9a0c-0305e82c3302")},
      {"peer URL", Replace(body, "example.net/peer", "example.net/peers")},
      {"origin with slash",
       Replace(body, "\"https://talvane.example.net\"", "\"https://talvane.example.net/\"")},
      {"escaped slash",
       Replace(body, "\"https://talvane.example.net\"", "\"https:\\/\\/talvane.example.net\"")},
      {"escaped letter", Replace(body, "\"interface_id\":\"tvn-", "\"interface_id\":\"\\u0074vn-")},
      {"listen port removed", Replace(body, ",\"listen_port\":51820", "")},
      {"keepalive 0", Replace(body, "\"persistent_keepalive\":25", "\"persistent_keepalive\":0")},
      {"listen port -1", Replace(body, "\"listen_port\":51820", "\"listen_port\":-1")},
      {"trailing text", record + "x"},
      {"two records", record + record},
      {"trailing comma", body.substr(0, body.size() - 1) + ",}"},
      {"array", "[" + body + "]"},
      {"null", "null"},
      {"empty object", "{}"},
      {"number", "2"},
      {"empty", ""},
      {"blank", "   \n"},
      {"too long", body + std::string(kMaxRecordBytes + 1 - body.size(), ' ')},
      {"byte order mark", "\xEF\xBB\xBF" + record},
  };
  // All cases run even when one passes unexpectedly, so the failure names the case.
  for (const Case& c : cases) {
    Result<Enrollment> parsed = ParseRecord(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name << ": " << c.text;
    EXPECT_TRUE(parsed.error().SameAs(ErrCorruptRecord)) << c.name;
    // The message is fixed for every kind of corruption, so a caller cannot learn from it which
    // check failed.
    EXPECT_EQ(parsed.error().Text(), "mesh enrollment record is corrupt") << c.name;
  }
}

TEST(RecordTest, OriginsWithHTMLCharactersNeverReachARecord) {
  // The URL parser takes "&", "<" and ">" in a host; an origin refuses them.
  Result<Enrollment> e =
      NewWithOptions("https://a<b>&c.example", Created(), Invite(), Key(kPrivateKey), Options());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "talvane origin is invalid");

  // A record that carries such an origin, escaped as the writer would write
  // it or as it is, did not come from a valid enrollment.
  const std::string record = MustMarshal(MustNew());
  // The first host is the JSON-escaped form of the second, and both must be refused once decoded.
  for (const std::string host : {R"(a\u003cb\u003e\u0026c.example)", "a<b>&c.example"}) {
    std::string edited =
        Replace(record, "\"https://talvane.example.net\"", "\"https://" + host + "\"");
    // talvane_url gets the same host, so the only fault left is the characters in the host, not a
    // mismatch between the two members.
    edited =
        Replace(edited, "\"https://talvane.example.net/peer\"", "\"https://" + host + "/peer\"");
    Result<Enrollment> parsed = ParseRecord(edited);
    ASSERT_FALSE(parsed.has_value()) << edited;
    EXPECT_TRUE(parsed.error().SameAs(ErrCorruptRecord));
  }
}

TEST(RecordTest, WhiteSpaceAroundTheRecordIsAccepted) {
  const std::string record = MustMarshal(MustNew());
  const std::string body = record.substr(0, record.size() - 1);
  // White space may come before or after the record. The last entry fills exactly kMaxRecordBytes,
  // which shows that the limit counts surrounding white space; the "too long" case one byte over
  // is refused.
  const std::string accepted[] = {
      body,
      "\n" + record,
      "\r\n \t" + body + "\r\n\r\n",
      // padded to the size limit exactly
      body + std::string(kMaxRecordBytes - body.size(), '\n'),
  };
  for (const std::string& text : accepted) {
    Result<Enrollment> parsed = ParseRecord(text);
    ASSERT_TRUE(parsed.has_value()) << Quote(text.substr(0, 8));
    EXPECT_TRUE(parsed->Equal(MustNew()));
  }
}

TEST(RecordTest, Version1IsUpgradedWhenRead) {
  const Enrollment v1 = MustNew(Options(), 1);
  const std::string record = MustMarshal(v1);
  ASSERT_TRUE(record.starts_with("{\"version\":1,"));
  Result<Enrollment> parsed = ParseRecord(record);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->RecordVersion(), 2);
  EXPECT_TRUE(parsed->Equal(MustNew()));
  // Upgrading prepends the IPv4 mesh prefix, keeping the version 1 IPv6 prefix second.
  const std::vector<IPPrefix> permitted = parsed->Profile().PermittedMeshCIDRs;
  ASSERT_EQ(permitted.size(), 2u);
  EXPECT_EQ(permitted[0].String(), "10.0.0.0/8");
  EXPECT_EQ(permitted[1], v1.Profile().PermittedMeshCIDRs[0]);
  // Local addresses follow the same order: the IPv4 address first, then the version 1 address.
  const std::vector<IPPrefix> local = parsed->Config().LocalAddresses();
  ASSERT_EQ(local.size(), 2u);
  EXPECT_TRUE(local[0].Is4());
  EXPECT_EQ(local[1], v1.Config().LocalAddresses()[0]);
  // Written again, the upgraded enrollment gives the same bytes as a fresh version 2 enrollment.
  EXPECT_EQ(MustMarshal(*parsed), MustMarshal(MustNew()));

  // A version 1 record with version 2 members is not a version 1 record.
  const std::string v2 = MustMarshal(MustNew());
  // A record saying version 1 but holding the IPv4 members must be refused.
  EXPECT_FALSE(ParseRecord(Replace(v2, "\"version\":2", "\"version\":1")).has_value());
}

TEST(RecordTest, MarshalFailures) {
  // A default Enrollment cannot be written, and the failure is reported as a corrupt record, not
  // as a size error.
  Result<std::string> record = Enrollment().MarshalRecord();
  ASSERT_FALSE(record.has_value());
  EXPECT_TRUE(record.error().SameAs(ErrCorruptRecord));

  // The origin appears twice in a record: make the JSON text (without its
  // line feed) exactly the limit, or one byte short of it.
  const std::size_t base_size = MustMarshal(MustNew()).size() - 1;
  // Each origin byte adds two record bytes, so half the room is used. If the room were 9 bytes,
  // extra is 4 and the JSON text ends one byte short of the limit; if it were 8, it ends exactly
  // at it.
  const std::size_t extra = (kMaxRecordBytes - base_size) / 2;
  // The host label is padded from its seven letters by extra_bytes, so extra_bytes is exactly the
  // growth of the origin.
  const auto origin_with = [](std::size_t extra_bytes) {
    return "https://" + std::string(std::string_view("talvane").size() + extra_bytes, 'b') +
           ".example.net";
  };
  Result<Enrollment> edge =
      NewWithOptions(origin_with(extra), Created(), Invite(), Key(kPrivateKey), Options());
  ASSERT_TRUE(edge.has_value()) << edge.error().Text();
  record = edge->MarshalRecord();
  ASSERT_TRUE(record.has_value()) << record.error().Text();
  // The written record includes its line feed, so it is the limit or one more. Writing succeeds,
  // so the writer measures only the JSON text.
  EXPECT_GE(record->size(), kMaxRecordBytes);
  EXPECT_LE(record->size(), kMaxRecordBytes + 1);
  const std::string body = record->substr(0, record->size() - 1);
  Result<Enrollment> parsed = ParseRecord(body);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->Equal(*edge));

  // One byte more in the origin is two more in the record: over the limit.
  Result<Enrollment> big =
      NewWithOptions(origin_with(extra + 1), Created(), Invite(), Key(kPrivateKey), Options());
  ASSERT_TRUE(big.has_value()) << big.error().Text();
  record = big->MarshalRecord();
  ASSERT_FALSE(record.has_value());
  // Growing the origin by one byte adds two bytes, which passes the limit even when the text was
  // one byte short.
  EXPECT_TRUE(record.error().SameAs(ErrRecordTooLarge));
  EXPECT_EQ(record.error().Text(), "mesh enrollment record exceeds size limit");
}

}  // namespace
}  // namespace tvn::meshprofile
