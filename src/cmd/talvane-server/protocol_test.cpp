// The server against the project's own protocol client and against raw
// HTTP, over real sockets on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json_writer.h"
#include "cmd/talvane-server/limits.h"
#include "cmd/talvane-server/server_fixture.h"
#include "core/peer/wgquick.h"
#include "tests/support/tls.h"

namespace tvn::server::testing {
namespace {

using namespace std::chrono_literals;

// Collects the public keys of an answer's peers in order, so membership can be checked with a
// single vector comparison.
std::vector<std::string> Keys(const talvane::Response& answer) {
  std::vector<std::string> keys;
  for (const peer::Peer& member : answer.Peers)
    keys.push_back(member.PublicKey);
  return keys;
}

// The request body the client would send for `machine`.
std::string Body(const TestMachine& machine, const std::string& revision = "") {
  // The uuid key carries the profile's NetworkUUID, which the server reads as the Mesh Token. The
  // revision key is written only when it is non-empty, so an empty argument sends no revision at
  // all.
  JSONWriter writer;
  writer.BeginObject().Key("uuid").String(machine.profile.NetworkUUID);
  writer.Key("node_id").String(machine.profile.NodeID);
  writer.Key("peer").String(peer::RenderWGQuick(machine.peer));
  if (!revision.empty()) writer.Key("revision").String(revision);
  writer.EndObject();
  return writer.Take();
}

using ProtocolTest = ServerFixture;

TEST_F(ProtocolTest, MetadataListsTheSTUNServersWithoutCredentials) {
  const enrollment::Invite invite = NewInvite();
  const TestMachine machine = Machine(invite, 1);
  // Metadata is requested with an empty argument to ClientWith and still succeeds, and the list
  // equals the fixture's configured STUN servers.
  Result<std::vector<std::string>> stun =
      ClientWith("").Metadata(Context::Background(), machine.profile);
  ASSERT_TRUE(stun.has_value()) << stun.error().Text();
  EXPECT_EQ(*stun, stunServers);
  // And with none configured, an empty list the client accepts.
  stunServers.clear();
  // The restarted server picks up the now-empty stunServers. At points the machine's profile at
  // the new listener's URL.
  Start(nullptr, "");
  stun = ClientWith("").Metadata(Context::Background(), At(machine, listener->URL()).profile);
  ASSERT_TRUE(stun.has_value()) << stun.error().Text();
  EXPECT_TRUE(stun->empty());
}

TEST_F(ProtocolTest, MembersRegisterAndSeeEachOther) {
  const enrollment::Invite invite = NewInvite();
  const TestMachine a = Machine(invite, 1, "198.51.100.1:51820", 51820);
  const TestMachine b = Machine(invite, 2);

  Result<talvane::Response> first = Register(a);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // The first member sees no peers, yet NoChanges is false because it sent no revision. ObservedAt
  // is the fixture's current time.
  EXPECT_TRUE(first->Peers.empty());
  EXPECT_FALSE(first->NoChanges);
  EXPECT_TRUE(first->ObservedAt.Equal(now));

  Result<talvane::Response> second = Register(b);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  ASSERT_EQ(second->Peers.size(), 1u);
  // What b receives is exactly what a advertised.
  EXPECT_EQ(second->Peers[0], a.peer);

  Result<talvane::Response> again = Register(a);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(Keys(*again), std::vector<std::string>{b.peer.PublicKey});
  // Re-registering a unchanged returns b's revision. The revision follows the mesh's membership,
  // not which member asks.
  EXPECT_EQ(again->Revision, second->Revision);
}

TEST_F(ProtocolTest, NoChangesExactlyWhenTheClientsRevisionIsCurrent) {
  const enrollment::Invite invite = NewInvite();
  const TestMachine a = Machine(invite, 1);
  const TestMachine b = Machine(invite, 2);
  const std::string r1 = Register(a).value().Revision;
  const std::string r2 = Register(b).value().Revision;
  ASSERT_NE(r1, r2);

  // Sending the current revision r2 gets NoChanges, an empty peer list and r2 echoed back. Sending
  // the older r1 below gets the full list.
  Result<talvane::Response> current = Register(a, r2);
  ASSERT_TRUE(current.has_value()) << current.error().Text();
  EXPECT_TRUE(current->NoChanges);
  EXPECT_EQ(current->Revision, r2);
  EXPECT_TRUE(current->Peers.empty());

  Result<talvane::Response> stale = Register(a, r1);
  ASSERT_TRUE(stale.has_value()) << stale.error().Text();
  EXPECT_FALSE(stale->NoChanges);
  EXPECT_EQ(Keys(*stale), std::vector<std::string>{b.peer.PublicKey});

  // A changed peer is a new revision even for the machine that changed.
  TestMachine moved = b;
  moved.peer.Endpoint = "203.0.113.7:4000";
  // moved sends r2, but its own change makes r2 stale, so it gets a fresh revision. a, still
  // holding r2, then sees the new endpoint.
  Result<talvane::Response> change = Register(moved, r2);
  ASSERT_TRUE(change.has_value()) << change.error().Text();
  EXPECT_FALSE(change->NoChanges);
  EXPECT_NE(change->Revision, r2);
  Result<talvane::Response> told = Register(a, r2);
  ASSERT_TRUE(told.has_value()) << told.error().Text();
  EXPECT_FALSE(told->NoChanges);
  ASSERT_EQ(told->Peers.size(), 1u);
  EXPECT_EQ(told->Peers[0].Endpoint, "203.0.113.7:4000");
}

TEST_F(ProtocolTest, ARevisionOfAnotherMeshIsNotCurrent) {
  const enrollment::Invite one = NewInvite();
  const enrollment::Invite two = NewInvite();
  const TestMachine a = Machine(one, 1);
  const TestMachine b = Machine(two, 1);  // the same key in another mesh
  const std::string ofOne = Register(a).value().Revision;
  // A revision from mesh one is stale in mesh two, and mesh two's revision differs from it.
  Result<talvane::Response> other = Register(b, ofOne);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  EXPECT_FALSE(other->NoChanges);
  EXPECT_NE(other->Revision, ofOne);
  // Each mesh lists only its own members.
  const TestMachine c = Machine(two, 2);
  EXPECT_EQ(Keys(Register(c).value()), std::vector<std::string>{b.peer.PublicKey});
  // a is alone in mesh one, even though b uses the same key in mesh two.
  EXPECT_TRUE(Register(a).value().Peers.empty());
}

TEST_F(ProtocolTest, MachinesThatStopRegisteringExpire) {
  const enrollment::Invite invite = NewInvite();
  const TestMachine a = Machine(invite, 1);
  const TestMachine b = Machine(invite, 2);
  ASSERT_TRUE(Register(a).has_value());
  // Timeline: a registers at 0 s and b at 30 s. At 59 s a is still listed, so b's revision holds.
  // At 60 s, exactly 60 s after a's last registration, a is gone.
  Advance(30s);
  const std::string both = Register(b).value().Revision;
  Advance(29s);
  EXPECT_TRUE(Register(b, both).value().NoChanges);
  Advance(1s);
  Result<talvane::Response> alone = Register(b, both);
  ASSERT_TRUE(alone.has_value()) << alone.error().Text();
  EXPECT_FALSE(alone->NoChanges);
  EXPECT_TRUE(alone->Peers.empty());
  // It comes back with the same identity when it registers again.
  ASSERT_TRUE(Register(a).has_value());
  // a returns with exactly the peer data it advertised before.
  EXPECT_EQ(Register(b).value().Peers, std::vector<peer::Peer>{a.peer});
}

// 6 threads × 5 machines gives 30 machines, numbered 100 to 129. Each thread registers its own
// slice, and one more registration must then list the other 29.
TEST_F(ProtocolTest, ConcurrentRegistrationsAllLand) {
  const enrollment::Invite invite = NewInvite();
  constexpr std::uint32_t kThreads = 6;
  constexpr std::uint32_t kEach = 5;
  std::vector<TestMachine> machines;
  for (std::uint32_t i = 0; i < kThreads * kEach; ++i)
    machines.push_back(Machine(invite, 100 + i));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes; everything else is captured by
    // reference.
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kEach; ++i)
        if (!Register(machines[t * kEach + i]).has_value()) ++failures;
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  Result<talvane::Response> last = Register(machines[0]);
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  EXPECT_EQ(last->Peers.size(), machines.size() - 1);
}

TEST_F(ProtocolTest, OnlyTheMeshTokenAuthorisesARegistration) {
  const enrollment::Invite invite = NewInvite();
  const TestMachine member = Machine(invite, 1);
  const std::string revision = Register(member).value().Revision;
  const TestMachine intruder = Machine(invite, 2);
  // A well-formed token of a fresh mesh, which is not this mesh's token.
  const std::string otherToken = NewInvite().Reveal();

  struct Case {
    std::string name;
    std::string token;
    std::string status;
  };
  // A missing token gives 401 and any wrong token gives 403. The changed-character case swaps the
  // first character between '0' and '1', so it always differs from the real token.
  const std::vector<Case> cases = {
      {"no token", "", "server returned 401 Unauthorized"},
      {"another mesh's token", otherToken, "server returned 403 Forbidden"},
      {"one character changed",
       std::string(1, member.token[0] == '0' ? '1' : '0') + member.token.substr(1),
       "server returned 403 Forbidden"},
      {"a prefix of the token", member.token.substr(0, 35), "server returned 403 Forbidden"},
  };
  for (const Case& c : cases) {
    Result<talvane::Response> refused = RegisterWith(intruder, c.token);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().Text(), c.status) << c.name;
  }
  // Nothing changed: the member still holds the current revision alone.
  EXPECT_TRUE(Register(member, revision).value().NoChanges);
  // The refused requests created no mesh, not even one for otherToken.
  EXPECT_EQ(registry->MeshCount(), 1u);
  // No token ever reaches the log.
  EXPECT_EQ(logText.Text().find(member.token), std::string::npos);
  EXPECT_EQ(logText.Text().find(otherToken), std::string::npos);
}

