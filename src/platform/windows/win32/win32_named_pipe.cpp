#include "platform/windows/win32/win32_named_pipe.h"

#include "platform/windows/win32/win32_handles.h"
// win32_handles.h brings windows.h, which sddl.h needs first.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

static_assert(kPipeClientAccess == (FILE_GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES));
static_assert((kPipeClientAccess & FILE_CREATE_PIPE_INSTANCE) == 0);

// The most one read asks for: a DWORD count, with room to spare.
constexpr std::size_t kLargestRead = 0x40000000;

Error LastError() {
  return WindowsError(GetLastError());
}

Result<UniqueHandle> NewEvent() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return Errorf("creating an event: %w", LastError());
  return UniqueHandle(event);
}

DWORD MillisecondsUntil(PipeDeadline deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
}

// Why a wait for overlapped I/O ended before the I/O did.
enum class Interrupt { kNone, kTimeout, kStop, kContext };

// Waits for the overlapped operation started on `handle` to end. When the
// timeout passes or one of `stops` is set first, the operation is cancelled;
// if it still completed, it counts as completed. Returns the bytes moved, or
// the operation's own error, or the interruption's.
struct IoOutcome {
  bool completed = false;
  DWORD bytes = 0;
  DWORD error = 0;
  Interrupt interrupt = Interrupt::kNone;
};
IoOutcome FinishIo(HANDLE handle, OVERLAPPED& overlapped, const std::vector<HANDLE>& stops,
                   DWORD timeout) {
  std::vector<HANDLE> waits = {overlapped.hEvent};
  waits.insert(waits.end(), stops.begin(), stops.end());
  const DWORD woke =
      WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeout);
  IoOutcome outcome;
  if (woke != WAIT_OBJECT_0) {
    outcome.interrupt = woke == WAIT_TIMEOUT        ? Interrupt::kTimeout
                        : woke == WAIT_OBJECT_0 + 1 ? Interrupt::kStop
                                                    : Interrupt::kContext;
    CancelIoEx(handle, &overlapped);
  }
  DWORD bytes = 0;
  if (GetOverlappedResult(handle, &overlapped, &bytes, TRUE)) {
    outcome.completed = true;
    outcome.bytes = bytes;
    outcome.interrupt = Interrupt::kNone;
  } else {
    outcome.error = GetLastError();
    outcome.bytes = bytes;
    if (outcome.error != ERROR_OPERATION_ABORTED) outcome.interrupt = Interrupt::kNone;
  }
  return outcome;
}

// Ends the impersonation of a pipe client on this thread. A thread that
// cannot go back to its own identity must not run anything more.
class RevertOnExit {
 public:
  RevertOnExit() = default;
  RevertOnExit(const RevertOnExit&) = delete;
  RevertOnExit& operator=(const RevertOnExit&) = delete;
  ~RevertOnExit() {
    if (!RevertToSelf()) std::terminate();
  }
};

// The token of the client on the other end of `pipe`: the thread
// impersonates it only for as long as it takes to open the token, and
// nothing else runs meanwhile.
Result<PipeClientToken> ReadClientToken(HANDLE pipe) {
  HANDLE raw = nullptr;
  BOOL opened = FALSE;
  DWORD openError = 0;
  {
    if (!ImpersonateNamedPipeClient(pipe))
      return Errorf("ImpersonateNamedPipeClient: %w", LastError());
    const RevertOnExit revert;
    // Opened with this process's own rights, not the client's: at
    // identification level the client's would not let it open.
    opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
    openError = GetLastError();
  }
  if (!opened) return Errorf("OpenThreadToken: %w", WindowsError(openError));
  const UniqueHandle token(raw);
  PipeClientToken read;
  DWORD size = 0;
  DWORD session = 0;
  if (GetTokenInformation(token.get(), TokenSessionId, &session, sizeof session, &size))
    read.session = static_cast<std::uint32_t>(session);
  else
    read.session = Errorf("GetTokenInformation(TokenSessionId): %w", LastError());
  TOKEN_ELEVATION elevation{};
  if (GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size))
    read.elevated = elevation.TokenIsElevated != 0;
  else
    read.elevated = Errorf("GetTokenInformation(TokenElevation): %w", LastError());
  return read;
}

