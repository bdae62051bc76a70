/*
 * Tests the request functions directly, without a server. BearerToken is run over a table of
 * fields. ParseRegistrationBody, Authorised and CheckMember are run on bodies built for one test
 * machine of a freshly generated invite.
 */
#include "cmd/talvane-server/registration_request.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_writer.h"
#include "cmd/talvane-server/test_machines.h"
#include "core/peer/wgquick.h"

namespace tvn::server {
namespace {

TEST(BearerTokenTest, TakesTheTokenOfABearerField) {
  struct Case {
    std::string field;
    std::optional<std::string> token;
  };
  // "Bearer" and "Bearer " are refused because the token must be non-empty, and "Bearerabc" lacks
  // the space.
  const Case cases[] = {
      {"Bearer abc", "abc"},       {"bearer abc", "abc"},       {"BEARER a b", "a b"},
      {"Bearer ", std::nullopt},   {"Bearer", std::nullopt},    {"", std::nullopt},
      {"Basic abc", std::nullopt}, {"Bearerabc", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<std::string_view> token = BearerToken(c.field);
    if (c.token) {
      ASSERT_TRUE(token.has_value()) << c.field;
      EXPECT_EQ(*token, *c.token);
    } else {
      ASSERT_FALSE(token.has_value()) << c.field;
      EXPECT_EQ(token.error().Text(), "bearer token is required");
    }
  }
}

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    invite = enrollment::GenerateInvite().value();
    machine = testing::MakeTestMachine(invite, 1).value();
  }

  // extra is spliced in before the closing brace, so it must begin with a comma.
  std::string Body(const std::string& extra = "") const {
    return R"({"uuid":)" + JSONQuote(machine.token) + R"(,"node_id":)" +
           JSONQuote(machine.profile.NodeID) + R"(,"peer":)" +
           JSONQuote(peer::RenderWGQuick(machine.peer)) + extra + "}";
  }

  enrollment::Invite invite;
  testing::TestMachine machine;
};

TEST_F(RequestTest, ReadsEveryKey) {
  const Result<RegistrationRequest> read = ParseRegistrationBody(
      Body(R"(,"revision":"r-1","last_updated":"2026-12-16T08:00:00.5+01:00")"));
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->invite, invite);
  EXPECT_EQ(read->nodeID, machine.profile.NodeID);
  EXPECT_EQ(read->peer, machine.peer);
  EXPECT_EQ(read->revision, "r-1");
  ASSERT_TRUE(read->lastUpdated.has_value());
  // Both the +01:00 offset and the half second are applied to the parsed time.
  EXPECT_TRUE(read->lastUpdated->Equal(Time::FromUnix(1'797'404'400, 500'000'000)));
  EXPECT_TRUE(Authorised(machine.token, *read));
  // A shortened token and one with a trailing space both fail.
  EXPECT_FALSE(Authorised(machine.token.substr(0, 35), *read));
  EXPECT_FALSE(Authorised(machine.token + " ", *read));
  EXPECT_EQ(CheckMember(*read).value(), machine.profile.NodeID);
}

TEST_F(RequestTest, TheLastOfRepeatedKeysCounts) {
  // Repeated keys are accepted, and the last value is kept.
  const Result<RegistrationRequest> read =
      ParseRegistrationBody(Body(R"(,"revision":"a","revision":"b")"));
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->revision, "b");
}

TEST_F(RequestTest, NullLeavesOptionalKeysEmpty) {
  const Result<RegistrationRequest> read =
      ParseRegistrationBody(Body(R"(,"revision":null,"last_updated":null)"));
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->revision, "");
  EXPECT_FALSE(read->lastUpdated.has_value());
}

TEST_F(RequestTest, ErrorsNeverShowTheToken) {
  // A token in the wrong key, and a body cut short inside the token.
  const std::string cases[] = {
      R"({"uuid":)" + JSONQuote(machine.token) + R"(,"peer":)" + JSONQuote(machine.token) + "}",
      R"({"uuid":")" + machine.token,
      R"({"node_id":)" + JSONQuote(machine.token) + "}",
  };
  // Each body is refused, and the error text must not contain the token's tail.
  for (const std::string& body : cases) {
    const Result<RegistrationRequest> read = ParseRegistrationBody(body);
    ASSERT_FALSE(read.has_value()) << body;
    EXPECT_EQ(read.error().Text().find(machine.token.substr(9)), std::string::npos)
        << read.error().Text();
  }
}

}  // namespace
}  // namespace tvn::server