TEST_F(ProtocolTest, APeerMustBeTheMachineItsKeyDerives) {
  const enrollment::Invite invite = NewInvite();
  const TestMachine a = Machine(invite, 1);
  const TestMachine b = Machine(invite, 2);
  const std::string revision = Register(a).value().Revision;

  struct Case {
    std::string name;
    TestMachine machine;
  };
  std::vector<Case> cases;
  TestMachine stealing = b;  // b claiming a's addresses
  stealing.peer.AllowedIPs = a.peer.AllowedIPs;
  cases.push_back({"another machine's addresses", stealing});
  TestMachine wide = b;
  // A /8 range in place of b's own addresses.
  wide.peer.AllowedIPs = {IPPrefix::Parse("10.0.0.0/8").value()};
  cases.push_back({"a whole range", wide});
  TestMachine withKey = b;
  // Any non-empty preshared key is refused; a's public key serves only as a value.
  withKey.peer.PresharedKey = a.peer.PublicKey;
  cases.push_back({"a preshared key", withKey});
  TestMachine otherNode = b;
  // A node ID that is not the one derived from b's key.
  otherNode.profile.NodeID = a.profile.NodeID;
  cases.push_back({"another node ID", otherNode});
  for (const Case& c : cases) {
    Result<talvane::Response> refused = Register(c.machine);
    ASSERT_FALSE(refused.has_value()) << c.name;
    // Every case is refused with 400, which the client reports as this text.
    EXPECT_EQ(refused.error().Text(), "server returned 400 Bad Request") << c.name;
  }
  EXPECT_TRUE(Register(a, revision).value().NoChanges);
  // An IPv6-only machine (an enrollment of the first record version) is fine.
  TestMachine ipv6Only = b;
  // Keeps only the last prefix, the IPv6 address, which is the IPv6-only form CheckMember accepts.
  ipv6Only.peer.AllowedIPs = {b.peer.AllowedIPs.back()};
  EXPECT_TRUE(Register(ipv6Only).has_value());
}

