// Asks the controller behind `pipes` for "status", as the commands do: the
// menu state it answers, or why there is none.
#pragma once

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

}  // namespace tvn::program
