/*
 * Installs the coordination routes on a cpp-httplib server, with a pre-routing filter, error and
 * exception handlers and a request logger. The metadata body is built once at construction and
 * served unchanged. A registration passes fixed checks in order: media type, size, a single
 * Authorization field, bearer parse, body parse, token against mesh, and member check. It then
 * goes to Registry::Register, whose errors map to 409, 503 or a logged 500. The details page turns
 * the query's Mesh Token into a mesh key and renders that mesh's view. Copies of tokens are zeroed
 * after use.
 */
#include "cmd/talvane-server/service.h"

#include <httplib.h>

#include <utility>

#include "base/format.h"
#include "base/secret.h"
#include "cmd/talvane-server/answers.h"
#include "cmd/talvane-server/details_page.h"
#include "cmd/talvane-server/limits.h"
#include "cmd/talvane-server/registration_request.h"

namespace tvn::server {

namespace {

// Every refusal is plain text ending in a newline, with the status set here.
void refuse(httplib::Response& response, int status, std::string_view text) {
  response.status = status;
  response.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// Folds only ASCII A-Z, so the result does not depend on the locale and other bytes pass through
// as they are.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "application/json", with or without parameters such as a charset.
bool jsonMediaType(std::string_view contentType) {
  // Keeps what comes before the first ';', lowers it and trims spaces and tabs. For example "
  // Application/JSON ; charset=utf-8" gives "application/json" and matches. An empty or blank
  // header has no first non-blank character and is refused.
  const std::string lower = asciiLower(contentType.substr(0, contentType.find(';')));
  const std::size_t first = lower.find_first_not_of(" \t");
  const std::size_t last = lower.find_last_not_of(" \t");
  return first != std::string::npos && lower.substr(first, last - first + 1) == "application/json";
}

// cpp-httplib decompresses request bodies itself, past any size limit:
// only bodies sent as they are get in.
bool plainEncoding(const httplib::Request& request) {
  // A field may occur several times, and every occurrence must be exactly "identity" or "chunked".
  // A single value such as "chunked, gzip" is compared whole and refused. Absent fields count zero
  // and pass.
  for (const char* field : {"Content-Encoding", "Transfer-Encoding"}) {
    const std::size_t count = request.get_header_value_count(field);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string value = asciiLower(request.get_header_value(field, i));
      if (value != "identity" && value != "chunked") return false;
    }
  }
  return true;
}

// Supplies the text for error answers whose body is still empty. Statuses not listed fall back by
// class: 500 and above are internal errors, and the rest are refusals.
std::string_view defaultText(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 413:
      return "request body too large";
    case 414:
      return "request target too long";
    case 415:
      return "unsupported content encoding";
    default:
      return status >= 500 ? "internal error" : "request refused";
  }
}

}  // namespace

// The STUN list is turned into the metadata body here and not kept, so each metadata answer reuses
// one string.
Service::Service(Registry& registry, std::vector<std::string> stunServers, Logger& log)
    : registry_(registry), metadataBody_(MetadataBody(stunServers)), log_(log) {}

void Service::Install(httplib::Server& server) const {
  // Caps bodies at the server. The registration handler checks the size again on its own.
  server.set_payload_max_length(kMaxRequestBytes);
  // Runs before routing, so a body with any other encoding is refused with 415 on every path, GET
  // routes included.
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    if (plainEncoding(request)) return httplib::Server::HandlerResponse::Unhandled;
    refuse(response, 415, "content encodings are not accepted");
    return httplib::Server::HandlerResponse::Handled;
  });
  // The route lambdas capture `this`, so the Service must outlive every server it is installed on.
  server.Get(std::string(kMetadataPath),
             [this](const httplib::Request& request, httplib::Response& response) {
               metadata(request, response);
             });
  server.Post(std::string(kRegistrationPath),
              [this](const httplib::Request& request, httplib::Response& response) {
                registration(request, response);
              });
  server.Get(std::string(kDetailsPath),
             [this](const httplib::Request& request, httplib::Response& response) {
               details(request, response);
             });
  // Leaves bodies that handlers set through refuse untouched and only fills empty ones, keeping
  // the status already chosen.
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.body.empty()) refuse(response, response.status, defaultText(response.status));
  });
  // Any exception from a handler becomes a plain 500, and its content is neither sent nor logged.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response,
                                  std::exception_ptr) { refuse(response, 500, "internal error"); });
  server.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
    // The path alone: the details page carries the Mesh Token in its query.
    log_.Logf("%s %s %s %d", request.remote_addr, request.method, request.path, response.status);
  });
}

