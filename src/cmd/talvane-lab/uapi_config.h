// The adapter configuration in the text protocol a userspace WireGuard speaks
// over its control socket: a "set=1" request built from what the tunnel
// runtime hands the driver, and the answer to "get=1" read back into the
// driver's report. The lab's machines run their tunnels on such a WireGuard,
// so the client's adapter logic meets a real data plane.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/windows/adapter_config.h"

namespace tvn::lab {

// The "set=1" request for `set`, ended by its blank line. The flags of the
// records choose what is written, as the driver reads them. The caller zeroes
// the text: it holds the private and preshared keys. An allowed IP marked for
// removal has no form in this protocol and fails.
Result<std::string> RenderUAPISet(const windows::AdapterConfiguration& set);

// The "get=1" answer (up to its "errno=" line) as the driver would report it:
// the interface's listen port, its keys when a private key is set, each peer
// with its flags for what it holds, its counters and allowed IPs. Anything
// the driver never says fails: a non-zero errno, an unknown key, a malformed
// or non-canonical value, a handshake time the Windows units cannot hold, a
// field given twice in its section, a peer or allowed IP listed twice, an
// interface field after the first peer or a peer field before it, and any
// line after the errno line or data after the blank line.
Result<windows::AdapterConfiguration> ParseUAPIGet(std::string_view answer);

// The errno of a "set=1" answer ("errno=0" and a blank line on success);
// anything but one errno line and the blank line fails.
Result<void> CheckUAPISetAnswer(std::string_view answer);

}  // namespace tvn::lab
