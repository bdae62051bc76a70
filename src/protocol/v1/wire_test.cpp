/*
 * Tests the v1 wire codec: request marshalling, the strict response and metadata decoders, the
 * no_changes rules of validateResponse, and the fast plain-response scanner. Most tests are tables
 * of inputs with the expected text or error message. The scanner tests go through
 * ExpectSameAsGeneral, which reads the same bytes with both response readers and compares every
 * field. The last test makes seeded random edits to a real answer, so it reaches inputs that no
 * table lists.
 */
#include "protocol/v1/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tvn::v1 {
namespace {

// Builds fixture times from RFC 3339 literals and assumes each literal parses.
Time Parsed(std::string_view text) {
  return ParseRFC3339(text).value();
}

TEST(MarshalRequest, WritesKeysInOrderAndLeavesOutEmptyFields) {
  const struct {
    request body;
    std::string want;
  } cases[] = {
      {{"u", "", "[Peer]\n", "", std::nullopt}, R"({"uuid":"u","peer":"[Peer]\n"})"},
      {{"u", "node-1", "p<&>", "r1", Parsed("2024-05-06T07:08:09.120000000+02:00")},
       R"({"uuid":"u","node_id":"node-1","peer":"p\u003c\u0026\u003e","revision":"r1","last_updated":"2024-05-06T07:08:09.12+02:00"})"},
      {{"u", "", "p", "", Parsed("2024-05-06T07:08:09.123456789Z")},
       R"({"uuid":"u","peer":"p","last_updated":"2024-05-06T07:08:09.123456789Z"})"},
      {{"u", "", "p", "", Parsed("2024-05-06T07:08:09Z")},
       R"({"uuid":"u","peer":"p","last_updated":"2024-05-06T07:08:09Z"})"},
  };
  for (const auto& c : cases) {
    auto text = marshalRequest(c.body);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    EXPECT_EQ(*text, c.want);
  }
}

// RFC 3339 allows only four-digit years, so a time in year 10000 must fail with kErrYearOutOfRange
// rather than produce longer text.
TEST(MarshalRequest, RefusesATimeOutsideTheFourDigitYears) {
  request body{"u", "", "p", "", Time::FromUnix(253402300800, 0)};  // year 10000
  auto text = marshalRequest(body);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().Is(kErrYearOutOfRange));
}

// The cases cover several outcomes. Trailing whitespace is accepted. A second JSON value and other
// trailing bytes get different messages. An unknown key, a wrong type, a bad time, a non-object
// and empty input are all refused.
TEST(DecodeResponse, ReadsExactlyOneStrictObject) {
  // `error` is the whole message, or its start when it ends in ": ".
  const struct {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"peers":[],"no_changes":false})", ""},
      {"{\"peers\":[]} \r\n\t", ""},
      {R"({"peers":[]}{"peers":[]})", "decoding response: trailing JSON value"},
      {R"({"peers":[]} x)", "decoding response trailing data: "},
      {R"({"peers":[],"extra":1})", "decoding response: "},
      {R"({"peers":"no"})", "decoding response: "},
      {R"({"peers":[1]})", "decoding response: "},
      {R"({"time":"yesterday"})", "decoding response: "},
      {R"([])", "decoding response: "},
      {"", "decoding response: "},
  };
  for (const auto& c : cases) {
    auto answer = decodeResponse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.has_value()) << c.text << ": " << answer.error().Text();
      continue;
    }
    ASSERT_FALSE(answer.has_value()) << c.text;
    // A pattern ending in ": " is only a prefix, and the message must be longer than it, so some
    // cause has to follow the colon.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(answer.error().Text().starts_with(c.error)) << answer.error().Text();
      EXPECT_GT(answer.error().Text().size(), c.error.size());
    } else {
      EXPECT_EQ(answer.error().Text(), c.error);
    }
  }
  // The unknown-key error must also name the key itself.
  auto unknown = decodeResponse(R"({"peers":[],"extra":1})");
  EXPECT_NE(unknown.error().Text().find("extra"), std::string::npos) << unknown.error().Text();
}

