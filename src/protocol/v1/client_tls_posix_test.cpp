/*
 * Runs Register over HTTPS against a test server whose certificate is signed by a freshly made
 * test authority. Without that authority the call must fail on the certificate before the server
 * records any request. With the authority's file given as ca_file, the call must succeed and carry
 * the bearer token.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "protocol/v1/client.h"
#include "tests/support/http_server.h"
#include "tests/support/tls.h"

namespace tvn::v1 {
namespace {

using namespace std::chrono_literals;
using testing::HTTPServer;
using testing::TestCertificates;

// The client over HTTPS: the server's certificate is verified, and a server
// that this machine does not trust never sees the request or the token.
class ClientTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // New certificates are made for each test, and the server's certificate and key files feed its
    // TLS stream factory.
    Result<TestCertificates> made = TestCertificates::Make();
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    certificates = std::make_unique<TestCertificates>(std::move(*made));
    Result<testing::HTTPStreamFactory> tls =
        testing::TLSStreamFactory(certificates->CertFile(), certificates->KeyFile());
    ASSERT_TRUE(tls.has_value()) << tls.error().Text();
    Result<std::unique_ptr<HTTPServer>> started =
        HTTPServer::Start({.stream_factory = *tls, .scheme = "https"});
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    server = std::move(*started);
  }

  // A minimal profile and peer; the token source is set on the client passed in, so each test only
  // chooses the HTTP client.
  Result<talvane::Response> Register(Client& client) {
    profile::Profile profile;
    profile.TalvaneURL = server->URL() + "/peer";
    profile.NetworkUUID = "0b0c8a52-7c63-4e0e-9a3e-5b1f7cbe1d2a";
    peer::Peer local;
    local.PublicKey = Base64Encode(std::vector<std::uint8_t>(32, 7));
    local.AllowedIPs = {IPPrefix::Parse("10.1.2.3/32").value()};
    client.TokenSource = [](const Context&, const profile::Profile&) -> Result<std::string> {
      return std::string("mesh-token");
    };
    return client.Register(Context::Background(), profile, {local, "", Time()});
  }

  std::unique_ptr<TestCertificates> certificates;
  std::unique_ptr<HTTPServer> server;
};

TEST_F(ClientTLSTest, UntrustedServerIsRefusedBeforeAnythingIsSent) {
  server->Enqueue({.body = R"({"peers":[]})"});
  Client client;
  // No ca_file is given, so only the system's trusted roots apply.
  client.HTTPClient = net::NewHTTPClient({.timeout = 10s});
  auto refused = Register(client);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("sending request: ")) << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("certificate"), std::string::npos);
  // An empty record shows that the handshake failed before any request, and so before the token,
  // reached the server.
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(ClientTLSTest, ServerOfATrustedAuthorityIsAccepted) {
  server->Enqueue({.body = R"({"peers":[]})"});
  Client client;
  // Trusting the test authority's file is enough for the call to succeed.
  client.HTTPClient = net::NewHTTPClient({.timeout = 10s, .ca_file = certificates->CAFile()});
  auto accepted = Register(client);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Text();
  ASSERT_EQ(server->Requests().size(), 1u);
  EXPECT_EQ(server->Requests()[0].Header("Authorization"), "Bearer mesh-token");
}

}  // namespace
}  // namespace tvn::v1
