// The server's command line: where it listens, its TLS files, the STUN
// servers it offers and how long it keeps machines that stopped registering.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/output.h"

namespace tvn::server {

// The flag parser has already written its error and the usage.
inline const Error kErrFlagsReported = Error::New("invalid command line");

struct ListenAddress {
  std::string host;        // without brackets
  std::uint16_t port = 0;  // 0: any free port
};

struct ServerOptions {
  std::vector<ListenAddress> listen;     // plain HTTP
  std::vector<ListenAddress> listenTLS;  // HTTPS
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::vector<std::string> stunServers;
  std::chrono::seconds peerExpiry{900};
  std::size_t maxMeshes = 1024;
  // For the mesh lab alone: see RegistryOptions::allowIPv4Collision.
  bool allowIPv4Collision = false;
};

// Reads the flags; usage and flag errors go to `output`. Returns kErrHelp
// for -h, kErrFlagsReported for errors already written, and the reason for
// any other refusal.
Result<ServerOptions> ParseServerFlags(std::span<const std::string> args, Output& output);

// "host:port" with a host (IPv6 in brackets) and a decimal port.
Result<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace tvn::server
