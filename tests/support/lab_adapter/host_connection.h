// The lab DLLs' one connection to the adapter host: the address comes from
// talvane-lab-adapter-host.txt beside the DLL ("127.0.0.1:<port>"), the
// connection opens at the first request and stays for the life of the
// process, which the host takes as the life of the adapters it created.
// Requests are sent one at a time; each send and each answer is bounded in
// time, and an answer in size.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "cmd/talvane-lab/adapter_host_protocol.h"

namespace tvn::lab {

// One answer: the host's status and the reader of its results.
struct HostAnswer {
  DWORD status = 0;
  std::vector<std::uint8_t> body;  // the whole answer body, status included
};

// Sends `request` (a body starting with its operation) and waits for the
// answer. Without a host (no address file, refused connection, a broken or
// malformed answer) it fails with ERROR_CONNECTION_REFUSED or
// ERROR_INVALID_DATA, and the next request connects anew.
std::optional<HostAnswer> AskHost(MessageWriter& request, DWORD& failure);

}  // namespace tvn::lab