// Presence tells a missing key from null and from an array; validateResponse needs this split. The
// time keeps its offset: 03:04:05.5+01:00 equals 02:04:05.5Z, and Offset() is 3600 seconds. A null
// time reads as no time.
TEST(DecodeResponse, TellsAbsentNullAndEmptyPeersApart) {
  EXPECT_EQ(decodeResponse("{}")->peersPresence, Presence::kAbsent);
  EXPECT_EQ(decodeResponse(R"({"peers":null})")->peersPresence, Presence::kNull);
  EXPECT_EQ(decodeResponse(R"({"peers":[]})")->peersPresence, Presence::kPresent);
  auto full = decodeResponse(
      R"({"peers":["a","b"],"time":"2024-01-02T03:04:05.5+01:00","no_changes":true,"revision":"r"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->peers, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(full->time.has_value());
  EXPECT_TRUE(full->time->Equal(Parsed("2024-01-02T02:04:05.5Z")));
  EXPECT_EQ(full->time->Offset(), 3600);
  EXPECT_TRUE(full->no_changes);
  EXPECT_EQ(full->revision, "r");
  EXPECT_FALSE(decodeResponse(R"({"time":null})")->time.has_value());
}

// The table pins down these rules. A full snapshot needs a peers array, and an empty one is fine.
// A no_changes answer with a revision must echo the request's revision; an empty one sent counts
// as a mismatch. A legacy no_changes answer, which has no revision, needs a request with
// last_updated and no revision. A no_changes answer may carry null or empty peers, but not
// entries. A control character in the revision is refused even in a full snapshot.
TEST(ValidateResponse, AppliesTheNoChangesRules) {
  const request with_revision{"u", "", "p", "r1", std::nullopt};
  const request with_time{"u", "", "p", "", Parsed("2024-01-01T00:00:00Z")};
  const request bare{"u", "", "p", "", std::nullopt};
  const request both{"u", "", "p", "r1", Parsed("2024-01-01T00:00:00Z")};
  // Sets only the fields the rules read; time stays unset.
  auto answer = [](bool no_changes, std::string revision, Presence presence,
                   std::vector<std::string> peers = {}) {
    response r;
    r.no_changes = no_changes;
    r.revision = std::move(revision);
    r.peersPresence = presence;
    r.peers = std::move(peers);
    return r;
  };
  const std::string kMismatch = "no_changes revision does not match the requested revision";
  const std::string kLegacy =
      "legacy no_changes requires a timestamp-based request without a revision";
  const std::string kPeers = "no_changes response must not include peers";
  const std::string kFull = "full snapshot response must include a peers array";
  const struct {
    std::string name;
    response answer;
    request sent;
    std::string error;
  } cases[] = {
      {"full empty", answer(false, "r2", Presence::kPresent), bare, ""},
      {"full absent", answer(false, "r2", Presence::kAbsent), bare, kFull},
      {"full null", answer(false, "", Presence::kNull), with_revision, kFull},
      {"same revision", answer(true, "r1", Presence::kAbsent), with_revision, ""},
      {"same revision null peers", answer(true, "r1", Presence::kNull), both, ""},
      {"same revision empty peers", answer(true, "r1", Presence::kPresent), with_revision, ""},
      {"same revision with peers", answer(true, "r1", Presence::kPresent, {"x"}), with_revision,
       kPeers},
      {"other revision", answer(true, "r2", Presence::kAbsent), with_revision, kMismatch},
      {"revision never sent", answer(true, "r1", Presence::kAbsent), with_time, kMismatch},
      {"legacy", answer(true, "", Presence::kAbsent), with_time, ""},
      {"legacy with peers", answer(true, "", Presence::kPresent, {"x"}), with_time, kPeers},
      {"legacy without time", answer(true, "", Presence::kAbsent), bare, kLegacy},
      {"legacy with revision", answer(true, "", Presence::kAbsent), both, kLegacy},
      {"control character", answer(false, "r\n", Presence::kPresent), bare,
       "revision contains control characters"},
  };
  // Messages are compared in full, so rewording an error breaks these cases.
  for (const auto& c : cases) {
    auto valid = validateResponse(c.answer, c.sent);
    if (c.error.empty()) {
      EXPECT_TRUE(valid.has_value()) << c.name << ": " << valid.error().Text();
    } else {
      ASSERT_FALSE(valid.has_value()) << c.name;
      EXPECT_EQ(valid.error().Text(), c.error) << c.name;
    }
  }
}

// Only the first input may be accepted. The refused ones have an unknown key, a fractional or
// string version, a string in registration_versions, and a trailing value. Each error must start
// with "decoding API metadata".
TEST(DecodeMetadata, ReadsTheFieldsStrictly) {
  auto meta = decodeMetadata(
      R"({"protocol":"talvane","protocol_version":1,"registration_versions":[1],"stun_servers":["stun:a.example:3478"]})");
  ASSERT_TRUE(meta.has_value()) << meta.error().Text();
  EXPECT_EQ(meta->protocol, "talvane");
  EXPECT_EQ(meta->protocol_version, 1);
  EXPECT_EQ(meta->registration_versions, std::vector<std::int64_t>{1});
  EXPECT_EQ(meta->stun_servers, std::vector<std::string>{"stun:a.example:3478"});

  const std::string refused[] = {
      R"({"protocol":"talvane","protocol_version":1,"registration_versions":[1],"x":0})",
      R"({"protocol":"talvane","protocol_version":1.5,"registration_versions":[1]})",
      R"({"protocol":"talvane","protocol_version":"1","registration_versions":[1]})",
      R"({"protocol":"talvane","protocol_version":1,"registration_versions":["1"]})",
      R"({"protocol":"talvane"} {})",
  };
  for (const std::string& text : refused) {
    auto bad = decodeMetadata(text);
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_TRUE(bad.error().Text().starts_with("decoding API metadata")) << bad.error().Text();
  }
}

}  // namespace
}  // namespace tvn::v1