// The same prebuilt bytes answer every metadata request, and no-store keeps caches from holding
// them.
void Service::metadata(const httplib::Request&, httplib::Response& response) const {
  response.set_header("Cache-Control", "no-store");
  response.set_content(metadataBody_, "application/json");
}

void Service::registration(const httplib::Request& request, httplib::Response& response) const {
  // Checked first, so a request with the wrong media type gets 415 even when it lacks a token.
  if (!jsonMediaType(request.get_header_value("Content-Type"))) {
    return refuse(response, 415, "content type must be application/json");
  }
  if (request.body.size() > kMaxRequestBytes) {
    return refuse(response, 413, "request body too large");
  }
  // Requires exactly one field. With none or several, the client gets 401 and a Bearer challenge
  // rather than one field being picked.
  if (request.get_header_value_count("Authorization") != 1) {
    response.set_header("WWW-Authenticate", "Bearer");
    return refuse(response, 401, "bearer token is required");
  }
  std::string authorization = request.get_header_value("Authorization");
  // The destructor zeroes the copied field on every return path. It is declared after
  // `authorization` and before `bearer`, so it runs after every later local, the view into the
  // field among them, and before the string itself is freed.
  struct scrub {
    std::string& field;
    ~scrub() { SecureZero(field); }
  } scrubbed{authorization};
  Result<std::string_view> bearer = BearerToken(authorization);
  if (!bearer) {
    response.set_header("WWW-Authenticate", "Bearer");
    return refuse(response, 401, bearer.error().Text());
  }
  Result<RegistrationRequest> parsed = ParseRegistrationBody(request.body);
  if (!parsed) return refuse(response, 400, parsed.error().Text());
  // The token must match the mesh named in the body. A well-formed token for another mesh gets
  // 403.
  if (!Authorised(*bearer, *parsed)) {
    return refuse(response, 403, "bearer token does not match the mesh");
  }
  Result<std::string> nodeID = CheckMember(*parsed);
  if (!nodeID) return refuse(response, 400, nodeID.error().Text());

  Registration registration;
  // The mesh key comes from the body's invite, which Authorised has just tied to the bearer token.
  registration.mesh = MeshKeyOf(parsed->invite);
  registration.peer = std::move(parsed->peer);
  registration.nodeID = std::move(*nodeID);
  registration.revision = std::move(parsed->revision);
  Result<Registered> registered = registry_.Register(registration);
  if (!registered) {
    const Error& error = registered.error();
    // Registry refusals a client caused or can retry become 409 or 503 carrying the registry's
    // text. Any other failure is logged and the client sees only a generic 500.
    if (error.Is(kErrMeshFull) || error.Is(kErrRouteTaken) || error.Is(kErrStanzaTooLarge)) {
      return refuse(response, 409, error.Text());
    }
    if (error.Is(kErrTooManyMeshes)) return refuse(response, 503, error.Text());
    log_.Logf("registration failed: %v", error);
    return refuse(response, 500, "internal error");
  }
  Result<std::string> body = RegistrationBody(*registered);
  if (!body) {
    log_.Logf("registration answer failed: %v", body.error());
    return refuse(response, 500, "internal error");
  }
  // Content-Type is set by hand because the body is assigned directly rather than through
  // set_content.
  response.set_header("Cache-Control", "no-store");
  response.set_header("Content-Type", "application/json");
  // Moved, not copied as set_content would.
  response.body = std::move(*body);
}

void Service::details(const httplib::Request& request, httplib::Response& response) const {
  // Absent or repeated token parameters are refused alike with 400.
  if (request.get_param_value_count("token") != 1) {
    return refuse(response, 400, "token is required");
  }
  std::string token = request.get_param_value("token");
  Result<enrollment::Invite> invite = enrollment::ParseInvite(token);
  SecureZero(token);
  if (!invite) return refuse(response, 400, "token is not a Mesh Token");
  // A valid token whose mesh the registry does not hold gets 404.
  std::optional<MeshView> mesh = registry_.View(MeshKeyOf(*invite));
  if (!mesh) return refuse(response, 404, "mesh not found");
  // The page's address holds the Mesh Token: keep it out of caches and
  // referrers, and let the page load nothing.
  response.set_header("Cache-Control", "no-store");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Content-Security-Policy", "default-src 'none'");
  // The page is rendered against the registry's own clock.
  response.set_content(DetailsPage(*mesh, registry_.Now()), "text/html; charset=utf-8");
}

}  // namespace tvn::server
