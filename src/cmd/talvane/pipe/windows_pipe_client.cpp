// The client exchange with the controller: one request, one response, the
// transport's failures turned into the texts every caller shows.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/secret.h"
#include "cmd/talvane/pipe/windows_pipe.h"

namespace tvn::program {
namespace {

// The cause is kept for Is(); the text is fixed.
Error transportError(std::string_view text, const Error& cause) {
  return Error::Wrapping(std::string(text), {cause});
}

}  // namespace

std::pair<windowsPipeResponse, Result<void>> callWindowsController(
    const Context& ctx, windows::NamedPipes& pipes, const windowsPipeRequest& request) {
  Result<std::unique_ptr<windows::NamedPipeConnection>> dialed = pipes.Dial(ctx, kWindowsPipeName);
  if (!dialed)
    return {windowsPipeResponse{},
            transportError("the Talvane service is not available", dialed.error())};
  // Whoever serves the name gets nothing from this process unless it is
  // the service: a user may create the name while the service is not
  // listening. A pipe owned by SYSTEM was created by LocalSystem (or a
  // holder of the restore privilege), whatever account its server's token
  // names: where every process shares one account, as under Wine, the
  // service is known by the owner alone.
  if (const Result<std::string> owner = (*dialed)->Owner();
      owner && *owner == windows::kLocalSystemSid)
    return exchangeWithWindowsController(ctx, std::move(*dialed), request);
  const Result<std::string> server = (*dialed)->ServerAccount();
  if (!server)
    return {windowsPipeResponse{}, transportError(kWindowsPipeServerUnknown, server.error())};
  if (*server != windows::kLocalSystemSid)
    return {windowsPipeResponse{}, Error::New(std::string(kWindowsPipeServerNotSystem))};
  return exchangeWithWindowsController(ctx, std::move(*dialed), request);
}

std::pair<windowsPipeResponse, Result<void>> exchangeWithWindowsController(
    const Context& ctx, std::unique_ptr<windows::NamedPipeConnection> connection,
    const windowsPipeRequest& request) {
  const std::unique_ptr<windows::NamedPipeConnection> conn = std::move(connection);
  windows::PipeDeadline deadline = std::chrono::steady_clock::now() + kWindowsPipeDeadline;
  if (const auto ctxDeadline = ctx.Deadline()) deadline = std::min(deadline, *ctxDeadline);
  // A cancelled context ends a wait on the pipe, not only its deadline.
  // Declared after the connection, so it is stopped before the connection
  // goes.
  const EndCallback closeOnEnd = ctx.AfterEnd([&conn] { conn->Close(); });

  std::string encoded = encodeWindowsPipeRequest(request);
  const Result<void> sent = conn->Write(encoded, deadline);
  SecureZero(encoded);
  if (!sent)
    return {windowsPipeResponse{},
            transportError("sending request to the Windows service", sent.error())};

  Result<std::string> raw = conn->Read(kWindowsPipeReadLimit, deadline);
  if (!raw)
    return {windowsPipeResponse{},
            transportError("reading response from the Windows service", raw.error())};
  Result<windowsPipeResponse> response = decodeWindowsPipeResponse(*raw);
  SecureZero(*raw);
  if (!response)
    return {windowsPipeResponse{},
            transportError("reading response from the Windows service", response.error())};
  conn->Close();

  if (response->OK) return {std::move(*response), Result<void>{}};
  std::string text = response->Error.empty() ? "the Windows service could not complete the request"
                                             : response->Error;
  return {std::move(*response), Error::New(std::move(text))};
}

}  // namespace tvn::program
