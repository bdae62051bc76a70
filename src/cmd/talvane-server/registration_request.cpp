/*
 * Turns a registration POST body into a RegistrationRequest and checks it. ParseRegistrationBody
 * decodes the JSON and validates each key, BearerToken takes the token from the Authorization
 * field, Authorised compares that token with the body's uuid text, and CheckMember compares the
 * peer with what the invite derives for its key. The local uuid and stanza copies and the
 * request's tokenText are zeroed with SecureZero when they go out of scope.
 */
#include "cmd/talvane-server/registration_request.h"

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/secret.h"
#include "core/checkpoint/checkpoint.h"
#include "core/enrollment/addressing.h"
#include "core/peer/wgquick.h"

namespace tvn::server {

RegistrationRequest::~RegistrationRequest() {
  SecureZero(tokenText);
}

Result<RegistrationRequest> ParseRegistrationBody(std::string_view body) {
  Result<nlohmann::json> value = ParseJSONValue(body);
  if (!value) {
    // The parser quotes the text it stopped in, which may be the token.
    const std::string& text = value.error().Text();
    // Cuts the error at "; last read" so the quoted text is dropped. When that marker is absent,
    // find returns npos and the whole text is kept.
    return Errorf("decoding request: %s",
                  std::string_view(text).substr(0, text.find("; last read")));
  }
  // The texts of the body hold the Mesh Token.
  const ZeroJSONOnExit zero(*value);

  RegistrationRequest request;
  std::string uuid;
  std::string stanza;
  std::string lastUpdated;
  ObjectReader reader(*value, "v1.request");
  // Presence is kept only for the keys that need a missing-key check. node_id and revision stay
  // empty when absent or null.
  const Presence uuidPresence = reader.Text("uuid", uuid);
  reader.Text("node_id", request.nodeID);
  const Presence peerPresence = reader.Text("peer", stanza);
  reader.Text("revision", request.revision);
  const Presence lastUpdatedPresence = reader.Text("last_updated", lastUpdated);
  Result<void> read = reader.Finish();
  // Declared before the first return, so every return below, errors included, zeroes the local
  // token and stanza copies.
  struct scrub {
    std::string& uuid;
    std::string& stanza;
    ~scrub() {
      SecureZero(uuid);
      SecureZero(stanza);
    }
  } scrubbed{uuid, stanza};
  if (!read) return Errorf("decoding request: %w", read.error());
  // A body of "null" passes Finish but is not an object.
  if (reader.IsNull()) return Error::New("decoding request: request must be an object");

  if (uuidPresence != Presence::kPresent) return Error::New("uuid is required");
  Result<enrollment::Invite> invite = enrollment::ParseInvite(uuid);
  if (!invite) return Errorf("uuid: %w", invite.error());
  request.invite = std::move(*invite);
  // The text is copied here, before uuid is zeroed at scope exit.
  request.tokenText = uuid;

  if (peerPresence != Presence::kPresent) return Error::New("peer is required");
  Result<peer::Peer> parsed = peer::ParseWGQuick(stanza);
  if (!parsed) return Errorf("peer: %w", parsed.error());
  request.peer = std::move(*parsed);

  // Runs for an empty revision too, since that is what an absent key leaves.
  if (Result<void> valid = checkpoint::ValidateRevision(request.revision); !valid) {
    return Errorf("revision: %w", valid.error());
  }
  if (lastUpdatedPresence == Presence::kPresent) {
    Result<Time> time = ParseRFC3339(lastUpdated);
    if (!time) return Errorf("last_updated: %w", time.error());
    request.lastUpdated = *time;
  }
  return request;
}

Result<std::string_view> BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  // A field of "Bearer " or shorter is refused, so a returned token is never empty.
  if (authorization.size() <= kScheme.size()) return Error::New("bearer token is required");
  // The scheme is case-insensitive (RFC 9110); the token is taken as sent.
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = authorization[i];
    // ASCII-only lowercasing, so the current locale plays no part.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char want = kScheme[i];
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
    if (c != want) return Error::New("bearer token is required");
  }
  return authorization.substr(kScheme.size());
}

bool Authorised(std::string_view bearer, const RegistrationRequest& request) {
  return ConstantTimeEqual(bearer, request.tokenText);
}

Result<std::string> CheckMember(const RegistrationRequest& request) {
  const peer::Peer& member = request.peer;
  if (!member.PresharedKey.empty()) return Error::New("peer must not carry a preshared key");
  Result<enrollment::Addressing> derived =
      enrollment::DeriveAddressing(member.PublicKey, request.invite);
  if (!derived) return Errorf("peer: %w", derived.error());
  // The lists are compared as ordered vectors. [IPv4, IPv6] or [IPv6] are accepted, while [IPv6,
  // IPv4] or any extra prefix is refused.
  const std::vector<IPPrefix> dualStack = derived->LocalAddresses();
  const std::vector<IPPrefix> ipv6Only{derived->LocalAddress()};
  if (member.AllowedIPs != dualStack && member.AllowedIPs != ipv6Only) {
    return Error::New("peer allowed IPs must be the machine's own mesh addresses");
  }
  // An empty node_id skips this check.
  if (!request.nodeID.empty() && request.nodeID != derived->NodeID()) {
    return Error::New("node_id does not match the peer's public key");
  }
  return derived->NodeID();
}

}  // namespace tvn::server