TEST_F(ProtocolTest, BadBodiesAreRefusedAndChangeNothing) {
  const enrollment::Invite invite = NewInvite();
  const TestMachine a = Machine(invite, 1);
  const TestMachine b = Machine(invite, 2);
  const std::string revision = Register(a).value().Revision;
  const std::string token = b.token;
  const std::string stanza = JSONQuote(peer::RenderWGQuick(b.peer));
  const std::string uuid = JSONQuote(b.profile.NetworkUUID);

  struct Case {
    std::string name;
    std::string body;
    std::string text;  // the start of the answer's text
  };
  // Every case is posted with b's token and a JSON content type. text is only a prefix because
  // decoding errors go on with parser detail. The 129-byte revision is one past the 128-byte
  // limit, and the raw \t is a JSON escape that decodes to a tab.
  const std::vector<Case> cases = {
      {"not JSON", "peer=1", "decoding request: "},
      {"empty", "", "decoding request: "},
      {"two values", Body(b) + " {}", "decoding request: "},
      {"trailing garbage", Body(b) + "x", "decoding request: "},
      {"an array", "[" + Body(b) + "]", "decoding request: "},
      {"null", "null", "decoding request: request must be an object"},
      {"unknown key", R"({"uuid":)" + uuid + R"(,"peer":)" + stanza + R"(,"extra":1})",
       "decoding request: "},
      {"wrong type", R"({"uuid":)" + uuid + R"(,"peer":7})", "decoding request: "},
      {"no uuid", R"({"peer":)" + stanza + "}", "uuid is required"},
      {"no peer", R"({"uuid":)" + uuid + "}", "peer is required"},
      {"uuid not a token", R"({"uuid":"x","peer":)" + stanza + "}", "uuid: mesh invite token"},
      {"bad stanza", R"({"uuid":)" + uuid + R"(,"peer":"[Interface]\n"})", "peer: line 1"},
      {"long revision",
       R"({"uuid":)" + uuid + R"(,"peer":)" + stanza + R"(,"revision":")" + std::string(129, 'r') +
           "\"}",
       "revision: revision exceeds 128 bytes"},
      {"control in revision",
       R"({"uuid":)" + uuid + R"(,"peer":)" + stanza + R"(,"revision":"a\tb"})",
       "revision: revision contains control characters"},
      {"bad time", R"({"uuid":)" + uuid + R"(,"peer":)" + stanza + R"(,"last_updated":"today"})",
       "last_updated: parsing time"},
  };
  for (const Case& c : cases) {
    const RawAnswer answer = Post(c.body, token);
    // Every refusal is a 400 whose short text ends in a newline.
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_TRUE(answer.body.starts_with(c.text)) << c.name << ": " << answer.body;
    EXPECT_TRUE(answer.body.ends_with("\n")) << c.name;
    EXPECT_LT(answer.body.size(), 400u) << c.name;
  }
  // A non-JSON content type gives 415, and so does a gzip Content-Encoding.
  EXPECT_EQ(Post(Body(b), token, "text/plain").status, 415);
  EXPECT_EQ(Raw("POST", "/peer", Body(b),
                {{"Content-Type", "application/json"},
                 {"Content-Encoding", "gzip"},
                 {"Authorization", "Bearer " + token}})
                .status,
            415);
  // Two Authorization fields give 401 even when both carry the right token, and so does the Basic
  // scheme.
  EXPECT_EQ(Raw("POST", "/peer", Body(b),
                {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + token},
                 {"Authorization", "Bearer " + token}})
                .status,
            401);
  EXPECT_EQ(Raw("POST", "/peer", Body(b),
                {{"Content-Type", "application/json"}, {"Authorization", "Basic " + token}})
                .status,
            401);
  // None of the refused requests changed the mesh.
  EXPECT_TRUE(Register(a, revision).value().NoChanges);
  EXPECT_EQ(registry->MeshCount(), 1u);

  // With the right body the same request is taken.
  const RawAnswer taken = Post(Body(b), token, "Application/JSON; charset=utf-8");
  EXPECT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(nlohmann::json::parse(taken.body).at("peers").size(), 1u);
}

