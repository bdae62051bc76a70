// A talvane server for tests and benchmarks of the controller (compiled into
// them only): a real HTTPS server on loopback that speaks the coordination
// protocol. It keeps the members of each mesh, registers every peer that
// calls, answers the list of the other members (or no_changes when the caller
// already has the current revision) and lists the STUN servers the test sets.
//
// Natively it speaks TLS with a certificate of its own, which the clients it
// hands out trust. WinHTTP cannot be given an extra trusted certificate, so
// on Windows it serves plain HTTP and its clients send the https URLs of the
// enrollments there unchanged but for the scheme.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/rfc3339.h"
#include "cmd/talvane/testing/test_support.h"
#include "core/peer/peer.h"
#include "core/peer/wgquick.h"
#include "net/http_transport.h"
#include "tests/support/http_server.h"
#ifndef _WIN32
#include "tests/support/tls.h"
#endif

namespace tvn::program {

class TalvaneServerDouble {
 public:
  using HTTPClientFactory =
      std::function<std::shared_ptr<net::HTTPClient>(std::chrono::nanoseconds timeout)>;

  static Result<std::unique_ptr<TalvaneServerDouble>> Start() {
    auto double_ = std::unique_ptr<TalvaneServerDouble>(new TalvaneServerDouble());
    testing::HTTPServer::Options options;
    options.handler = [raw = double_.get()](const testing::RecordedRequest& request) {
      return raw->Answer(request);
    };
#ifndef _WIN32
    Result<testing::TestCertificates> made = testing::TestCertificates::Make();
    if (!made) return made.error();
    double_->certificates_ = std::make_unique<testing::TestCertificates>(std::move(*made));
    Result<testing::HTTPStreamFactory> tls = testing::TLSStreamFactory(
        double_->certificates_->CertFile(), double_->certificates_->KeyFile());
    if (!tls) return tls.error();
    options.stream_factory = *tls;
    options.scheme = "https";
#endif
    Result<std::unique_ptr<testing::HTTPServer>> started =
        testing::HTTPServer::Start(std::move(options));
    if (!started) return started.error();
    double_->server_ = std::move(*started);
    return double_;
  }

  // "https://127.0.0.1:<port>": the origin enrollments name.
  std::string Origin() const {
    std::string url = server_->URL();
    if (url.starts_with("http://")) url = "https://" + url.substr(7);
    return url;
  }

  HTTPClientFactory ClientFactory() const {
#ifndef _WIN32
    const std::string caFile = certificates_->CAFile();
    return [caFile](std::chrono::nanoseconds timeout) -> std::shared_ptr<net::HTTPClient> {
      net::HTTPClientOptions options;
      options.timeout = timeout;
      options.ca_file = caFile;
      return std::shared_ptr<net::HTTPClient>(net::NewHTTPClient(std::move(options)));
    };
#else
    return [](std::chrono::nanoseconds timeout) -> std::shared_ptr<net::HTTPClient> {
      net::HTTPClientOptions options;
      options.timeout = timeout;
      return std::make_shared<plainScheme>(net::NewHTTPClient(std::move(options)));
    };
#endif
  }

  void SetSTUNServers(std::vector<std::string> servers) {
    const std::lock_guard lock(mu_);
    stunServers_ = std::move(servers);
  }

  // Another machine of the mesh `uuid` (replacing one with the same key).
  void AddMember(const std::string& uuid, const peer::Peer& member) {
    const std::lock_guard lock(mu_);
    meshes_[uuid].members[member.PublicKey] = peer::RenderWGQuick(member);
    ++meshes_[uuid].revision;
  }

  // Registrations answer `status` until given 0 again.
  void FailRegistrations(int status) {
    const std::lock_guard lock(mu_);
    failStatus_ = status;
  }