// The string SID of the user of `process`'s token.
Result<std::string> ProcessAccount(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw))
    return Errorf("OpenProcessToken: %w", LastError());
  const UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return Errorf("GetTokenInformation(TokenUser): %w", LastError());
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return Errorf("GetTokenInformation(TokenUser): %w", LastError());
  TOKEN_USER user{};
  std::memcpy(&user, buffer.data(), sizeof user);
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(user.User.Sid, &text))
    return Errorf("ConvertSidToStringSid: %w", LastError());
  const UniqueLocal<wchar_t> owned(text);
  return Utf8FromWide(owned.get());
}

// The owner of the pipe `handle` is an end of, as a string SID.
Result<std::string> PipeOwner(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                       nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return Errorf("reading the pipe's owner: %w", WindowsError(status));
  const UniqueLocal<void> owned(descriptor);
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(owner, &text))
    return Errorf("ConvertSidToStringSid: %w", LastError());
  const UniqueLocal<wchar_t> ownedText(text);
  return Utf8FromWide(ownedText.get());
}

class Win32Connection : public NamedPipeConnection {
 public:
  enum class Side { kServer, kClient };
  Win32Connection(UniqueHandle pipe, UniqueHandle closed, Side side)
      : pipe_(std::move(pipe)), closedEvent_(std::move(closed)), side_(side) {}
  Win32Connection(const Win32Connection&) = delete;
  Win32Connection& operator=(const Win32Connection&) = delete;
  ~Win32Connection() override { Close(); }

  Result<std::string> Read(std::size_t limit, PipeDeadline deadline) override {
    if (auto began = Begin(); !began) return began.error();
    const Finish finish(*this);
    // One byte more than the limit tells a message at the limit from a
    // longer one.
    std::string message(std::min<std::size_t>(limit, kLargestRead - 1) + 1, '\0');
    Result<IoOutcome> outcome = ReadOnce(message, deadline);
    if (!outcome) return outcome.error();
    if (outcome->error == ERROR_MORE_DATA) {
      if (auto drained = DrainMessage(deadline); !drained) return drained.error();
      return WindowsError(kErrorMoreData);
    }
    if (!outcome->completed) return WindowsError(outcome->error);
    if (outcome->bytes > limit) return WindowsError(kErrorMoreData);
    message.resize(outcome->bytes);
    return message;
  }

  Result<void> Write(std::string_view message, PipeDeadline deadline) override {
    if (auto began = Begin(); !began) return began.error();
    const Finish finish(*this);
    Result<IoOutcome> outcome = TransferOnce(
        [&](OVERLAPPED& overlapped) {
          return WriteFile(pipe_.get(), message.data(), static_cast<DWORD>(message.size()), nullptr,
                           &overlapped);
        },
        deadline);
    if (!outcome) return outcome.error();
    if (!outcome->completed) return WindowsError(outcome->error);
    return {};
  }

  Result<PipeClientToken> ClientToken() override {
    if (side_ != Side::kServer) return WindowsError(kErrorInvalidParameter);
    if (auto began = Begin(); !began) return began.error();
    const Finish finish(*this);
    return ReadClientToken(pipe_.get());
  }

