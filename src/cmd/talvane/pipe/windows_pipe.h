// The controller's local pipe: one JSON request and one JSON response per
// connection, the check of who is asking, the dispatch of the operations and
// the public wording of their errors; and the client exchange every command
// and the tray use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "cmd/talvane/controller/controller_operations.h"
#include "cmd/talvane/menu/menu_state.h"
#include "platform/windows/named_pipe.h"
#include "platform/windows/process_identity.h"

namespace tvn::program {

inline constexpr std::string_view kWindowsPipeName = R"(\\.\pipe\Talvane)";
inline constexpr std::string_view kWindowsPipeSDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
inline constexpr std::chrono::seconds kWindowsPipeDeadline{180};
// One byte more than a pipe buffer: a record not ended within it is refused.
inline constexpr std::size_t kWindowsPipeReadLimit = 65537;

struct windowsPipeRequest {
  std::string Operation;
  std::string MeshToken;
  std::string TalvaneOrigin;
  std::string Endpoint;
  std::uint16_t ListenPort = 0;
  std::uint16_t PersistentKeepalive = 0;
  std::string ProfileID;
  std::string NetworkKey;

  // The Mesh Token and the Network Key are zeroed when the record goes.
  windowsPipeRequest() = default;
  windowsPipeRequest(const windowsPipeRequest&) = default;
  windowsPipeRequest(windowsPipeRequest&&) noexcept = default;
  windowsPipeRequest& operator=(const windowsPipeRequest&) = default;
  windowsPipeRequest& operator=(windowsPipeRequest&&) noexcept = default;
  ~windowsPipeRequest();
};

struct windowsPipeResponse {
  bool OK = false;
  std::string Error;
  menuState State;  // the zero state when there is none
  bool Created = false;
};

// Compact JSON and a line feed; empty and zero fields are left out.
std::string encodeWindowsPipeRequest(const windowsPipeRequest& request);
std::string encodeWindowsPipeResponse(const windowsPipeResponse& response);
// Strict: the first JSON value of `text` (what follows it is not read),
// unknown keys, wrong types and out-of-range numbers refused.
Result<windowsPipeRequest> decodeWindowsPipeRequest(std::string_view text);
Result<windowsPipeResponse> decodeWindowsPipeResponse(std::string_view text);

// The text a pipe client is sent for an operation's error.
std::string publicWindowsError(const Error& error);

// Nothing, or the refusal sent to the client.
Result<void> validateWindowsPipeClient(windows::NamedPipeConnection& conn,
                                       windows::ProcessIdentity& identity,
                                       std::string_view operation);

// The server of the pipe: what each connection is checked with and runs on.
// Connection tasks hold their own references, so a task still running when
// the service ends never outlives what it uses.
struct windowsPipeServer {
  std::shared_ptr<controllerOperations> controller;
  std::shared_ptr<windows::ProcessIdentity> identity;
  // How long a connection has, from its accept, to be read and answered.
  std::chrono::nanoseconds deadline = kWindowsPipeDeadline;
};

// Opens the listener of the controller's pipe (the first instance
// exclusively).
Result<std::unique_ptr<windows::NamedPipeListener>> listen(windows::NamedPipes& pipes);

// Accepts until the listener fails, serving each connection on a thread of
// its own; closes the listener when `ctx` ends. Returns the accept error.
Result<void> serve(const Context& ctx, windows::NamedPipeListener& listener,
                   const windowsPipeServer& server);

// Serves one connection: read, check, run, answer, close. The operation runs
// under `ctx`, not under the connection's deadline.
void handleConnection(const Context& ctx, std::unique_ptr<windows::NamedPipeConnection> conn,
                      const windowsPipeServer& server);

// One exchange with the controller. The response comes back beside the error
// whenever one was read.
std::pair<windowsPipeResponse, Result<void>> callWindowsController(
    const Context& ctx, windows::NamedPipes& pipes, const windowsPipeRequest& request);

}  // namespace tvn::program
