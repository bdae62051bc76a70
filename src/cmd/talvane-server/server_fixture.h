// A server on loopback for the tests: the registry with a clock the test
// moves, the service, and one listener, plus the clients that talk to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/output.h"
#include "cmd/talvane-server/listener.h"
#include "cmd/talvane-server/registry.h"
#include "cmd/talvane-server/service.h"
#include "cmd/talvane-server/test_machines.h"
#include "net/http_transport.h"
#include "protocol/v1/client.h"

namespace tvn::server::testing {

// When the request could not be built, sent or read, status stays 0 and the body stays empty.
struct RawAnswer {
  int status = 0;
  net::HTTPHeaders headers;
  std::string body;
};

class ServerFixture : public ::testing::Test {
 protected:
  // Every test starts with plain HTTP and no CA file; TLS tests call Start again with their files.
  void SetUp() override { Start(nullptr, ""); }

  // (Re)starts the server: HTTPS with `tls`, else plain HTTP.
  void Start(const TLSFiles* tls, const std::string& caFile) {
    // The old listener and service are reset first, the reverse of the order they are built below,
    // before the registry is replaced.
    listener.reset();
    service.reset();
    registry = std::make_unique<Registry>(
        RegistryOptions{.peerExpiry = std::chrono::seconds(60), .maxMeshes = 16, .now = [this] {
                          const std::lock_guard lock(clockMutex);
                          return now;
                        }});
    service = std::make_unique<Service>(*registry, stunServers, logger);
    Result<std::unique_ptr<Listener>> started =
        Listener::Start(ListenAddress{.host = "127.0.0.1", .port = 0}, tls,
                        [this](httplib::Server& server) { service->Install(server); });
    // An ASSERT in a void helper returns only from Start and leaves listener unset, so later
    // helpers would use a null listener.
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    listener = std::move(*started);
    net::HTTPClientOptions options;
    options.timeout = std::chrono::seconds(20);
    options.ca_file = caFile;
    http = std::shared_ptr<net::HTTPClient>(net::NewHTTPClient(std::move(options)));
  }

  void Advance(std::chrono::seconds by) {
    const std::lock_guard lock(clockMutex);
    now = now.Add(by);
  }

  TestMachine Machine(const enrollment::Invite& invite, std::uint32_t seed,
                      const std::string& endpoint = "", std::uint16_t port = 0) {
    Result<TestMachine> made = MakeTestMachine(invite, seed, endpoint, port);
    // EXPECT rather than ASSERT: the failure is recorded and a default TestMachine stands in, so
    // the helper can still return a value.
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    return At(made.value_or(TestMachine{}), listener->URL());
  }

  static enrollment::Invite NewInvite() { return enrollment::GenerateInvite().value(); }

  // The project's own protocol client, sending `token` as the bearer token.
  v1::Client ClientWith(std::string token) const {
    v1::Client client;
    client.HTTPClient = http;
    // The token is captured by value, so the client keeps working after the caller's string is
    // gone; context and profile are ignored.
    client.TokenSource = [token](const Context&, const profile::Profile&) -> Result<std::string> {
      return token;
    };
    return client;
  }

  Result<talvane::Response> Register(const TestMachine& machine, std::string revision = "") {
    return RegisterWith(machine, machine.token, std::move(revision));
  }
  Result<talvane::Response> RegisterWith(const TestMachine& machine, const std::string& token,
                                         std::string revision = "") {
    return ClientWith(token).Register(
        Context::Background(), machine.profile,
        talvane::Registration{
            .Peer = machine.peer, .Revision = std::move(revision), .LastUpdated = Time()});
  }

  // Any request, as it is.
  RawAnswer Raw(const std::string& method, const std::string& target, std::string body = "",
                net::HTTPHeaders headers = {}) {
    Result<net::HTTPRequest> request =
        net::NewHTTPRequest(method, listener->URL() + target, std::move(body));
    EXPECT_TRUE(request.has_value());
    // Each failure is recorded with EXPECT and yields an empty RawAnswer, so callers that check
    // the status see 0.
    if (!request) return {};
    request->headers = std::move(headers);
    Result<net::HTTPResponse> answer = http->Send(Context::Background(), *request, nullptr);
    EXPECT_TRUE(answer.has_value()) << answer.error().Text();
    if (!answer) return {};
    // Bodies are read up to 8 << 20, that is 8,388,608 bytes.
    Result<std::string> text = answer->Read(Context::Background(), 8 << 20);
    EXPECT_TRUE(text.has_value());
    return RawAnswer{
        .status = answer->status_code, .headers = answer->headers, .body = text.value_or("")};
  }

  // A registration request with a body of our own.
  RawAnswer Post(const std::string& body, const std::string& token,
                 const std::string& contentType = "application/json") {
    net::HTTPHeaders headers{{"Content-Type", contentType}};
    // An empty token sends no Authorization header at all, which lets tests post without one.
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return Raw("POST", "/peer", body, std::move(headers));
  }

  // Members are destroyed from http upward, so the listener stops before the service and the
  // registry go, and the logger goes before the logText it was built on.
  std::vector<std::string> stunServers{"stun:stun.example.test:3478", "stun:[2001:db8::1]"};
  StringOutput logText;
  Logger logger{logText, LogTime::kUtc};
  std::mutex clockMutex;
  // Tests change this only through Advance, which holds clockMutex like the registry's clock.
  Time now = Time::FromUnix(1'800'000'000, 0);
  std::unique_ptr<Registry> registry;
  std::unique_ptr<Service> service;
  std::unique_ptr<Listener> listener;
  std::shared_ptr<net::HTTPClient> http;
};

}  // namespace tvn::server::testing