namespace tvn::v1 {
namespace {

// The two readers agree: the scanner either gives up or reads exactly what
// the general reader reads.
void ExpectSameAsGeneral(std::string_view text, bool want_scanned) {
  // The scanner's result decides what is checked. When it gives up, nothing more is required, and
  // the general reader may accept or refuse.
  const std::optional<response> scanned = scanPlainResponse(text);
  EXPECT_EQ(scanned.has_value(), want_scanned) << text;
  if (!scanned) return;
  // Once the scanner has read the text, the general reader must accept it too and match all five
  // fields.
  const Result<response> general = decodeResponseGeneral(text);
  ASSERT_TRUE(general.has_value()) << text << ": " << general.error().Text();
  EXPECT_EQ(scanned->peersPresence, general->peersPresence) << text;
  EXPECT_EQ(scanned->peers, general->peers) << text;
  EXPECT_EQ(scanned->time.has_value(), general->time.has_value()) << text;
  // Times are compared only after their presence has been found to agree.
  if (scanned->time && general->time) {
    EXPECT_EQ(*scanned->time, *general->time) << text;
  }
  EXPECT_EQ(scanned->no_changes, general->no_changes) << text;
  EXPECT_EQ(scanned->revision, general->revision) << text;
}

TEST(ScanPlainResponse, ReadsThePlainFormAsTheGeneralReaderDoes) {
  const struct {
    std::string text;
    bool scanned;
  } cases[] = {
      {R"({"peers":["[Peer]\nPublicKey = a\n","b \"q\" \\ \/ \t\r\b\f"],"time":"2026-12-16T08:00:00.25+01:00","no_changes":false,"revision":"r-1"})",
       true},
      {" \r\n\t{ \"peers\" : [ ] , \"no_changes\" : true } \n", true},
      {R"({})", true},
      {R"({"peers":null,"time":null,"no_changes":null,"revision":null})", true},
      {R"({"revision":"a","revision":null,"no_changes":true,"no_changes":null})", true},
      {R"({"peers":["x"],"peers":null,"time":"2026-01-01T00:00:00Z","time":null})", true},
      {R"({"peers":[],"peers":["y"]})", true},
      // Everything below is left to the general reader.
      {R"({"peers":["\u0041"]})", false},
      {"{\"peers\":[\"\xC3\xA9\"]}", false},
      {"{\"peers\":[\"\x7F\"]}", false},
      {"{\"peers\":[\"a\tb\"]}", false},
      {R"({"peers":[null]})", false},
      {R"({"peers":[1]})", false},
      {R"({"peers":{}})", false},
      {R"({"extra":1})", false},
      {R"({"pe\u0065rs":[]})", false},
      {R"({"time":"yesterday"})", false},
      {R"({"time":5})", false},
      {R"({"no_changes":"true"})", false},
      {R"({"no_changes":truex})", false},
      {R"({"peers":[],})", false},
      {R"({"peers":[] x)", false},
      {R"({"peers":[]}{})", false},
      {R"({"peers":[])", false},
      {"\xEF\xBB\xBF{}", false},
      {"", false},
      {"[]", false},
  };
  for (const auto& c : cases)
    ExpectSameAsGeneral(c.text, c.scanned);
}

