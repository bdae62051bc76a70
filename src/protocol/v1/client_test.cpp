/*
 * Drives Client against a local scripted HTTP server that records every request, checking the
 * exact bytes Register posts and the answers and errors it returns. The ClientTest fixture gives
 * each test a fresh server, an HTTP client with a 20-second limit and a token source that counts
 * its calls. Tests can therefore tell whether a failure came before the token was loaded or before
 * anything was sent. Each test queues its scripted answers in order, one per request, before
 * calling the client. A separate test without the fixture runs Register and Metadata from several
 * threads at once against a handler that answers by path.
 */
#include "protocol/v1/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json_writer.h"
#include "core/peer/wgquick.h"
#include "tests/support/http_server.h"

namespace tvn::v1 {
namespace {

using namespace std::chrono_literals;
using testing::HTTPServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// A base64 public key made of 32 equal bytes, so each seed gives a distinct key that the parsed
// answers can be matched against.
std::string Key(std::uint8_t seed) {
  return Base64Encode(std::vector<std::uint8_t>(32, seed));
}

// The peer this node advertises; its rendered wg-quick text is what the request's peer field must
// hold.
peer::Peer LocalPeer() {
  peer::Peer p;
  p.PublicKey = Key(1);
  p.AllowedIPs = {IPPrefix::Parse("10.1.2.3/32").value(), IPPrefix::Parse("fd00::1/128").value()};
  p.Endpoint = "203.0.113.5:51820";
  return p;
}

// A remote peer's wg-quick stanza, in the form a server lists under peers.
std::string Stanza(std::uint8_t seed, std::string_view route) {
  peer::Peer p;
  p.PublicKey = Key(seed);
  p.AllowedIPs = {IPPrefix::Parse(route).value()};
  return peer::RenderWGQuick(p);
}

// Every scripted answer declares JSON, and the status defaults to 200.
ScriptedResponse JSONAnswer(std::string body, int status = 200) {
  ScriptedResponse r;
  r.status_code = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// A full snapshot with the peers for seeds 2 and 3, a time with a +01:00 offset and a revision.
std::string FullAnswer() {
  return R"({"peers":[)" + JSONQuote(Stanza(2, "10.0.2.0/24")) + "," +
         JSONQuote(Stanza(3, "10.0.3.0/24")) +
         R"(],"time":"2026-12-16T08:00:00.25+01:00","revision":"rev-7"})";
}

// Two STUN URIs, one with a bracketed IPv6 host, which Metadata must return in this order.
const std::string kMetadata =
    R"({"protocol":"talvane","protocol_version":1,"registration_versions":[1],"stun_servers":["stun:stun.example:3478","stun:[2001:db8::1]"]})";

class ClientTest : public ::testing::Test {
 protected:
  // A fresh server per test keeps one test's recorded requests and queued answers out of the next.
  void SetUp() override {
    auto started = HTTPServer::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    server = std::move(*started);
    net::HTTPClientOptions options;
    options.timeout = 20s;
    client.HTTPClient = std::shared_ptr<net::HTTPClient>(net::NewHTTPClient(options));
    // The source reads token at call time, so a test can change it between registrations, and the
    // count shows whether it was reached at all.
    client.TokenSource = [this](const Context&, const profile::Profile&) -> Result<std::string> {
      ++token_calls;
      return token;
    };
  }

  // The path argument lets a test put the registration endpoint under a longer path with a query.
  profile::Profile Profile(std::string path = "/peer") const {
    profile::Profile p;
    p.ID = "mesh-x";
    p.TalvaneURL = server->URL() + path;
    p.AllowInsecureHTTP = true;
    p.NetworkUUID = "0b0c8a52-7c63-4e0e-9a3e-5b1f7cbe1d2a";
    p.NodeID = "node-0123456789abcdef0123";
    p.PermittedMeshCIDRs = {IPPrefix::Parse("10.0.0.0/8").value()};
    p.RefreshInterval = 300s;
    return p;
  }

  // An empty revision and a zero time are the first-registration case, in which the body carries
  // neither field.
  Result<talvane::Response> Register(std::string revision = "", Time last_updated = Time()) {
    return client.Register(Context::Background(), Profile(),
                           talvane::Registration{LocalPeer(), std::move(revision), last_updated});
  }

  // On success this records a test failure and returns an empty text, so the caller's comparison
  // fails too.
  std::string Failure(const Result<talvane::Response>& result) {
    EXPECT_FALSE(result.has_value());
    return result.has_value() ? "" : result.error().Text();
  }

  std::unique_ptr<HTTPServer> server;
  Client client;
  std::string token = "mesh-token-secret";
  int token_calls = 0;
};

TEST_F(ClientTest, RegisterPostsTheBodyWithTheBearerToken) {
  server->Enqueue(JSONAnswer(FullAnswer()));
  // The fraction .500000000 must be written as .5 with the +01:00 offset kept, as the expected
  // body shows.
  const Time last = ParseRFC3339("2026-12-16T07:59:59.500000000+01:00").value();
  auto answer = Register("rev-6", last);
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();

  const std::vector<RecordedRequest> requests = server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/peer");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer mesh-token-secret");
  // The key order is fixed: uuid, node_id, peer, revision, last_updated.
  EXPECT_EQ(
      sent.body,
      R"({"uuid":"0b0c8a52-7c63-4e0e-9a3e-5b1f7cbe1d2a","node_id":"node-0123456789abcdef0123","peer":)" +
          JSONQuote(peer::RenderWGQuick(LocalPeer())) +
          R"(,"revision":"rev-6","last_updated":"2026-12-16T07:59:59.5+01:00"})");
  EXPECT_EQ(token_calls, 1);

  ASSERT_EQ(answer->Peers.size(), 2u);
  EXPECT_EQ(answer->Peers[0].PublicKey, Key(2));
  EXPECT_EQ(answer->Peers[1].PublicKey, Key(3));
  EXPECT_EQ(answer->Revision, "rev-7");
  EXPECT_FALSE(answer->NoChanges);
  // The time is compared as an instant: 08:00:00.25 at +01:00 equals 07:00:00.25 in UTC.
  EXPECT_TRUE(answer->ObservedAt.Equal(ParseRFC3339("2026-12-16T07:00:00.25Z").value()));
}

TEST_F(ClientTest, CredentialsFollowTheTokenSource) {
  server->Enqueue(JSONAnswer(R"({"peers":[]})"));
  // An empty token means no Authorization header at all, not an empty bearer value.
  token = "";
  ASSERT_TRUE(Register().has_value());
  EXPECT_FALSE(server->Requests().back().Header("Authorization").has_value());
  // The first registration of a mesh carries neither revision nor time.
  EXPECT_EQ(
      server->Requests().back().body,
      R"({"uuid":"0b0c8a52-7c63-4e0e-9a3e-5b1f7cbe1d2a","node_id":"node-0123456789abcdef0123","peer":)" +
          JSONQuote(peer::RenderWGQuick(LocalPeer())) + "}");

  server->Enqueue(JSONAnswer(R"({"peers":[]})"));
  // A null TokenSource likewise sends no header.
  client.TokenSource = nullptr;
  ASSERT_TRUE(Register().has_value());
  EXPECT_FALSE(server->Requests().back().Header("Authorization").has_value());

  client.TokenSource = [](const Context&, const profile::Profile&) -> Result<std::string> {
    return Error::New("token store locked");
  };
  // A failing source aborts the call with its error wrapped; the count of 2 shows that no third
  // request went out.
  EXPECT_EQ(Failure(Register()), "loading bearer token: token store locked");
  EXPECT_EQ(server->Requests().size(), 2u);
}

// All three refusals happen before the token is loaded or a request is sent, as the last two
// checks confirm.
TEST_F(ClientTest, RefusesBadInputBeforeSending) {
  peer::Peer bad = LocalPeer();
  // An endpoint with upper-case letters is refused as not canonical.
  bad.Endpoint = "Example.COM:51820";
  auto invalid = client.Register(Context::Background(), Profile(), {bad, "", Time()});
  EXPECT_EQ(Failure(invalid), "invalid advertised peer: endpoint is not canonical");
  EXPECT_EQ(Failure(Register("rev\t1")), "revision contains control characters");
  // A last_updated that cannot be formatted as RFC 3339 passes validation and then fails while the
  // body is marshaled.
  auto year = Register("", Time::FromUnix(253402300800, 0));
  EXPECT_TRUE(Failure(year).starts_with("marshaling request: ")) << Failure(year);
  EXPECT_TRUE(server->Requests().empty());
  EXPECT_EQ(token_calls, 0);
}

// A 302 to another path on the same server must fail both calls, each with its own message.
TEST_F(ClientTest, RedirectsAreRefusedAndNeverFollowed) {
  ScriptedResponse redirect;
  redirect.status_code = 302;
  redirect.headers = {{"Location", server->URL() + "/elsewhere"}};
  server->Enqueue(redirect);
  const std::string error = Failure(Register());
  EXPECT_TRUE(error.starts_with("sending request: ")) << error;
  EXPECT_NE(error.find("HTTP redirects are not allowed for the talvane API"), std::string::npos)
      << error;

  server->Enqueue(redirect);
  auto meta = client.Metadata(Context::Background(), Profile());
  ASSERT_FALSE(meta.has_value());
  EXPECT_TRUE(meta.error().Text().starts_with("requesting API metadata: ")) << meta.error().Text();
  EXPECT_NE(meta.error().Text().find("HTTP redirects are not allowed for API metadata"),
            std::string::npos);

  // Gives a followed redirect time to reach the server before the recorded targets are checked.
  std::this_thread::sleep_for(100ms);
  for (const RecordedRequest& r : server->Requests())
    EXPECT_NE(r.target, "/elsewhere");
}

TEST_F(ClientTest, StatusOtherThanOKNamesTheStatusLine) {
  const struct {
    ScriptedResponse answer;
    std::string want;
  } cases[] = {
      {JSONAnswer("{}", 500), "server returned 500 Internal Server Error"},
      {JSONAnswer("{}", 404), "server returned 404 Not Found"},
      {[] {
         // A custom reason phrase from the server is reported as sent.
         ScriptedResponse r = JSONAnswer("", 503);
         r.reason = "Down For Maintenance";
         return r;
       }(),
       "server returned 503 Down For Maintenance"},
      {[] {
         ScriptedResponse r = JSONAnswer("", 429);
         // With an empty reason phrase, the error still names the standard phrase for the code.
         r.reason = "";
         return r;
       }(),
       "server returned 429 Too Many Requests"},
  };
  for (const auto& c : cases) {
    server->Enqueue(c.answer);
    EXPECT_EQ(Failure(Register()), c.want);
  }
}

TEST_F(ClientTest, AnswerSizeIsLimitedTo4MiB) {
  const std::string head = R"({"peers":[]})";
  // 12 bytes of JSON plus 4194292 spaces make exactly 4194304 bytes, which is accepted; one byte
  // more is refused.
  std::string exact = head + std::string(kMaxResponseBytes - head.size(), ' ');
  server->Enqueue(JSONAnswer(exact));
  auto fits = Register();
  EXPECT_TRUE(fits.has_value()) << fits.error().Text();

  server->Enqueue(JSONAnswer(exact + " "));
  EXPECT_EQ(Failure(Register()), "server response exceeds 4194304 bytes");

  // A declared length past the limit fails before the body is read; this
  // server would never send that much.
  ScriptedResponse lying = JSONAnswer(head);
  // The body itself is only 12 bytes, so the error can only come from the declared length.
  lying.content_length = kMaxResponseBytes + 1;
  server->Enqueue(lying);
  EXPECT_EQ(Failure(Register()), "server response exceeds 4194304 bytes");

  // Without a declared length the reading cap still applies.
  ScriptedResponse unsized = JSONAnswer(exact + "  ");
  // This body is 4194306 bytes and no Content-Length is sent, so only the read limit can stop it.
  unsized.no_content_length = true;
  server->Enqueue(unsized);
  EXPECT_EQ(Failure(Register()), "server response exceeds 4194304 bytes");
}

TEST_F(ClientTest, AnswersAreCheckedBeforeTheirPeersAreParsed) {
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"peers":[]}{"peers":[]})", "decoding response: trailing JSON value"},
      {R"({"no_changes":false})",
       "invalid server response: full snapshot response must include a peers array"},
      {R"({"peers":null})",
       "invalid server response: full snapshot response must include a peers array"},
      {R"({"no_changes":true,"revision":"rev-1"})",
       "invalid server response: no_changes revision does not match the requested revision"},
      {R"({"no_changes":true})",
       "invalid server response: legacy no_changes requires a timestamp-based request without a "
       "revision"},
      {R"({"peers":[)" + JSONQuote(Stanza(2, "10.0.2.0/24")) +
           R"(,"[Interface]\nPrivateKey = x\n"]})",
       "invalid server response peer 1: line 1: unsupported section [Interface]"},
  };
  // The last case fails on its second stanza, so the peer index in the message counts from zero.
  for (const auto& c : cases) {
    server->Enqueue(JSONAnswer(c.body));
    EXPECT_EQ(Failure(Register()), c.want) << c.body;
  }
}

