// The controller's local pipe: one JSON request and one JSON response per
// connection, the check of who is asking, the dispatch of the operations and
// the public wording of their errors; and the client exchange every command
// and the tray use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "cmd/talvane/controller/controller_operations.h"
#include "cmd/talvane/menu/health_state.h"
#include "cmd/talvane/menu/menu_state.h"
#include "platform/windows/named_pipe.h"
#include "platform/windows/process_identity.h"

namespace tvn::program {

inline constexpr std::string_view kWindowsPipeName = R"(\\.\pipe\Talvane)";
// SYSTEM and Administrators have full control. Interactive users get
// 0x12019b: FILE_GENERIC_READ (0x120089), FILE_WRITE_DATA (0x2),
// FILE_WRITE_ATTRIBUTES (0x100) and FILE_WRITE_EA (0x10), and so not
// FILE_CREATE_PIPE_INSTANCE (0x4, FILE_APPEND_DATA), which GENERIC_WRITE
// would give: with it, a user could create instances of this pipe and
// receive what the next client sends. The owner is SYSTEM, which only
// LocalSystem (or a process holding the restore privilege) can make it: a
// client that may not read the server's token (a standard user's, for a
// service's process) trusts the pipe by its owner instead.
inline constexpr std::string_view kWindowsPipeSDDL =
    "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";
// The longest an operation may take: what the commands that ask for a
// join, a sync or a network-key change allow it (their own limit is this
// one; a status asks for less).
inline constexpr std::chrono::seconds kWindowsPipeOperationLimit{240};
// How long a client waits for its answer, and a connection is given from its
// accept to be answered: the longest operation and a margin, so that the
// answer to a slow operation is still written and read, and a command's
// own limit, not the pipe's, is what ends its wait.
inline constexpr std::chrono::seconds kWindowsPipeDeadlineMargin{60};
inline constexpr std::chrono::seconds kWindowsPipeDeadline =
    kWindowsPipeOperationLimit + kWindowsPipeDeadlineMargin;
// How long a connection has, from its accept, to send its request. The
// commands and the tray write theirs as soon as they are connected, so this
// only ends connections that were never going to ask: each holds one of
// the connections served at once while it waits.
inline constexpr std::chrono::seconds kWindowsPipeRequestDeadline{5};
// How many connections are served at once. Each costs a thread, and an
// operation holds the controller's lock anyway, so more would not answer
// faster: twelve cover the tray and a few commands of every user at the
// console with room to spare. Four more are kept for elevated clients
// only, so that the join, sync or network-key change of an administrator
// never waits behind connections any standard user can open (thousands, all
// idle until their request deadline).
inline constexpr std::size_t kWindowsPipeOrdinaryConnections = 12;
inline constexpr std::size_t kWindowsPipeElevatedConnections = 4;
// How many accepted connections wait for a task, in the order they came:
// each costs a handle and a few hundred bytes, no thread. While there is
// room here, or for an elevated client, the service keeps accepting, so an
// administrator is never left fighting a user's clients for a pipe
// instance; a client accepted when the queue is full is closed unanswered.
inline constexpr std::size_t kWindowsPipeWaitingConnections = 256;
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
  std::optional<healthState> Health;  // the answer to "health" only

  // The Mesh Tokens of the state are zeroed when the record goes, on the
  // controller's side as on the client's.
  windowsPipeResponse() = default;
  windowsPipeResponse(const windowsPipeResponse&) = default;
  windowsPipeResponse(windowsPipeResponse&&) noexcept = default;
  windowsPipeResponse& operator=(const windowsPipeResponse&) = default;
  windowsPipeResponse& operator=(windowsPipeResponse&&) noexcept = default;
  ~windowsPipeResponse();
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

// Nothing, or the refusal sent to the client whose connection carries
// `token` (NamedPipeConnection::ClientToken): the session and elevation are
// the connection's own, never looked up by a process ID.
Result<void> validateWindowsPipeClient(const Result<windows::PipeClientToken>& token,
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
  // How long it has, from its accept, to send its request.
  std::chrono::nanoseconds requestDeadline = kWindowsPipeRequestDeadline;
};

// Opens the listener of the controller's pipe (the first instance
// exclusively).
Result<std::unique_ptr<windows::NamedPipeListener>> listen(windows::NamedPipes& pipes);

// Accepts until the listener fails, serving each connection on a thread of
// its own, at most kWindowsPipeOrdinaryConnections plus
// kWindowsPipeElevatedConnections at once; the others wait their turn,
// kWindowsPipeWaitingConnections at most, and while those too are full
// nothing is accepted and clients find every instance busy. Each client is identified
// from its connection as soon as it is accepted. Closes the listener when
// `ctx` ends. Returns the accept error.
Result<void> serve(const Context& ctx, windows::NamedPipeListener& listener,
                   const windowsPipeServer& server);

// Serves one connection: read, check, run, answer, close. `token` is the
// client's, read when the connection was accepted; when that failed, it is
// read again once the request has been (a pipe may let its server
// impersonate the client only after a read). The operation runs under
// `ctx`, not under the connection's deadline.
void handleConnection(const Context& ctx, std::unique_ptr<windows::NamedPipeConnection> conn,
                      const windowsPipeServer& server, Result<windows::PipeClientToken> token);

// The refusal of a client that dialed a pipe served by another account than
// LocalSystem, and of one whose server's account could not be read.
inline constexpr std::string_view kWindowsPipeServerNotSystem =
    "refusing the Talvane pipe: it is not served by the Talvane service (LocalSystem)";
inline constexpr std::string_view kWindowsPipeServerUnknown =
    "refusing the Talvane pipe: the account serving it could not be verified";

// One exchange with the controller. Nothing is written before the process
// serving the pipe is known to run as LocalSystem. The response comes back
// beside the error whenever one was read.
std::pair<windowsPipeResponse, Result<void>> callWindowsController(
    const Context& ctx, windows::NamedPipes& pipes, const windowsPipeRequest& request);

// The exchange itself, on a connection whose server has been checked:
// write the request, read and decode the answer.
std::pair<windowsPipeResponse, Result<void>> exchangeWithWindowsController(
    const Context& ctx, std::unique_ptr<windows::NamedPipeConnection> conn,
    const windowsPipeRequest& request);

}  // namespace tvn::program
