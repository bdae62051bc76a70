// The bounds the server keeps so that every answer it gives passes the
// client's own checks: at most 4096 peers and 8192 routes in a snapshot
// (counting the machine's own routes), and at most 4 MiB of answer.
#pragma once

#include <cstddef>

#include "core/checkpoint/checkpoint.h"
#include "core/peer/wgquick.h"

namespace tvn::server {

// A member sees every other member, and its snapshot counts its own routes
// beside theirs: the mesh's route total is what each member's client counts.
inline constexpr std::size_t kMaxMeshRoutes = 8192;
inline constexpr std::size_t kMaxMeshMembers = 4097;

// A member's stanza as it appears in an answer (a JSON string and a comma).
// A registered stanza carries one key, the machine's two derived addresses,
// an endpoint of at most 262 bytes and a keepalive: about 450 bytes.
inline constexpr std::size_t kMaxQuotedStanzaBytes = 1000;
inline constexpr std::size_t kMaxAnswerBytes = 4194304;
inline constexpr std::size_t kAnswerOverheadBytes = 512;  // keys, time, revision
static_assert((kMaxMeshMembers - 1) * (kMaxQuotedStanzaBytes + 1) + kAnswerOverheadBytes +
                  checkpoint::kMaxRevisionBytes <=
              kMaxAnswerBytes);

// The request body: the client's stanza limit (16384 bytes), each byte of
// which JSON may write as six ("\u003c"), and room for the other keys.
inline constexpr std::size_t kMaxRequestBytes = 6 * peer::kMaxStanzaBytes + 4096;

// The metadata answer, as the client reads it.
inline constexpr std::size_t kMaxMetadataBytes = 32768;

}  // namespace tvn::server