// The scanner takes plain bytes eight at a time: every byte value, at every
// position of a word and across two words, is told plain or not as one at a
// time would.
TEST(ScanPlainResponse, JudgesEveryByteWhereverItLiesInALongRun) {
  // Plain means printable ASCII other than quote and backslash. Each byte value is placed in a
  // 24-byte string at positions 0 to 16, which hits every offset modulo eight at least twice.
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    const bool plain = value >= 0x20 && value < 0x7F && c != '"' && c != '\\';
    for (std::size_t at = 0; at < 17; ++at) {
      std::string stanza(24, 'k');
      stanza[at] = c;
      const std::string text = "{\"peers\":[\"" + stanza + "\"]}";
      ExpectSameAsGeneral(text, plain);
      // For plain bytes, agreeing with the general reader is not enough: the single peer must come
      // back exactly as the stanza.
      if (plain) {
        const std::optional<response> scanned = scanPlainResponse(text);
        ASSERT_TRUE(scanned.has_value());
        EXPECT_EQ(scanned->peers, std::vector<std::string>{stanza}) << value << " at " << at;
      }
    }
  }
}

// Each round makes one to three replace, insert or delete edits with characters from the alphabet,
// which holds structural characters, escape letters, literal letters, non-ASCII and a control
// byte. Only texts the scanner reads are compared.
TEST(ScanPlainResponse, AgreesWithTheGeneralReaderOnDamagedAnswers) {
  const std::string answer =
      R"({"peers":["[Peer]\nPublicKey = a\nAllowedIPs = 10.0.0.1/32\n","x"],"time":"2026-12-16T08:00:00Z","no_changes":false,"revision":"r"})";
  const std::string alphabet = "{}[]\":,\\ntrue-fals0\u00e9 \x01";
  // The fixed seed gives the same 5000 inputs on every run.
  std::uint32_t state = 12345;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  int compared = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string text = answer;
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, so an insert can append. A replace or delete at that
      // position is skipped.
      const std::size_t at = next() % (text.size() + 1);
      const char c = alphabet[next() % alphabet.size()];
      switch (next() % 3) {
        case 0:
          if (at < text.size()) text[at] = c;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          if (at < text.size()) text.erase(at, 1);
          break;
      }
    }
    const std::optional<response> scanned = scanPlainResponse(text);
    if (!scanned) continue;
    ExpectSameAsGeneral(text, true);
    ++compared;
  }
  // Enough damaged answers still read plainly for the comparison to mean
  // something (edits inside the stanza texts, mostly).
  EXPECT_GT(compared, 500);
}

}  // namespace
}  // namespace tvn::v1
