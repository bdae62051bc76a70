// Local named pipes in message mode, as the controller service serves them and
// the commands and the tray reach it. sim/ keeps the pipes of a simulated
// machine in memory, with a client identity the test chooses; win32/ uses the
// real pipe calls with overlapped I/O.
//
// Errors keep the Windows codes of windows_error.h: 2 (no such pipe), 5
// (access refused, or the name already served when opening a listener),
// 231 (every instance busy), 109 (the other end closed, on read), 232 (the
// other end closed, on write), 234 (a message longer than the read limit),
// 121 (a deadline passed), 995 (the operation ended by Close), 6 (a use after
// Close).
//
// Who is on the other end is read from the connection, never from a process
// ID: the server reads the token the client connected with (impersonating it
// at identification level), the client reads the account of the process
// serving the pipe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace tvn::windows {

inline constexpr std::uint32_t kErrorSemTimeout = 121;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorOperationAborted = 995;

inline constexpr std::uint32_t kPipeBufferSize = 65536;
// How long a client waits before trying again while every instance is busy.
inline constexpr std::chrono::milliseconds kPipeBusyRetry{10};

using PipeDeadline = std::chrono::steady_clock::time_point;

// What a client asks for when it opens a pipe: FILE_GENERIC_READ,
// FILE_WRITE_DATA and FILE_WRITE_ATTRIBUTES (message mode is set through the
// attributes). Not GENERIC_WRITE: that holds FILE_APPEND_DATA, which on a
// pipe is the right to create instances, and a descriptor that rightly
// withholds it would refuse the open.
inline constexpr std::uint32_t kPipeClientAccess = 0x120089 | 0x2 | 0x100;

// The well-known SID of LocalSystem.
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";

struct NamedPipeOptions {
  // Creating the first instance of the name (FILE_FLAG_FIRST_PIPE_INSTANCE):
  // fails with 5 when any instance of the name exists. Without it, a new
  // instance of an existing name needs the right to create instances
  // (FILE_CREATE_PIPE_INSTANCE) in that pipe's security descriptor.
  bool firstInstance = true;
  std::uint32_t inputBufferSize = kPipeBufferSize;
  std::uint32_t outputBufferSize = kPipeBufferSize;
  // Clients on other machines are refused (PIPE_REJECT_REMOTE_CLIENTS).
  bool rejectRemoteClients = true;
};

// The token a client opened the pipe with: its Remote Desktop Services
// session and whether it is elevated. Each part may fail on its own.
struct PipeClientToken {
  // Declared, so that an Error never reads as a token with one part set.
  PipeClientToken() = default;
  PipeClientToken(Result<std::uint32_t> sessionPart, Result<bool> elevatedPart)
      : session(std::move(sessionPart)), elevated(std::move(elevatedPart)) {}

  Result<std::uint32_t> session = std::uint32_t{0};
  Result<bool> elevated = false;
};

// One connected end of a pipe. Read, Write, ClientToken and ServerAccount may
// run on one thread while Close runs on another; Read and Write each serve
// one caller at a time.
class NamedPipeConnection {
 public:
  virtual ~NamedPipeConnection() = default;

  // Reads the next whole message. A message longer than `limit` bytes is
  // consumed and discarded, and the read fails with 234: the caller never
  // sees part of a message. Fails with 121 when `deadline` passes first, with
  // 109 when the other end has closed and nothing is left to read.
  virtual Result<std::string> Read(std::size_t limit, PipeDeadline deadline) = 0;

  // Writes `message` as one message. Fails with 121 when the pipe's buffer
  // has no room for it by `deadline`, with 232 when the other end has closed.
  virtual Result<void> Write(std::string_view message, PipeDeadline deadline) = 0;

  // The token the client connected with, read by impersonating the client at
  // identification level on the calling thread and reverting at once; on the
  // server end only. It is the token of the connection, whatever becomes of
  // the client's process (or its ID) afterwards.
  virtual Result<PipeClientToken> ClientToken() = 0;

  // The account (a string SID) of the process serving the pipe
  // (GetNamedPipeServerProcessId, then that process's token user); on the
  // client end only. When this process may not open the server's process or
  // token (a standard user's, for a service), the pipe's owner instead,
  // read through this end's handle: only LocalSystem, or a process holding
  // the restore privilege, can make SYSTEM a pipe's owner.
  virtual Result<std::string> ServerAccount() = 0;

  // The pipe's owner (a string SID), read through this end's handle; on the
  // client end only. Only LocalSystem, or a process holding the restore
  // privilege, can make SYSTEM the owner of a pipe it creates, and the
  // owner of a name's first instance is the owner of every later one.
  virtual Result<std::string> Owner() = 0;

  // Ends a Read or Write waiting on another thread (995) and closes this
  // end: the other end then reads 109. Later calls fail with 6. Closing
  // twice does nothing; the destructor closes.
  virtual void Close() = 0;
};

class NamedPipeListener {
 public:
  virtual ~NamedPipeListener() = default;

  // Waits for the next client. Fails with the context's error when `ctx`
  // ends and with 995 when Close ends the wait (or has already run).
  virtual Result<std::unique_ptr<NamedPipeConnection>> Accept(const Context& ctx) = 0;

  // Stops serving the name: a waiting Accept returns, clients that dial
  // afterwards find no pipe. Connections already accepted are not touched.
  // Closing twice does nothing; the destructor closes.
  virtual void Close() = 0;
};

class NamedPipes {
 public:
  virtual ~NamedPipes() = default;

  // Serves `name` ("\\.\pipe\..."), guarded by the security descriptor
  // `sddl`. With options.firstInstance the first instance is exclusive: when
  // the name is already served, fails with 5.
  virtual Result<std::unique_ptr<NamedPipeListener>> Listen(std::string_view name,
                                                            std::string_view sddl,
                                                            const NamedPipeOptions& options) = 0;

  // Connects to `name` in message mode, letting the server identify this
  // process but never act as it (identification-level impersonation). While every instance is busy
  // (231) it tries again every kPipeBusyRetry until `ctx` ends, then fails with 231; any other
  // failure (2 no such pipe, 5 access refused) ends at once.
  virtual Result<std::unique_ptr<NamedPipeConnection>> Dial(const Context& ctx,
                                                            std::string_view name) = 0;
};

}  // namespace tvn::windows