  Result<std::string> ServerAccount() override {
    if (side_ != Side::kClient) return WindowsError(kErrorInvalidParameter);
    if (auto began = Begin(); !began) return began.error();
    const Finish finish(*this);
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe_.get(), &pid))
      return Errorf("asking for the pipe server's process: %w", LastError());
    // The server's end stays open while this end is connected, so the
    // process is the one serving this connection.
    const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (process == nullptr) {
      const Error opened = LastError();
      if (HasWindowsCode(opened, kErrorAccessDenied)) return PipeOwner(pipe_.get());
      return Errorf("OpenProcess(%d): %w", pid, opened);
    }
    Result<std::string> account = ProcessAccount(process.get());
    if (!account && HasWindowsCode(account.error(), kErrorAccessDenied))
      return PipeOwner(pipe_.get());
    if (!account) return Errorf("process %d: %w", pid, account.error());
    return account;
  }

  Result<std::string> Owner() override {
    if (side_ != Side::kClient) return WindowsError(kErrorInvalidParameter);
    if (auto began = Begin(); !began) return began.error();
    const Finish finish(*this);
    return PipeOwner(pipe_.get());
  }

  void Close() override {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    SetEvent(closedEvent_.get());
    idle_.wait(lock, [&] { return busy_ == 0; });
    pipe_.reset();
  }

 private:
  // Marks an operation in progress, so that Close waits for it before it
  // releases the handle.
  Result<void> Begin() {
    const std::lock_guard lock(mutex_);
    if (closed_) return WindowsError(kErrorInvalidHandle);
    ++busy_;
    return {};
  }
  struct Finish {
    explicit Finish(Win32Connection& c) : connection(c) {}
    Finish(const Finish&) = delete;
    Finish& operator=(const Finish&) = delete;
    ~Finish() {
      const std::lock_guard lock(connection.mutex_);
      --connection.busy_;
      connection.idle_.notify_all();
    }
    Win32Connection& connection;
  };

  // One overlapped transfer that `start` begins on the pipe (ReadFile or
  // WriteFile), waited for until the deadline or the connection's close. A
  // transfer the deadline or the close interrupted is an error; otherwise
  // the outcome tells a whole message (completed), a part of a longer one
  // (ERROR_MORE_DATA, reads only) or the transfer's own failure.
  template <class Start>
  Result<IoOutcome> TransferOnce(const Start& start, PipeDeadline deadline) {
    Result<UniqueHandle> event = NewEvent();
    if (!event) return event.error();
    OVERLAPPED overlapped{};
    overlapped.hEvent = event->get();
    IoOutcome outcome;
    if (start(overlapped) || GetLastError() == ERROR_IO_PENDING ||
        GetLastError() == ERROR_MORE_DATA) {
      outcome =
          FinishIo(pipe_.get(), overlapped, {closedEvent_.get()}, MillisecondsUntil(deadline));
    } else {
      outcome.error = GetLastError();
    }
    if (outcome.interrupt == Interrupt::kTimeout) return WindowsError(kErrorSemTimeout);
    if (outcome.interrupt == Interrupt::kStop) return WindowsError(kErrorOperationAborted);
    return outcome;
  }

  // One overlapped read into `buffer`.
  Result<IoOutcome> ReadOnce(std::span<char> buffer, PipeDeadline deadline) {
    return TransferOnce(
        [&](OVERLAPPED& overlapped) {
          return ReadFile(pipe_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                          &overlapped);
        },
        deadline);
  }

  // Reads and drops the rest of a message longer than the caller's limit.
  Result<void> DrainMessage(PipeDeadline deadline) {
    std::string scratch(kPipeBufferSize, '\0');
    while (true) {
      Result<IoOutcome> outcome = ReadOnce(scratch, deadline);
      if (!outcome) return outcome.error();
      if (outcome->completed) return {};
      if (outcome->error != ERROR_MORE_DATA) return WindowsError(outcome->error);
    }
  }

  UniqueHandle pipe_;
  UniqueHandle closedEvent_;
  Side side_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool closed_ = false;
  int busy_ = 0;
};

Result<std::unique_ptr<NamedPipeConnection>> NewConnection(UniqueHandle pipe,
                                                           Win32Connection::Side side) {
  Result<UniqueHandle> closed = NewEvent();
  if (!closed) return closed.error();
  return std::unique_ptr<NamedPipeConnection>(
      std::make_unique<Win32Connection>(std::move(pipe), std::move(*closed), side));
}

class Win32Listener : public NamedPipeListener {
 public:
  Win32Listener(std::wstring name, UniqueLocal<void> descriptor, NamedPipeOptions options,
                UniqueHandle closed)
      : name_(std::move(name)),
        descriptor_(std::move(descriptor)),
        options_(options),
        closedEvent_(std::move(closed)) {}
  Win32Listener(const Win32Listener&) = delete;
  Win32Listener& operator=(const Win32Listener&) = delete;
  ~Win32Listener() override { Close(); }