TEST_F(ClientTest, NoChangesIsAcceptedForTheSentRevisionOrALegacyTimeRequest) {
  // The sent revision is echoed back, so a null peers is accepted; the result has no peers and a
  // zero observation time.
  server->Enqueue(JSONAnswer(R"({"no_changes":true,"revision":"rev-6","peers":null})"));
  auto same = Register("rev-6");
  ASSERT_TRUE(same.has_value()) << same.error().Text();
  EXPECT_TRUE(same->NoChanges);
  EXPECT_TRUE(same->Peers.empty());
  EXPECT_TRUE(same->ObservedAt.IsZero());

  // A no_changes answer without a revision is accepted only because the request had a time and no
  // revision.
  server->Enqueue(JSONAnswer(R"({"no_changes":true,"time":"2026-12-16T09:00:00Z"})"));
  auto legacy = Register("", ParseRFC3339("2026-12-16T08:00:00Z").value());
  ASSERT_TRUE(legacy.has_value()) << legacy.error().Text();
  EXPECT_TRUE(legacy->NoChanges);
  EXPECT_EQ(legacy->Revision, "");
}

TEST_F(ClientTest, MetadataGoesToTheOriginWithoutCredentials) {
  server->Enqueue(JSONAnswer(kMetadata));
  // The stored URL has a path and a query, yet metadata is fetched from /api/meta on the same
  // origin.
  auto stun = client.Metadata(Context::Background(), Profile("/api/v2/register?mesh=1"));
  ASSERT_TRUE(stun.has_value()) << stun.error().Text();
  EXPECT_EQ(*stun, (std::vector<std::string>{"stun:stun.example:3478", "stun:[2001:db8::1]"}));
  const RecordedRequest sent = server->Requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/api/meta");
  EXPECT_FALSE(sent.Header("Authorization").has_value());
  EXPECT_TRUE(sent.body.empty());
  // Metadata never loads the token.
  EXPECT_EQ(token_calls, 0);

  // Registration still goes to the path exactly as stored.
  server->Enqueue(JSONAnswer(R"({"peers":[]})"));
  ASSERT_TRUE(client
                  .Register(Context::Background(), Profile("/api/v2/register?mesh=1"),
                            {LocalPeer(), "", Time()})
                  .has_value());
  EXPECT_EQ(server->Requests().at(1).target, "/api/v2/register?mesh=1");
}

