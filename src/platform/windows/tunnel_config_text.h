// The text form of a tunnel configuration, as the WireGuard for Windows store
// keeps it: "[Interface]" and "[Peer]" sections of "Key = value" lines, "#"
// starting a comment anywhere in a line, section names and keys matched
// without regard to case, lists separated by commas.
//
// Reading keeps every line this client does not manage (blank lines,
// comments, unknown keys) with its section, and writing puts them back where
// they were, the managed values written in place of the lines they were read
// from. Values given several times: Address, DNS and AllowedIPs lines add to
// their lists; any other key given twice in a section is an error.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "platform/windows/tunnel_config.h"

namespace tvn::windows {

// The configuration of the tunnel `name` (kErrInvalidTunnelName when the name
// is not valid) from its text. Every error names the line and the key at
// fault and nothing of the text itself, which holds keys.
//
// Lenient where the text is not ambiguous: an address without a length is a
// host prefix; "PersistentKeepalive = off" is 0; an Endpoint with a port and
// no host (":51820") is kept as such and means no endpoint. An empty Address,
// DNS or AllowedIPs value adds nothing; an empty Table or hook is unset.
Result<TunnelConfig> ParseTunnelConfig(std::string_view name, std::string_view text);

// The text of `config`, one line feed after each line. Sections that were read
// keep their header and lines; a managed value goes where its key's first
// line stood (a later line of the same key is left out, the whole list
// written at the first), and values without a line go after the section's
// last key line in the fixed key order. Unset values are left out. Sections
// made in code are written in the fixed key order, a blank line before each.
// Fails, naming the field, when a value cannot be written as one line that
// reads back the same (a line break or "#" in a hook, an invalid prefix...).
// The text holds the keys: the buffer zeroes itself.
Result<SecretBytes> RenderTunnelConfig(const TunnelConfig& config);

}  // namespace tvn::windows