TEST_F(ProtocolTest, BodiesAreReadUpToTheLimitAndNoFurther) {
  const enrollment::Invite invite = NewInvite();
  const TestMachine a = Machine(invite, 1);
  const std::string body = Body(a);
  // White space after the one value is allowed; it fills the body up to
  // the limit exactly.
  const std::string atLimit = body + std::string(kMaxRequestBytes - body.size(), ' ');
  const RawAnswer taken = Post(atLimit, a.token);
  EXPECT_EQ(taken.status, 200) << taken.body;
  const RawAnswer refused = Post(atLimit + " ", a.token);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "request body too large\n");

  // A stanza past the client's own limit is refused even inside the body
  // limit.
  peer::Peer padded = a.peer;
  // A line of kMaxStanzaBytes characters after the rendered stanza pushes it past the stanza
  // limit, which the error shows as 16384.
  std::string stanza = peer::RenderWGQuick(padded) + "#" + std::string(peer::kMaxStanzaBytes, 'x');
  const std::string tooLong =
      R"({"uuid":)" + JSONQuote(a.token) + R"(,"peer":)" + JSONQuote(stanza) + "}";
  const RawAnswer stanzaRefused = Post(tooLong, a.token);
  EXPECT_EQ(stanzaRefused.status, 400);
  EXPECT_EQ(stanzaRefused.body, "peer: peer data exceeds 16384 bytes\n");
}