// Anything other than protocol talvane, version 1 and registration versions exactly [1] is
// refused, and so is a missing list.
TEST_F(ClientTest, MetadataMustDescribeProtocolVersionOne) {
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"protocol":"talvane","protocol_version":1,"registration_versions":[1,2]})",
       "API metadata is incompatible"},
      {R"({"protocol":"talvane","protocol_version":2,"registration_versions":[1]})",
       "API metadata is incompatible"},
      {R"({"protocol":"other","protocol_version":1,"registration_versions":[1]})",
       "API metadata is incompatible"},
      {R"({"protocol":"talvane","protocol_version":1})", "API metadata is incompatible"},
      {R"({"protocol":"talvane","protocol_version":1,"registration_versions":[1]} 1)",
       "decoding API metadata: trailing JSON value"},
      {std::string(kMaxMetadataBytes + 1, ' '), "API metadata exceeds 32768 bytes"},
  };
  for (const auto& c : cases) {
    server->Enqueue(JSONAnswer(c.body));
    auto meta = client.Metadata(Context::Background(), Profile());
    ASSERT_FALSE(meta.has_value()) << c.body;
    EXPECT_EQ(meta.error().Text(), c.want);
  }
  // A compatible document padded with spaces to just under the 32768-byte limit still decodes, and
  // with no stun_servers the list is empty.
  server->Enqueue(
      JSONAnswer(R"({"protocol":"talvane","protocol_version":1,"registration_versions":[1]})" +
                 std::string(kMaxMetadataBytes - 72, ' ')));
  auto exact = client.Metadata(Context::Background(), Profile());
  ASSERT_TRUE(exact.has_value()) << exact.error().Text();
  EXPECT_TRUE(exact->empty());
}