  // How often each mesh registered, and the last peer a machine sent.
  int Registrations(const std::string& uuid) const {
    const std::lock_guard lock(mu_);
    auto it = meshes_.find(uuid);
    return it == meshes_.end() ? 0 : it->second.registrations;
  }
  std::optional<peer::Peer> Member(const std::string& uuid, const std::string& publicKey) const {
    const std::lock_guard lock(mu_);
    auto mesh = meshes_.find(uuid);
    if (mesh == meshes_.end()) return std::nullopt;
    auto it = mesh->second.members.find(publicKey);
    if (it == mesh->second.members.end()) return std::nullopt;
    Result<peer::Peer> parsed = peer::ParseWGQuick(it->second);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
  int MetadataRequests() const {
    const std::lock_guard lock(mu_);
    return metadataRequests_;
  }

 private:
#ifdef _WIN32
  // Sends to the plain server what was meant for its https origin.
  class plainScheme final : public net::HTTPClient {
   public:
    explicit plainScheme(std::unique_ptr<net::HTTPClient> inner) : inner_(std::move(inner)) {}
    Result<net::HTTPResponse> Send(const Context& ctx, const net::HTTPRequest& request,
                                   const net::RedirectPolicy& policy) override {
      net::HTTPRequest plain = request;
      if (plain.url.starts_with("https://")) plain.url = "http://" + plain.url.substr(8);
      return inner_->Send(ctx, plain, policy);
    }

   private:
    std::unique_ptr<net::HTTPClient> inner_;
  };
#endif

  struct mesh {
    std::map<std::string, std::string> members;  // public key → stanza
    std::uint64_t revision = 1;
    int registrations = 0;
  };

  TalvaneServerDouble() = default;

  static testing::ScriptedResponse json(int status, std::string body) {
    return testing::ScriptedResponse{.status_code = status,
                                     .headers = {{"Content-Type", "application/json"}},
                                     .body = std::move(body)};
  }

  testing::ScriptedResponse Answer(const testing::RecordedRequest& request) {
    const std::lock_guard lock(mu_);
    if (request.method == "GET" && request.target == "/api/meta") {
      ++metadataRequests_;
      JSONWriter writer;
      writer.BeginObject().Key("protocol").String("talvane").Key("protocol_version").Uint(1);
      writer.Key("registration_versions").BeginArray().Uint(1).EndArray();
      writer.Key("stun_servers").BeginArray();
      for (const std::string& server : stunServers_)
        writer.String(server);
      writer.EndArray().EndObject();
      return json(200, writer.Take());
    }
    if (request.method != "POST" || request.target != "/peer") return json(404, "{}");
    if (failStatus_ != 0) return json(failStatus_, "{}");

    nlohmann::json body;
    try {
      body = nlohmann::json::parse(request.body);
    } catch (const nlohmann::json::exception&) {
      return json(400, "{}");
    }
    const std::string uuid = body.value("uuid", "");
    Result<peer::Peer> sent = peer::ParseWGQuick(body.value("peer", ""));
    if (uuid.empty() || !sent) return json(400, "{}");
    mesh& entry = meshes_[uuid];
    ++entry.registrations;
    std::string stanza = peer::RenderWGQuick(*sent);
    std::string& stored = entry.members[sent->PublicKey];
    if (stored != stanza) {
      stored = std::move(stanza);
      ++entry.revision;
    }
    const std::string revision = "rev-" + std::to_string(entry.revision);
    JSONWriter writer;
    writer.BeginObject();
    if (body.value("revision", "") == revision) {
      writer.Key("no_changes").Bool(true);
    } else {
      writer.Key("peers").BeginArray();
      // Every member but the caller itself.
      for (const auto& [key, member] : entry.members)
        if (key != sent->PublicKey) writer.String(member);
      writer.EndArray();
    }
    writer.Key("time").String(FormatRFC3339(Time::Now()).value_or(std::string()));
    writer.Key("revision").String(revision);
    writer.EndObject();
    return json(200, writer.Take());
  }

  mutable std::mutex mu_;
  std::map<std::string, mesh> meshes_;
  std::vector<std::string> stunServers_;
  int failStatus_ = 0;
  int metadataRequests_ = 0;
#ifndef _WIN32
  std::unique_ptr<testing::TestCertificates> certificates_;
#endif
  std::unique_ptr<testing::HTTPServer> server_;
};

}  // namespace tvn::program
