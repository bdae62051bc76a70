// The controller's side of the pipe: the listener, the accept loop, and one
// connection served from request to answer.
#include <chrono>
#include <exception>
#include <memory>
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
                           const windowsPipeServer& server, windows::PipeDeadline deadline) {
  Result<std::string> raw = conn.Read(kWindowsPipeReadLimit, deadline);
  if (!raw) return failure(std::string(kInvalidRequest));
  Result<windowsPipeRequest> request = decodeWindowsPipeRequest(*raw);
  SecureZero(*raw);
  if (!request) return failure(std::string(kInvalidRequest));
  if (Result<void> allowed = validateWindowsPipeClient(conn, *server.identity, request->Operation);
      !allowed) {
    return failure(allowed.error().Text());
  }
  return execute(ctx, *server.controller, *request);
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
  while (true) {
    Result<std::unique_ptr<windows::NamedPipeConnection>> conn = listener.Accept(ctx);
    if (!conn) return conn.error();
    try {
      // The task owns its connection and its own copies of what it runs
      // on; when it cannot be started, the connection is closed with it.
      std::thread([ctx, conn = std::move(*conn), server]() mutable {
        handleConnection(ctx, std::move(conn), server);
      }).detach();
    } catch (const std::exception&) {
      // Out of threads: this client goes unanswered; the next may fare
      // better.
    }
  }
}

void handleConnection(const Context& ctx, std::unique_ptr<windows::NamedPipeConnection> conn,
                      const windowsPipeServer& server) {
  const windows::PipeDeadline deadline = std::chrono::steady_clock::now() + server.deadline;
  const windowsPipeResponse response = answer(ctx, *conn, server, deadline);
  // Nothing more can be done for a client that is gone.
  conn->Write(encodeWindowsPipeResponse(response), deadline).IgnoreError();
  conn->Close();
}

}  // namespace tvn::program