TEST_F(ClientTest, SilentServerEndsByTheTimeLimitOrTheContextDeadline) {
  ScriptedResponse silent;
  silent.silent = true;
  // Two silent answers, one for each Register call below; the server never replies to either.
  server->Enqueue(silent);
  server->Enqueue(silent);

  net::HTTPClientOptions options;
  options.timeout = 1s;
  // First, the client's own 1-second limit must end the call.
  client.HTTPClient = std::shared_ptr<net::HTTPClient>(net::NewHTTPClient(options));
  auto started = std::chrono::steady_clock::now();
  auto limited = Register();
  ASSERT_FALSE(limited.has_value());
  EXPECT_TRUE(limited.error().Is(kErrDeadlineExceeded)) << limited.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // Then the client limit is 60 seconds and the context deadline 500 ms, so only the context can
  // end the call; kErrDeadlineExceeded must survive the wrapping.
  options.timeout = 60s;
  client.HTTPClient = std::shared_ptr<net::HTTPClient>(net::NewHTTPClient(options));
  const CancelContext ctx = WithTimeout(Context::Background(), 500ms);
  started = std::chrono::steady_clock::now();
  auto deadline = client.Register(ctx.context, Profile(), {LocalPeer(), "", Time()});
  ASSERT_FALSE(deadline.has_value());
  EXPECT_TRUE(deadline.error().Is(kErrDeadlineExceeded)) << deadline.error().Text();
  EXPECT_TRUE(deadline.error().Text().starts_with("sending request: "));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Four rounds of one Register thread and one Metadata thread make eight calls. The 20 ms sleep in
// the handler keeps them in flight together, and all eight must succeed on one shared Client.
TEST(ClientConcurrency, RegisterAndMetadataRunTogether) {
  HTTPServer::Options options;
  options.handler = [](const RecordedRequest& request) {
    std::this_thread::sleep_for(20ms);
    return JSONAnswer(request.target == "/api/meta" ? kMetadata : R"({"peers":[]})");
  };
  auto server = HTTPServer::Start(options);
  ASSERT_TRUE(server.has_value());
  // HTTPClient and TokenSource are left empty, so the client's defaults apply.
  Client client;  // the default HTTP client
  profile::Profile p;
  p.TalvaneURL = (*server)->URL() + "/peer";
  p.NetworkUUID = "0b0c8a52-7c63-4e0e-9a3e-5b1f7cbe1d2a";
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (client.Register(Context::Background(), p, {LocalPeer(), "", Time()})) ++ok;
    });
    threads.emplace_back([&] {
      if (client.Metadata(Context::Background(), p)) ++ok;
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace tvn::v1
