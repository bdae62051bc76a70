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

}  // namespace tvn::peer