// Sends `request` as it is on a new connection and returns the status code
// of the answer (0 when none came).
int Exchange(std::uint16_t port, const std::string& request) {
  // Uses a raw socket so that requests the HTTP helpers cannot produce, such as hand-built chunked
  // framing, go out byte for byte. A failed connect gives 0.
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(sock);
    return 0;
  }
  // The server may answer and close before everything is sent.
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a send to a closed connection fail instead of raising SIGPIPE, and the
    // loop then stops.
    const ssize_t n = send(sock, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  // Reads only until the status line's CRLF arrives; the rest of the answer is not needed.
  while (answer.find("\r\n") == std::string::npos) {
    const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(sock);
  // "HTTP/1.1 " is 9 bytes long, so the three status digits are bytes 9 to 11, and at least 12
  // bytes are needed.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// Builds a whole chunked POST: each chunk is a hex size line, the data and a CRLF, followed by the
// zero-size last chunk. For example, 250 bytes in chunks of 100 give sizes 64, 64 and 32 in hex,
// then 0.
std::string Chunked(const std::string& token, const std::string& body, std::size_t chunk) {
  std::string request =
      "POST /peer HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Authorization: Bearer " +
      token + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string piece = body.substr(at, chunk);
    request += Format("%x\r\n", piece.size()) + piece + "\r\n";
  }
  return request + "0\r\n\r\n";
}

TEST_F(ProtocolTest, ChunkedBodiesKeepTheSameLimit) {
  const enrollment::Invite invite = NewInvite();
  const TestMachine a = Machine(invite, 1);
  const TestMachine b = Machine(invite, 2);
  const std::string body = Body(a);
  // A chunked body under the limit is taken like a plain one.
  EXPECT_EQ(Exchange(listener->Port(), Chunked(a.token, body, 100)), 200);
  // b's body plus kMaxRequestBytes spaces is over the limit whatever the body's length, so it is
  // refused with 413 even in 8192-byte chunks.
  const std::string oversized = Body(b) + std::string(kMaxRequestBytes, ' ');
  EXPECT_EQ(Exchange(listener->Port(), Chunked(b.token, oversized, 8192)), 413);
  // Only a's registration landed.
  EXPECT_EQ(registry->View(MeshKeyOf(invite)).value().members.size(), 1u);
}

TEST_F(ProtocolTest, OtherRequestsAreRefused) {
  // Known paths used with the wrong method also get 404.
  EXPECT_EQ(Raw("GET", "/peer").status, 404);
  EXPECT_EQ(Raw("POST", "/api/meta", "{}").status, 404);
  const RawAnswer missing = Raw("GET", "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not found\n");
}

TEST_F(ProtocolTest, TheDetailsPageListsTheMeshsMachines) {
  const enrollment::Invite invite = NewInvite();
  const TestMachine a = Machine(invite, 1, "198.51.100.1:51820", 51820);
  const TestMachine b = Machine(invite, 2);
  ASSERT_TRUE(Register(a).has_value());
  Advance(5s);
  ASSERT_TRUE(Register(b).has_value());
  ASSERT_TRUE(Register(Machine(NewInvite(), 3)).has_value());  // another mesh

  // The token travels in the query string. The answer asks that the URL not be sent on as a
  // referrer and that the page not be stored.
  const RawAnswer page = Raw("GET", "/mesh?token=" + a.token);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(net::HeaderValue(page.headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(net::HeaderValue(page.headers, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(net::HeaderValue(page.headers, "Cache-Control"), "no-store");
  for (const TestMachine& m : {a, b}) {
    EXPECT_NE(page.body.find(m.profile.NodeID), std::string::npos);
    EXPECT_NE(page.body.find(peer::joinPrefixes(m.peer.AllowedIPs)), std::string::npos);
  }
  EXPECT_NE(page.body.find("198.51.100.1:51820"), std::string::npos);
  EXPECT_NE(page.body.find("2027-01-15T08:00:00Z"), std::string::npos);  // a's last registration
  // b's registration, five seconds after a's.
  EXPECT_NE(page.body.find("2027-01-15T08:00:05Z"), std::string::npos);
  // The machine in the other mesh is not counted.
  EXPECT_NE(page.body.find("2 machines"), std::string::npos);
  EXPECT_EQ(page.body.find(a.token), std::string::npos);

  // An unknown but well-formed token gives 404. A malformed, missing or repeated token gives 400.
  EXPECT_EQ(Raw("GET", "/mesh?token=" + NewInvite().Reveal()).status, 404);
  EXPECT_EQ(Raw("GET", "/mesh?token=nonsense").status, 400);
  EXPECT_EQ(Raw("GET", "/mesh").status, 400);
  EXPECT_EQ(Raw("GET", "/mesh?token=" + a.token + "&token=" + NewInvite().Reveal()).status, 400);
  EXPECT_EQ(logText.Text().find(a.token), std::string::npos);
  // The log line has the method, the path without its query, and the status.
  EXPECT_NE(logText.Text().find("GET /mesh 200"), std::string::npos);
}

TEST_F(ProtocolTest, HTTPSServesTheSameProtocol) {
  Result<tvn::testing::TestCertificates> certificates = tvn::testing::TestCertificates::Make();
  ASSERT_TRUE(certificates.has_value()) << certificates.error().Text();
  const TLSFiles files{.certFile = certificates->CertFile(), .keyFile = certificates->KeyFile()};
  // The fixture restarts with these certificate files and is also given the CA file.
  Start(&files, certificates->CAFile());
  ASSERT_TRUE(listener->URL().starts_with("https://127.0.0.1:"));

  const enrollment::Invite invite = NewInvite();
  const TestMachine a = Machine(invite, 1);
  const TestMachine b = Machine(invite, 2);
  // Metadata and registration behave as they do over plain HTTP.
  EXPECT_EQ(ClientWith("").Metadata(Context::Background(), a.profile).value(), stunServers);
  ASSERT_TRUE(Register(a).has_value());
  Result<talvane::Response> answer = Register(b);
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->Peers, std::vector<peer::Peer>{a.peer});
}

// Certificate files that cannot be loaded make Start fail at once.
TEST(ListenerTest, RefusesMissingCertificates) {
  const TLSFiles files{.certFile = "/nonexistent/cert.pem", .keyFile = "/nonexistent/key.pem"};
  Result<std::unique_ptr<Listener>> started = Listener::Start(
      ListenAddress{.host = "127.0.0.1", .port = 0}, &files, [](httplib::Server&) {});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Text(), "loading the TLS certificate and key failed");
}

// Port 0 lets the first listener take a free port. The second listener asks for that same port and
// fails with its host:port in the text.
TEST(ListenerTest, RefusesAnAddressInUse) {
  Result<std::unique_ptr<Listener>> first = Listener::Start(
      ListenAddress{.host = "127.0.0.1", .port = 0}, nullptr, [](httplib::Server&) {});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  Result<std::unique_ptr<Listener>> second =
      Listener::Start(ListenAddress{.host = "127.0.0.1", .port = (*first)->Port()}, nullptr,
                      [](httplib::Server&) {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), Format("listening on 127.0.0.1:%d failed", (*first)->Port()));
}

}  // namespace
}  // namespace tvn::server::testing
