// The operating system's name lookup behind LookupIP.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"

namespace tvn::net::internal {

// The addresses the system resolver gives for `host` (UDP, either family),
// in its order, duplicates included. The error is the system's message only.
Result<std::vector<IPAddr>> SystemLookup(const std::string& host);

}  // namespace tvn::net::internal
