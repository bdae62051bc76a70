// STUN and TURN server URIs (RFC 7064, RFC 7065): "stun:host[:port]",
// "stuns:...", "turn:...", "turns:...", with an optional "?transport=..."
// parameter. The mesh uses UDP "stun:" URIs only; the other forms are parsed
// far enough that callers can say why they refuse them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tvn::rendezvous {

inline constexpr std::uint16_t kDefaultSTUNPort = 3478;
inline constexpr std::uint16_t kDefaultSTUNSPort = 5349;

// Every parse failure wraps this error; its text reads
// "invalid STUN URI "TEXT": reason".
inline const Error kErrInvalidSTUNURI = Error::New("invalid STUN URI");

struct STUNURI {
  std::string scheme{};    // "stun", "stuns", "turn" or "turns", in lower case
  std::string host{};      // a name, an IPv4 address or an IPv6 address (no brackets)
  std::uint16_t port = 0;  // the URI's, else 3478 (5349 for stuns and turns)
  bool has_port = false;
  // The "transport" parameter in lower case ("udp", "tcp" or another
  // token), else "udp" (for stuns and turns, "tcp"). RFC 7064 defines no
  // parameter for stun URIs; it is accepted here so that a TCP server can
  // be recognised and refused.
  std::string transport{};
  bool has_transport = false;

  bool operator==(const STUNURI&) const = default;
};

// Parses `text`. The scheme is case-insensitive; there is no "//", user
// information, path or fragment; a host is an IPv6 address in brackets (no
// zone) or a name of letters, digits, "-", ".", "_" and "~"; a port is 1 to
// 65535 in decimal; the only parameter is "transport", once.
Result<STUNURI> ParseSTUNURI(std::string_view text);

}  // namespace tvn::rendezvous
