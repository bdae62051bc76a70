#include "protocol/v1/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tvn::v1 {
namespace {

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

TEST(MarshalRequest, RefusesATimeOutsideTheFourDigitYears) {
  request body{"u", "", "p", "", Time::FromUnix(253402300800, 0)};  // year 10000
  auto text = marshalRequest(body);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().Is(kErrYearOutOfRange));
}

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
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(answer.error().Text().starts_with(c.error)) << answer.error().Text();
      EXPECT_GT(answer.error().Text().size(), c.error.size());
    } else {
      EXPECT_EQ(answer.error().Text(), c.error);
    }
  }
  auto unknown = decodeResponse(R"({"peers":[],"extra":1})");
  EXPECT_NE(unknown.error().Text().find("extra"), std::string::npos) << unknown.error().Text();
}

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

TEST(ValidateResponse, AppliesTheNoChangesRules) {
  const request with_revision{"u", "", "p", "r1", std::nullopt};
  const request with_time{"u", "", "p", "", Parsed("2024-01-01T00:00:00Z")};
  const request bare{"u", "", "p", "", std::nullopt};
  const request both{"u", "", "p", "r1", Parsed("2024-01-01T00:00:00Z")};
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
