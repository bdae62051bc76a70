// The controller's side of the pipe: the listener, the accept loop, and one
// connection served from request to answer.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/secret.h"
#include "cmd/talvane/pipe/windows_pipe.h"

namespace tvn::program {
namespace {

constexpr std::string_view kInvalidRequest = "invalid local client request";
constexpr std::string_view kUnsupportedOperation = "unsupported local client operation";

windowsPipeResponse failure(std::string text) {
  windowsPipeResponse response;
  response.Error = std::move(text);
  return response;
}

windowsPipeResponse done() {
  windowsPipeResponse response;
  response.OK = true;
  return response;
}

// A join's fields, with the Mesh Token zeroed when the call is over.
struct joinCall {
  joinRequest request;
  explicit joinCall(const windowsPipeRequest& from)
      : request{from.MeshToken, from.TalvaneOrigin, from.Endpoint, from.ListenPort,
                from.PersistentKeepalive} {}
  joinCall(const joinCall&) = delete;
  joinCall& operator=(const joinCall&) = delete;
  ~joinCall() { SecureZero(request.MeshToken); }
};

windowsPipeResponse join(const Context& ctx, controllerOperations& controller,
                         const windowsPipeRequest& request) {
  Result<bool> created = [&] {
    const joinCall call(request);
    return controller.join(ctx, call.request);
  }();
  if (!created) return failure(publicWindowsError(created.error()));
  // The mesh is joined whatever happens now, but a state that cannot be read
  // is still reported as a failure.
  Result<menuState> state = controller.menuState(ctx);
  if (!state) return failure(publicWindowsError(state.error()));
  windowsPipeResponse response = done();
  response.State = std::move(*state);
  response.Created = *created;
  return response;
}

windowsPipeResponse fromResult(const Result<void>& result) {
  if (!result) return failure(publicWindowsError(result.error()));
  return done();
}

// Runs the operation of a request that passed the client check.
windowsPipeResponse execute(const Context& ctx, controllerOperations& controller,
                            const windowsPipeRequest& request) {
  const std::string& operation = request.Operation;
  if (operation == "status") {
    Result<menuState> state = controller.menuState(ctx);
    if (!state) return failure(publicWindowsError(state.error()));
    windowsPipeResponse response = done();
    response.State = std::move(*state);
    return response;
  }
  if (operation == "join") return join(ctx, controller, request);
  if (operation == "sync") return fromResult(controller.syncAll(ctx));
  if (operation == "network-key-set")
    return fromResult(controller.setNetworkKey(ctx, request.ProfileID, request.NetworkKey));
  if (operation == "network-key-clear")
    return fromResult(controller.clearNetworkKey(ctx, request.ProfileID));
  return failure(std::string(kUnsupportedOperation));
}

// The answer to one connection's request.
windowsPipeResponse answer(const Context& ctx, windows::NamedPipeConnection& conn,
                           const windowsPipeServer& server, windows::PipeDeadline deadline,
                           Result<windows::PipeClientToken> token) {
  const windows::PipeDeadline requestBy = std::min(
      deadline,
      std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(server.requestDeadline));
  Result<std::string> raw = conn.Read(kWindowsPipeReadLimit, requestBy);
  if (!raw) return failure(std::string(kInvalidRequest));
  Result<windowsPipeRequest> request = decodeWindowsPipeRequest(*raw);
  SecureZero(*raw);
  if (!request) return failure(std::string(kInvalidRequest));
  if (!token) token = conn.ClientToken();
  if (Result<void> allowed = validateWindowsPipeClient(token, *server.identity, request->Operation);
      !allowed) {
    return failure(allowed.error().Text());
  }
  return execute(ctx, *server.controller, *request);
}

// The connections served at once: the ordinary ones and those kept for
// elevated clients.
class connectionSlots {
 public:
  enum class kind { ordinary, elevated };

  // Waits until a connection of either kind may be served; false when `ctx`
  // ends first.
  bool waitForRoom(const Context& ctx) {
    const EndCallback wake = ctx.AfterEnd([this] {
      const std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return ctx.Done() || ordinary_ < kWindowsPipeOrdinaryConnections ||
             elevated_ < kWindowsPipeElevatedConnections;
    });
    return !ctx.Done();
  }

