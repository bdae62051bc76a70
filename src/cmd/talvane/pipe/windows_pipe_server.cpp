// The controller's side of the pipe: the listener, the accept loop, and one
// connection served from request to answer.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/detached_thread.h"
#include "base/secret.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/pipe/windows_pipe_health.h"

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
  if (operation == "health") return answerWindowsHealth(ctx, controller);
  if (operation == "join") return join(ctx, controller, request);
  if (operation == "sync") return fromResult(controller.syncAll(ctx));
  if (operation == "network-key-set")
    return fromResult(controller.setNetworkKey(ctx, request.ProfileID, request.NetworkKey));
  if (operation == "network-key-clear")
    return fromResult(controller.clearNetworkKey(ctx, request.ProfileID));
  if (operation == "leave") return fromResult(controller.leave(ctx, request.ProfileID));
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

// An accepted connection waiting for a task to serve it, with its client's
// token.
struct waitingConnection {
  std::unique_ptr<windows::NamedPipeConnection> conn;
  Result<windows::PipeClientToken> token;
};

bool elevatedToken(const Result<windows::PipeClientToken>& token) {
  return token && token->elevated && *token->elevated;
}

// The tasks serving connections (ordinary ones, and those kept for elevated
// clients) and the connections accepted while none was free, which wait
// for one in the order they came. A task that ends its connection serves
// the next waiting one it may.
class connectionTasks {
 public:
  enum class kind { ordinary, elevated };

  // Waits until a connection may be accepted: a task or a place in the
  // queue is free. False when `ctx` ends first.
  bool waitForRoom(const Context& ctx) {
    const EndCallback wake = ctx.AfterEnd([this] {
      const std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return ctx.Done() || ordinary_ < kWindowsPipeOrdinaryConnections ||
             elevated_ < kWindowsPipeElevatedConnections ||
             waiting_.size() < kWindowsPipeWaitingConnections;
    });
    return !ctx.Done();
  }

  // Takes a task for `next`: an elevated client takes the room kept for it
  // first. When none is free, `next` waits in the queue, or is closed
  // unanswered when the queue is full; the kind taken otherwise.
  std::optional<kind> take(waitingConnection& next) {
    const std::lock_guard lock(mutex_);
    if (elevatedToken(next.token) && elevated_ < kWindowsPipeElevatedConnections) {
      ++elevated_;
      return kind::elevated;
    }
    if (ordinary_ < kWindowsPipeOrdinaryConnections) {
      ++ordinary_;
      return kind::ordinary;
    }
    if (waiting_.size() < kWindowsPipeWaitingConnections) {
      waiting_.push_back(std::move(next));
    } else {
      next.conn->Close();
    }
    return std::nullopt;
  }

  // The task of kind `taken` has ended its connection: the next waiting one
  // it may serve, or nothing (and the task is given back).
  std::optional<waitingConnection> next(kind taken) {
    const std::lock_guard lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (taken == kind::elevated && !elevatedToken(it->token)) continue;
      waitingConnection found = std::move(*it);
      waiting_.erase(it);
      changed_.notify_all();
      return found;
    }
    --(taken == kind::elevated ? elevated_ : ordinary_);
    changed_.notify_all();
    return std::nullopt;
  }

  // The service ends: waiting connections go unanswered.
  void dropWaiting() {
    std::deque<waitingConnection> dropped;
    {
      const std::lock_guard lock(mutex_);
      dropped.swap(waiting_);
    }
    for (waitingConnection& w : dropped)
      w.conn->Close();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t ordinary_ = 0;
  std::size_t elevated_ = 0;
  std::deque<waitingConnection> waiting_;
};

// Serves connections on one task until none waits for it.
void runTask(const Context& ctx, const windowsPipeServer& server,
             const std::shared_ptr<connectionTasks>& tasks, connectionTasks::kind taken,
             waitingConnection first) {
  std::optional<waitingConnection> current = std::move(first);
  while (current) {
    handleConnection(ctx, std::move(current->conn), server, std::move(current->token));
    current = tasks->next(taken);
  }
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
  const auto tasks = std::make_shared<connectionTasks>();
  // Connections still waiting when the service ends go unanswered.
  struct dropOnReturn {
    std::shared_ptr<connectionTasks> tasks;
    ~dropOnReturn() { tasks->dropWaiting(); }
  } const drop{tasks};
  while (true) {
    // While every task and place in the queue is taken nothing is
    // accepted: clients find every instance busy and try again. When the
    // service ends the listener is closed: its Accept says so.
    if (!tasks->waitForRoom(ctx)) return listener.Accept(ctx).error();
    Result<std::unique_ptr<windows::NamedPipeConnection>> conn = listener.Accept(ctx);
    if (!conn) return conn.error();
    // Who the client is comes from its connection, now, before anything it
    // sends is read.
    waitingConnection accepted{std::move(*conn), Result<windows::PipeClientToken>{}};
    accepted.token = accepted.conn->ClientToken();
    const std::optional<connectionTasks::kind> taken = tasks->take(accepted);
    if (!taken) continue;
    // The task owns its connection and its own copies of what it runs on.
    const Result<void> started = StartDetachedThread(
        [ctx, server, tasks, kind = *taken, first = std::move(accepted)]() mutable {
          runTask(ctx, server, tasks, kind, std::move(first));
        });
    if (!started) {
      // Out of threads: this client goes unanswered (its connection went
      // with the task), and so do those waiting for this task, which is
      // then given back; the next may fare better.
      while (tasks->next(*taken)) {
      }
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