  // A new instance of the pipe; the first one, with options.firstInstance,
  // refuses a name already served.
  Result<UniqueHandle> CreateInstance(bool first) const {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor_.get();
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first && options_.firstInstance) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    DWORD pipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
    if (options_.rejectRemoteClients) pipeMode |= PIPE_REJECT_REMOTE_CLIENTS;
    HANDLE pipe =
        CreateNamedPipeW(name_.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES,
                         options_.outputBufferSize, options_.inputBufferSize, 0, &attributes);
    if (pipe == INVALID_HANDLE_VALUE)
      return Errorf("creating pipe %q: %w", Utf8FromWide(name_), LastError());
    return UniqueHandle(pipe);
  }

  void SetWaiting(UniqueHandle instance) {
    const std::lock_guard lock(mutex_);
    if (!closed_) waiting_ = std::move(instance);
  }

  Result<std::unique_ptr<NamedPipeConnection>> Accept(const Context& ctx) override {
    UniqueHandle instance;
    {
      const std::lock_guard lock(mutex_);
      if (closed_) return WindowsError(kErrorOperationAborted);
      instance = std::move(waiting_);
    }
    if (!instance) {
      Result<UniqueHandle> created = CreateInstance(false);
      if (!created) return created.error();
      instance = std::move(*created);
    }
    Result<UniqueHandle> ended = NewEvent();
    if (!ended) return ended.error();
    const EndCallback wake = ctx.AfterEnd([event = ended->get()] { SetEvent(event); });
    while (true) {
      Result<UniqueHandle> event = NewEvent();
      if (!event) return event.error();
      OVERLAPPED overlapped{};
      overlapped.hEvent = event->get();
      IoOutcome outcome;
      if (ConnectNamedPipe(instance.get(), &overlapped)) {
        outcome.completed = true;
      } else if (const DWORD error = GetLastError(); error == ERROR_PIPE_CONNECTED) {
        outcome.completed = true;
      } else if (error == ERROR_IO_PENDING) {
        outcome =
            FinishIo(instance.get(), overlapped, {closedEvent_.get(), ended->get()}, INFINITE);
      } else {
        outcome.error = error;
      }
      if (outcome.completed) break;
      if (outcome.error == ERROR_NO_DATA) {
        // A client came and went before it was accepted: serve the next one.
        DisconnectNamedPipe(instance.get());
        continue;
      }
      if (outcome.interrupt != Interrupt::kNone) {
        // The instance stays ready for the next Accept, so the name stays
        // served.
        SetWaiting(std::move(instance));
        if (outcome.interrupt == Interrupt::kContext) {
          if (auto err = ctx.Err(); !err) return err.error();
        }
        return WindowsError(kErrorOperationAborted);
      }
      return Errorf("accepting a pipe client: %w", WindowsError(outcome.error));
    }
    // The next client finds an instance while this one is served.
    if (Result<UniqueHandle> next = CreateInstance(false); next) SetWaiting(std::move(*next));
    return NewConnection(std::move(instance), Win32Connection::Side::kServer);
  }

  void Close() override {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    SetEvent(closedEvent_.get());
    waiting_.reset();
  }

 private:
  std::wstring name_;
  UniqueLocal<void> descriptor_;
  NamedPipeOptions options_;
  UniqueHandle closedEvent_;
  std::mutex mutex_;
  bool closed_ = false;
  UniqueHandle waiting_;
};

}  // namespace

Result<std::unique_ptr<NamedPipeListener>> Win32NamedPipes::Listen(
    std::string_view name, std::string_view sddl, const NamedPipeOptions& options) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(WideFromUtf8(sddl).c_str(),
                                                            SDDL_REVISION_1, &raw, nullptr))
    return Errorf("creating pipe %q: reading its security descriptor: %w", name, LastError());
  UniqueLocal<void> descriptor(raw);
  Result<UniqueHandle> closed = NewEvent();
  if (!closed) return closed.error();
  auto listener = std::make_unique<Win32Listener>(WideFromUtf8(name), std::move(descriptor),
                                                  options, std::move(*closed));
  Result<UniqueHandle> first = listener->CreateInstance(true);
  if (!first) return first.error();
  listener->SetWaiting(std::move(*first));
  return std::unique_ptr<NamedPipeListener>(std::move(listener));
}

Result<std::unique_ptr<NamedPipeConnection>> Win32NamedPipes::Dial(const Context& ctx,
                                                                   std::string_view name) {
  const std::wstring wide = WideFromUtf8(name);
  while (true) {
    // The server may identify this process, never act as it.
    HANDLE pipe = CreateFileW(
        wide.c_str(), kPipeClientAccess, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      UniqueHandle owned(pipe);
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (!SetNamedPipeHandleState(owned.get(), &mode, nullptr, nullptr))
        return Errorf("opening pipe %q: setting message mode: %w", name, LastError());
      return NewConnection(std::move(owned), Win32Connection::Side::kClient);
    }
    const DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY) return Errorf("opening pipe %q: %w", name, WindowsError(error));
    if (ctx.Done()) return Errorf("opening pipe %q: %w", name, WindowsError(kErrorPipeBusy));
    // Waits at most one retry period for an instance to free. A wait that
    // fails at once (the pipe went away) is left to the next open to report,
    // after the period, so that the loop never spins.
    if (!WaitNamedPipeW(wide.c_str(), static_cast<DWORD>(kPipeBusyRetry.count())) &&
        GetLastError() != ERROR_SEM_TIMEOUT) {
      if (!Sleep(ctx, kPipeBusyRetry))
        return Errorf("opening pipe %q: %w", name, WindowsError(kErrorPipeBusy));
    }
  }
}

}  // namespace tvn::windows