  // Takes a connection for a client: an elevated one takes the room kept for
  // it first. Nothing when there is none for this client.
  std::optional<kind> take(bool elevatedClient) {
    const std::lock_guard lock(mutex_);
    if (elevatedClient && elevated_ < kWindowsPipeElevatedConnections) {
      ++elevated_;
      return kind::elevated;
    }
    if (ordinary_ < kWindowsPipeOrdinaryConnections) {
      ++ordinary_;
      return kind::ordinary;
    }
    return std::nullopt;
  }

  void give(kind taken) {
    const std::lock_guard lock(mutex_);
    --(taken == kind::elevated ? elevated_ : ordinary_);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t ordinary_ = 0;
  std::size_t elevated_ = 0;
};

// Gives a connection back when the task serving it ends.
struct slotRelease {
  std::shared_ptr<connectionSlots> slots;
  connectionSlots::kind taken;
  slotRelease(std::shared_ptr<connectionSlots> s, connectionSlots::kind k)
      : slots(std::move(s)), taken(k) {}
  slotRelease(const slotRelease&) = delete;
  slotRelease& operator=(const slotRelease&) = delete;
  slotRelease(slotRelease&& other) noexcept : slots(std::move(other.slots)), taken(other.taken) {}
  slotRelease& operator=(slotRelease&&) = delete;
  ~slotRelease() {
    if (slots) slots->give(taken);
  }
};

bool elevatedToken(const Result<windows::PipeClientToken>& token) {
  return token && token->elevated && *token->elevated;
}

}  // namespace

Result<std::unique_ptr<windows::NamedPipeListener>> listen(windows::NamedPipes& pipes) {
  return pipes.Listen(kWindowsPipeName, kWindowsPipeSDDL, windows::NamedPipeOptions{});
}

Result<void> serve(const Context& ctx, windows::NamedPipeListener& listener,
                   const windowsPipeServer& server) {
  // Stopped (and waited for) before returning, so it never touches a
  // listener the caller has let go.
  const EndCallback closeOnEnd = ctx.AfterEnd([&listener] { listener.Close(); });
  // Shared with the tasks, which may outlive this loop.
  const auto slots = std::make_shared<connectionSlots>();
  while (true) {
    // While every connection is taken nothing is accepted: clients find
    // every instance busy and try again.
    // When the service ends the listener is closed: its Accept says so.
    if (!slots->waitForRoom(ctx)) return listener.Accept(ctx).error();
    Result<std::unique_ptr<windows::NamedPipeConnection>> conn = listener.Accept(ctx);
    if (!conn) return conn.error();
    // Who the client is comes from its connection, now, before anything it
    // sends is read.
    Result<windows::PipeClientToken> token = (*conn)->ClientToken();
    const std::optional<connectionSlots::kind> taken = slots->take(elevatedToken(token));
    if (!taken) {
      // Only the room kept for elevated clients is free.
      (*conn)->Close();
      continue;
    }
    try {
      // The task owns its connection, its slot and its own copies of what
      // it runs on; when it cannot be started, the connection is closed and
      // the slot given back with them.
      std::thread([ctx, conn = std::move(*conn), server, token = std::move(token),
                   release = slotRelease(slots, *taken)]() mutable {
        handleConnection(ctx, std::move(conn), server, std::move(token));
      }).detach();
    } catch (const std::exception&) {
      // Out of threads: this client goes unanswered; the next may fare
      // better.
    }
  }
}

void handleConnection(const Context& ctx, std::unique_ptr<windows::NamedPipeConnection> conn,
                      const windowsPipeServer& server, Result<windows::PipeClientToken> token) {
  const windows::PipeDeadline deadline = std::chrono::steady_clock::now() + server.deadline;
  std::string encoded =
      encodeWindowsPipeResponse(answer(ctx, *conn, server, deadline, std::move(token)));
  // Nothing more can be done for a client that is gone.
  conn->Write(encoded, deadline).IgnoreError();
  SecureZero(encoded);
  conn->Close();
}

}  // namespace tvn::program
