// The server's HTTP face: the metadata and registration requests of the
// coordination protocol and the mesh details page, on cpp-httplib servers.
// Refusals are 4xx answers with a short plain text; nothing they carry is
// logged, and the log names requests by method, path and status only, so
// that Mesh Tokens (in bearer fields, bodies and the page's query) never
// reach it.
#pragma once

#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/talvane-server/registry.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tvn::server {

inline constexpr std::string_view kMetadataPath = "/api/meta";
// The registration path every enrollment uses (its origin and "/peer").
inline constexpr std::string_view kRegistrationPath = "/peer";
inline constexpr std::string_view kDetailsPath = "/mesh";

class Service {
 public:
  // `registry` and `log` must outlive the service and every server it is
  // installed on.
  Service(Registry& registry, std::vector<std::string> stunServers, Logger& log);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Adds the routes, the request limits and the request log to `server`.
  void Install(httplib::Server& server) const;

 private:
  void metadata(const httplib::Request& request, httplib::Response& response) const;
  void registration(const httplib::Request& request, httplib::Response& response) const;
  void details(const httplib::Request& request, httplib::Response& response) const;

  Registry& registry_;
  const std::string metadataBody_;
  Logger& log_;
};

}  // namespace tvn::server
