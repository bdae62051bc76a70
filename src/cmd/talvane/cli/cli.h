// The entry point's dispatch: the first word chooses the role, the remaining
// words go to its handler, and what the handler returns becomes the exit.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/output.h"

namespace tvn::program {

// Every handler takes the words after its command word and returns success or
// an error whose text is shown to the user.
using CommandHandler = std::function<Result<void>(std::span<const std::string> words)>;

// The handlers of the roles that live elsewhere in the program. The
// composition root fills them in; tests supply their own. A handler left
// empty fails with "<word> is not available in this build".
struct CommandHandlers {
  CommandHandler runMeshJoinCommand;
  CommandHandler runMeshLeaveCommand;
  CommandHandler runMeshTokenCommand;
  CommandHandler runNetworkKeyCommand;
  CommandHandler runMenuBarCommand;
  CommandHandler runMeshSyncOnceCommand;
  CommandHandler runStatusCommand;
  CommandHandler runInstallCommand;
  CommandHandler runUninstallCommand;
  CommandHandler runWindowsServiceCommand;
  CommandHandler runWindowsTunnelServiceCommand;
  // The tray companion started without any word.
  std::function<Result<void>()> runMenuBarByDefault;
};

// Writes the usage line and a line feed to `output`.
void printUsage(Output& output);

// Runs the handler of the command word `args[0]` with the words after it.
// `args` must not be empty. Help words print the usage and succeed; an
// unknown word prints the usage and fails with "unknown command %q".
Result<void> runCLI(std::span<const std::string> args, const CommandHandlers& handlers,
                    Output& output);

// The whole entry: `args` are the words after the program path. Returns the
// process exit status: 0 on success or when help was asked for; otherwise
// `logger` writes the error as one line and the status is 1. Without any word
// the tray companion runs, and its failure is written as one plain line while
// the status stays 0.
int runMain(std::span<const std::string> args, const CommandHandlers& handlers, Output& output,
            Logger& logger);

}  // namespace tvn::program
