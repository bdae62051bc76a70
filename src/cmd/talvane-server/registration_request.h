// Reading a registration request the way the client reads the server's
// answers: one JSON object with only the request's keys, each value checked
// by the same parser the client uses for it, and the peer checked against
// the addresses the mesh derives for its key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/rfc3339.h"
#include "core/enrollment/invite.h"
#include "core/peer/peer.h"

namespace tvn::server {

struct RegistrationRequest {
  enrollment::Invite invite;  // "uuid": the Mesh Token
  std::string tokenText;      // its text, to compare with the bearer token
  std::string nodeID;         // "node_id"; empty when left out
  peer::Peer peer;            // "peer", parsed from its stanza
  std::string revision;
  std::optional<Time> lastUpdated;

  RegistrationRequest() = default;
  RegistrationRequest(const RegistrationRequest&) = delete;
  RegistrationRequest& operator=(const RegistrationRequest&) = delete;
  RegistrationRequest(RegistrationRequest&&) noexcept = default;
  RegistrationRequest& operator=(RegistrationRequest&&) noexcept = default;
  ~RegistrationRequest();
};

// Reads the body. Errors are short texts fit to send back; none contains the
// token.
Result<RegistrationRequest> ParseRegistrationBody(std::string_view body);

// The token of an "Authorization: Bearer <token>" field.
Result<std::string_view> BearerToken(std::string_view authorization);

// Whether the bearer token is the mesh's token, in time that does not depend
// on where the two differ.
bool Authorised(std::string_view bearer, const RegistrationRequest& request);

// The peer must be the machine the mesh derives for its public key: its
// allowed IPs exactly that machine's addresses (the IPv6 one, optionally with
// the IPv4 one before it), no preshared key (Network Keys never leave a
// machine), and a node ID, when sent, equal to the derived one. Returns the
// derived node ID.
Result<std::string> CheckMember(const RegistrationRequest& request);

}  // namespace tvn::server
