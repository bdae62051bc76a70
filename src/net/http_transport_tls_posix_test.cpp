#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "net/http_transport.h"
#include "tests/support/http_server.h"
#include "tests/support/tls.h"

namespace tvn::net {
namespace {

using namespace std::chrono_literals;
using testing::HTTPServer;
using testing::TestCertificates;

class HTTPTransportTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<TestCertificates> made = TestCertificates::Make();
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    certificates_ = std::make_unique<TestCertificates>(std::move(*made));
    Result<testing::HTTPStreamFactory> tls =
        testing::TLSStreamFactory(certificates_->CertFile(), certificates_->KeyFile());
    ASSERT_TRUE(tls.has_value()) << tls.error().Text();
    Result<std::unique_ptr<HTTPServer>> server =
        HTTPServer::Start({.stream_factory = *tls, .scheme = "https"});
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
  }

  std::unique_ptr<TestCertificates> certificates_;
  std::unique_ptr<HTTPServer> server_;
};

TEST_F(HTTPTransportTLSTest, UntrustedCertificateIsRefused) {
  server_->Enqueue({.body = "secret"});
  const auto client = NewHTTPClient({.timeout = 10s});
  const std::string url = server_->URL() + "/api/meta";
  Result<HTTPResponse> response =
      client->Send(Context::Background(), HTTPRequest{.method = "GET", .url = url}, nullptr);
  ASSERT_FALSE(response.has_value());
  const std::string text = response.error().Text();
  EXPECT_EQ(text.rfind("Get \"" + url + "\": ", 0), 0u) << text;
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  EXPECT_FALSE(response.error().Is(kErrDeadlineExceeded)) << text;
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(HTTPTransportTLSTest, CertificateOfTheGivenCAIsAccepted) {
  const auto client = NewHTTPClient({.timeout = 10s, .ca_file = certificates_->CAFile()});
  // Both names in the certificate.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    server_->Enqueue({.reason = "Fine", .body = "over TLS"});
    const std::string url = "https://" + host + ":" + std::to_string(server_->Port()) + "/register";
    Result<HTTPResponse> response = client->Send(
        Context::Background(), HTTPRequest{.method = "POST", .url = url, .body = "{}"}, nullptr);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status_code, 200);
    // HTTP/1.1 keeps the reason phrase; over HTTP/2 it would be "200 OK".
    EXPECT_EQ(response->status, "200 Fine");
    EXPECT_EQ(response->content_length, 8u);
    Result<std::string> body = response->Read(Context::Background(), 100);
    ASSERT_TRUE(body.has_value()) << body.error().Text();
    EXPECT_EQ(*body, "over TLS");
  }
  ASSERT_EQ(server_->Requests().size(), 2u);
  EXPECT_EQ(server_->Requests()[1].body, "{}");
}

}  // namespace
}  // namespace tvn::net
