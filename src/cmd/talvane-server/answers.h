// The JSON bodies the server answers with, keys in the order the client's
// records list them.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "cmd/talvane-server/registry.h"

namespace tvn::server {

// {"protocol":"talvane","protocol_version":1,"registration_versions":[1],
// "stun_servers":[...]}
std::string MetadataBody(std::span<const std::string> stunServers);

// {"peers":[...],"time":...,"no_changes":false,"revision":...}, or without
// "peers" and with "no_changes" true.
Result<std::string> RegistrationBody(const Registered& registered);

}  // namespace tvn::server
