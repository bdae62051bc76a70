/*
 * Checks the server's answer bodies against the client's own v1 decoder and validator, so a change
 * on either side to key order, escaping or time format fails here. Each test builds a Registered
 * value or a STUN list, renders it, compares the result with exact JSON text, then decodes it the
 * way the client does.
 */
#include "cmd/talvane-server/answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_writer.h"
#include "protocol/v1/wire.h"

namespace tvn::server {
namespace {

// The quarter second shows that the registration answer keeps fractional seconds (".25") and that
// the decoded time still compares equal.
const Time kTime = Time::FromUnix(1'800'000'000, 250'000'000);

TEST(AnswersTest, FullAnswerIsWhatTheClientReads) {
  Registered registered;
  registered.peersJSON = "[" + JSONQuote("[Peer]\nA = <b>\n") + "]";
  registered.revision = "0011223344556677-3";
  // The one-hour offset does not reach the body: RegistrationBody writes the UTC form, so the text
  // still reads 08:00:00.25Z.
  registered.time = kTime.WithOffset(3600);
  const std::string body = RegistrationBody(registered).value();
  EXPECT_EQ(body, R"({"peers":["[Peer]\nA = \u003cb\u003e\n"],"time":"2027-01-15T08:00:00.25Z",)"
                  R"("no_changes":false,"revision":"0011223344556677-3"})");
  const Result<v1::response> read = v1::decodeResponseGeneral(body);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->peers, std::vector<std::string>{"[Peer]\nA = <b>\n"});
  EXPECT_TRUE(read->time->Equal(kTime));
  EXPECT_TRUE(v1::validateResponse(*read, v1::request{}).has_value());
}

TEST(AnswersTest, NoChangesAnswerCarriesTheRevisionAndNoPeers) {
  Registered registered;
  registered.noChanges = true;
  // The quote in the revision checks that AppendJSONQuoted writes it as \" and that validation
  // compares the decoded revision with the one sent: "r\"1" passes and "r-0" fails.
  registered.revision = "r\"1";
  registered.time = kTime;
  const std::string body = RegistrationBody(registered).value();
  EXPECT_EQ(body, R"({"time":"2027-01-15T08:00:00.25Z","no_changes":true,"revision":"r\"1"})");
  const Result<v1::response> read = v1::decodeResponse(body);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  v1::request sent;
  sent.revision = "r\"1";
  EXPECT_TRUE(v1::validateResponse(*read, sent).has_value());
  sent.revision = "r-0";
  EXPECT_FALSE(v1::validateResponse(*read, sent).has_value());
}

// When the time cannot be written in RFC 3339, RegistrationBody returns the error instead of a
// body.
TEST(AnswersTest, AnAnswerTimeThatCannotBeWrittenFails) {
  Registered registered;
  registered.time = Time::FromUnix(400'000'000'000, 0);  // year 14645
  EXPECT_FALSE(RegistrationBody(registered).has_value());
}

TEST(AnswersTest, MetadataIsWhatTheClientAccepts) {
  for (const std::vector<std::string>& servers :
       {std::vector<std::string>{}, std::vector<std::string>{"stun:a.test", "stun:[::1]:9"}}) {
    const std::string body = MetadataBody(servers);
    const Result<v1::metadataResponse> read = v1::decodeMetadata(body);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    EXPECT_EQ(read->protocol, "talvane");
    EXPECT_EQ(read->protocol_version, 1);
    EXPECT_EQ(read->registration_versions, std::vector<std::int64_t>{1});
    EXPECT_EQ(read->stun_servers, servers);
  }
  // An empty STUN list is still written as an empty array, not left out.
  EXPECT_EQ(MetadataBody({}),
            R"({"protocol":"talvane","protocol_version":1,"registration_versions":[1],)"
            R"("stun_servers":[]})");
}

}  // namespace
}  // namespace tvn::server
