// Asks the controller behind `pipes` for "status", as the commands do: the
// menu state it answers, or why there is none. Also the same exchange
// without the client's check of the server's account, for tests that reach
// a real service which, under Wine, does not run as LocalSystem (every Wine
// process runs as the one user), while the commands rightly refuse it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "cmd/talvane/menu/menu_state.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/testing/test_support.h"
#include "platform/windows/named_pipe.h"

namespace tvn::program {

inline Result<menuState> askControllerStatus(const Context& ctx, windows::NamedPipes& pipes) {
  windowsPipeRequest status;
  status.Operation = "status";
  auto [answer, called] = callWindowsController(ctx, pipes, status);
  if (!called) return called.error();
  if (!answer.OK) return Error::New("the controller refused status: " + answer.Error);
  return std::move(answer.State);
}

// One exchange with whatever serves the controller's pipe, without the
// check that LocalSystem serves it; everything else as the commands do.
inline std::pair<windowsPipeResponse, Result<void>> callControllerWithoutServerCheck(
    const Context& ctx, windows::NamedPipes& pipes, const windowsPipeRequest& request) {
  Result<std::unique_ptr<windows::NamedPipeConnection>> conn = pipes.Dial(ctx, kWindowsPipeName);
  if (!conn) return {windowsPipeResponse{}, conn.error()};
  return exchangeWithWindowsController(ctx, std::move(*conn), request);
}

// "status" through that exchange.
inline Result<menuState> askControllerStatusWithoutServerCheck(const Context& ctx,
                                                               windows::NamedPipes& pipes) {
  windowsPipeRequest status;
  status.Operation = "status";
  auto [answer, called] = callControllerWithoutServerCheck(ctx, pipes, status);
  if (!called) return called.error();
  if (!answer.OK) return Error::New("the controller refused status: " + answer.Error);
  return std::move(answer.State);
}

// The account serving the controller's pipe, as the commands read it.
inline Result<std::string> controllerPipeServerAccount(const Context& ctx,
                                                       windows::NamedPipes& pipes) {
  Result<std::unique_ptr<windows::NamedPipeConnection>> conn = pipes.Dial(ctx, kWindowsPipeName);
  if (!conn) return conn.error();
  return (*conn)->ServerAccount();
}

}  // namespace tvn::program
