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
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

struct NamedPipeOptions {
  std::uint32_t inputBufferSize = kPipeBufferSize;
  std::uint32_t outputBufferSize = kPipeBufferSize;
  // Clients on other machines are refused (PIPE_REJECT_REMOTE_CLIENTS).
  bool rejectRemoteClients = true;
};

// One connected end of a pipe. Read, Write and ClientProcessId may run on
// one thread while Close runs on another; Read and Write each serve one
// caller at a time.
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

  // The process ID of the client end (GetNamedPipeClientProcessId); on the
  // server end only.
  virtual Result<std::uint32_t> ClientProcessId() = 0;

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
  // `sddl`. The first instance is exclusive: when the name is already
  // served, fails with 5.
  virtual Result<std::unique_ptr<NamedPipeListener>> Listen(std::string_view name,
                                                            std::string_view sddl,
                                                            const NamedPipeOptions& options) = 0;

  // Connects to `name` in message mode. While every instance is busy (231)
  // it tries again every kPipeBusyRetry until `ctx` ends, then fails with
  // 231; any other failure (2 no such pipe, 5 access refused) ends at once.
  virtual Result<std::unique_ptr<NamedPipeConnection>> Dial(const Context& ctx,
                                                            std::string_view name) = 0;
};

}  // namespace tvn::windows
