// The "[Peer]" stanza: the text form of one peer exchanged with the server and
// digested in snapshots.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/peer/peer.h"

namespace tvn::peer {

inline constexpr std::size_t kMaxStanzaBytes = 16384;

using WGQuickStanza = std::string;

// Exactly one canonical peer, or the first error found.
Result<Peer> ParseWGQuick(std::string_view text);

// The stanza of `peer`, one line feed after each line. Does not validate.
WGQuickStanza RenderWGQuick(const Peer& peer);
// Appends the stanza of `peer` to `out`, for callers that render many.
void AppendWGQuick(std::string& out, const Peer& peer);
// At least the length of the stanza of `peer`: reserving it first keeps a
// buffer that receives a preshared key from being moved (and the old copy
// left behind) while the stanza is written.
std::size_t stanzaCapacity(const Peer& peer);

}  // namespace tvn::peer
