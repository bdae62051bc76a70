/*
 * Talks to the talvane API over HTTP: Register POSTs a registration and turns the answer into
 * peers, and Metadata GETs /api/meta and returns its STUN servers. Both calls share the same
 * steps: get an HTTP client from clientOrDefault, send with redirects refused, accept only status
 * 200, then read the body through readLimited before decoding. Register also validates its inputs
 * before building anything and checks the decoded response against the request it sent. It zeroes
 * secret-bearing strings (the rendered peer, the bearer token, the request body and headers, and
 * the peer stanzas) once they are no longer needed.
 */
#include "protocol/v1/client.h"

#include <utility>

#include "base/format.h"
#include "base/secret.h"
#include "base/url.h"
#include "core/checkpoint/checkpoint.h"
#include "core/peer/wgquick.h"
#include "protocol/v1/wire.h"

namespace tvn::v1 {

namespace {

// A set client is used as given. Otherwise a new client with kDefaultTimeout is built on every
// call, and none is kept between calls.
std::shared_ptr<net::HTTPClient> clientOrDefault(const std::shared_ptr<net::HTTPClient>& given) {
  if (given) return given;
  net::HTTPClientOptions options;
  options.timeout = kDefaultTimeout;
  return std::shared_ptr<net::HTTPClient>(net::NewHTTPClient(std::move(options)));
}

// Reads a body of at most `limit` bytes: a larger declared length fails
// before reading, and one byte past the limit is read to tell "exactly the
// limit" from "more".
Result<std::string> readLimited(const Context& ctx, net::HTTPResponse& answer, std::size_t limit,
                                std::string_view readError, std::string_view tooLarge) {
  if (answer.content_length && *answer.content_length > limit) {
    return Errorf(tooLarge, limit);
  }
  // With limit 4, at most 5 bytes are read: a 5-byte body fails as too large, while a 4-byte body
  // is returned.
  auto body = answer.Read(ctx, limit + 1);
  if (!body) {
    return Errorf(readError, body.error());
  }
  if (body->size() > limit) {
    return Errorf(tooLarge, limit);
  }
  return body;
}

// Clears the bearer token from a request's header fields once it is sent.
struct TokenScrubber {
  net::HTTPRequest& request;
  // Runs on every return after the request exists, error returns included, so the Authorization
  // value is zeroed along with every other header value.
  ~TokenScrubber() {
    for (auto& [name, value] : request.headers)
      SecureZero(value);
  }
};

}  // namespace

Result<talvane::Response> Client::Register(const Context& ctx, const profile::Profile& profile,
                                           const talvane::Registration& registration) {
  if (auto valid = registration.Peer.Validate(); !valid) {
    return Errorf("invalid advertised peer: %w", valid.error());
  }
  if (auto valid = checkpoint::ValidateRevision(registration.Revision); !valid) {
    return valid.error();
  }

  request sent;
  sent.uuid = profile.NetworkUUID;
  sent.node_id = profile.NodeID;
  sent.peer = peer::RenderWGQuick(registration.Peer);
  sent.revision = registration.Revision;
  if (!registration.LastUpdated.IsZero()) {
    sent.last_updated = registration.LastUpdated;
  }
  // The peer is zeroed before the marshal result is checked, so a failed marshal also leaves no
  // key in `sent`.
  auto body = marshalRequest(sent);
  // The rendered peer may hold a preshared key.
  SecureZero(sent.peer);
  if (!body) {
    return Errorf("marshaling request: %w", body.error());
  }

  auto created = net::NewHTTPRequest("POST", profile.TalvaneURL, std::move(*body));
  if (!created) {
    return Errorf("creating request: %w", created.error());
  }
  net::HTTPRequest& req = *created;
  // Both guards are declared before any header is added. They are destroyed in reverse order, so
  // the body is zeroed first and the headers after it.
  const TokenScrubber scrubber{req};
  struct BodyScrubber {
    std::string& body;
    ~BodyScrubber() { SecureZero(body); }
  } body_scrubber{req.body};
  req.headers.emplace_back("Content-Type", "application/json");

  if (TokenSource) {
    auto token = TokenSource(ctx, profile);
    if (!token) {
      return Errorf("loading bearer token: %w", token.error());
    }
    // An empty token sends the request with no Authorization header. The token string is zeroed
    // either way once it has been copied.
    if (!token->empty()) {
      req.headers.emplace_back("Authorization", "Bearer " + *token);
    }
    SecureZero(*token);
  }

  auto answer = clientOrDefault(HTTPClient)
                    ->Send(ctx, req,
                           net::RefuseRedirects(
                               Error::New("HTTP redirects are not allowed for the talvane API")));
  if (!answer) {
    return Errorf("sending request: %w", answer.error());
  }
  // Only 200 is accepted; any other status, 2xx included, fails with the server's status text.
  if (answer->status_code != 200) {
    return Errorf("server returned %s", answer->status);
  }
  auto text = readLimited(ctx, *answer, kMaxResponseBytes, "reading response: %w",
                          "server response exceeds %d bytes");
  if (!text) {
    return text.error();
  }

  auto decoded = decodeResponse(*text);
  if (!decoded) {
    return decoded.error();
  }
  // The decoded answer must agree with the request in `sent`, whose other fields are still intact
  // here.
  if (auto consistent = validateResponse(*decoded, sent); !consistent) {
    return Errorf("invalid server response: %w", consistent.error());
  }

  talvane::Response result;
  result.Peers.reserve(decoded->peers.size());
  for (std::size_t i = 0; i < decoded->peers.size(); ++i) {
    auto parsed = peer::ParseWGQuick(decoded->peers[i]);
    if (!parsed) {
      return Errorf("invalid server response peer %d: %w", i, parsed.error());
    }
    result.Peers.push_back(std::move(*parsed));
  }
  // Zeroed only after every stanza has parsed.
  for (std::string& stanza : decoded->peers)
    SecureZero(stanza);
  // With no time in the answer, ObservedAt keeps its default value.
  if (decoded->time) result.ObservedAt = *decoded->time;
  result.NoChanges = decoded->no_changes;
  result.Revision = std::move(decoded->revision);
  return result;
}

Result<std::vector<std::string>> Client::Metadata(const Context& ctx,
                                                  const profile::Profile& profile) {
  auto parsed = ParseURLReference(profile.TalvaneURL);
  if (!parsed) {
    return Errorf("parsing talvane URL: %w", parsed.error());
  }
  URL meta;
  meta.scheme = parsed->scheme;
  meta.host = parsed->host;
  // Only the scheme and host of TalvaneURL are copied, so any path it has is replaced rather than
  // extended.
  meta.path = "/api/meta";

  auto created = net::NewHTTPRequest("GET", meta.String());
  if (!created) {
    return Errorf("creating metadata request: %w", created.error());
  }
  auto answer =
      clientOrDefault(HTTPClient)
          ->Send(
              ctx, *created,
              net::RefuseRedirects(Error::New("HTTP redirects are not allowed for API metadata")));
  if (!answer) {
    return Errorf("requesting API metadata: %w", answer.error());
  }
  if (answer->status_code != 200) {
    return Errorf("API metadata returned %s", answer->status);
  }
  auto text = readLimited(ctx, *answer, kMaxMetadataBytes, "reading API metadata: %w",
                          "API metadata exceeds %d bytes");
  if (!text) {
    return text.error();
  }
  auto decoded = decodeMetadata(*text);
  if (!decoded) {
    return decoded.error();
  }
  // The match is exact: a server listing registration versions {1, 2} is refused as incompatible.
  if (decoded->protocol != "talvane" || decoded->protocol_version != 1 ||
      decoded->registration_versions != std::vector<std::int64_t>{1}) {
    return Error::New("API metadata is incompatible");
  }
  return std::move(decoded->stun_servers);
}

}  // namespace tvn::v1
