/*
 * Dispatches the first command-line word through a fixed table. Each entry either forwards to an
 * optional CommandHandlers function, or returns a fixed refusal for a word the native Windows
 * client does not use. An empty handler yields "not available in this build". The usage line is
 * built from the leading table entries. runMain turns outcomes into exit codes: no arguments runs
 * the default menu bar, success and help give 0, and other errors are logged and give 1.
 */
#include "cmd/talvane/cli/cli.h"

#include <array>
#include <string_view>

#include "base/flags.h"
#include "base/format.h"

namespace tvn::program {
namespace {

using Words = std::span<const std::string>;

Result<void> notAvailable(std::string_view word) {
  return Errorf("%s is not available in this build", word);
}

// An empty handler is reported under the word the user typed, or under the newer word for aliases.
Result<void> call(const CommandHandler& handler, std::string_view word, Words words) {
  if (!handler) return notAvailable(word);
  return handler(words);
}

// These fixed refusals ignore any further words.
Result<void> runDaemonCommand(Words /*words*/) {
  return Error::New("use windows-service on Windows");
}
Result<void> runGenKeyCommand(Words /*words*/) {
  return Error::New("genkey is not used by the native Windows client");
}
Result<void> runSetupCommand(Words /*words*/) {
  return Error::New("setup is replaced by join on Windows");
}
Result<void> runMergeCommand(Words /*words*/) {
  return Error::New("merge is not used by the native Windows client");
}

// run is a plain function pointer, so every table lambda must capture nothing, which lets
// kCommands be constexpr.
struct Command {
  std::string_view word;
  Result<void> (*run)(const CommandHandlers& handlers, Words words);
};

// In the order of the usage line, then the words only the service manager
// uses, which the usage line leaves out.
constexpr std::array<Command, 17> kCommands{{
    {"join",
     [](const CommandHandlers& h, Words w) { return call(h.runMeshJoinCommand, "join", w); }},
    {"leave",
     [](const CommandHandlers& h, Words w) { return call(h.runMeshLeaveCommand, "leave", w); }},
    {"mesh-token", [](const CommandHandlers& h,
                      Words w) { return call(h.runMeshTokenCommand, "mesh-token", w); }},
    {"network-key", [](const CommandHandlers& h,
                       Words w) { return call(h.runNetworkKeyCommand, "network-key", w); }},
    {"menu-bar",
     [](const CommandHandlers& h, Words w) { return call(h.runMenuBarCommand, "menu-bar", w); }},
    // runMeshDaemonCommand: the controller service under its older word.
    {"mesh-daemon", [](const CommandHandlers& h,
                       Words w) { return call(h.runWindowsServiceCommand, "mesh-daemon", w); }},
    {"mesh-sync-once", [](const CommandHandlers& h,
                          Words w) { return call(h.runMeshSyncOnceCommand, "mesh-sync-once", w); }},
    {"status",
     [](const CommandHandlers& h, Words w) { return call(h.runStatusCommand, "status", w); }},
    {"daemon", [](const CommandHandlers&, Words w) { return runDaemonCommand(w); }},
    // runSyncOnceCommand: the older word; whatever follows it is dropped.
    {"sync-once", [](const CommandHandlers& h,
                     Words) { return call(h.runMeshSyncOnceCommand, "mesh-sync-once", Words{}); }},
    {"genkey", [](const CommandHandlers&, Words w) { return runGenKeyCommand(w); }},
    {"setup", [](const CommandHandlers&, Words w) { return runSetupCommand(w); }},
    {"merge", [](const CommandHandlers&, Words w) { return runMergeCommand(w); }},
    {"install",
     [](const CommandHandlers& h, Words w) { return call(h.runInstallCommand, "install", w); }},
    {"uninstall",
     [](const CommandHandlers& h, Words w) { return call(h.runUninstallCommand, "uninstall", w); }},
    {"windows-service",
     [](const CommandHandlers& h, Words w) {
       return call(h.runWindowsServiceCommand, "windows-service", w);
     }},
    {"windows-tunnel-service",
     [](const CommandHandlers& h, Words w) {
       return call(h.runWindowsTunnelServiceCommand, "windows-tunnel-service", w);
     }},
}};

// Counts the usage entries, join through uninstall, leaving out the last two service-manager
// words. Adding or moving an entry before those two means changing this count.
constexpr std::size_t kUsageWords = 15;

bool isHelpWord(std::string_view word) {
  return word == "-h" || word == "help" || word == "--help";
}

}  // namespace

void printUsage(Output& output) {
  // For example the line reads "Usage: talvane [join|leave|...|uninstall]" with a newline.
  std::string line = "Usage: talvane [";
  for (std::size_t i = 0; i < kUsageWords; ++i) {
    if (i > 0) line += '|';
    line += kCommands[i].word;
  }
  line += "]\n";
  output.Write(line);
}

Result<void> runCLI(std::span<const std::string> args, const CommandHandlers& handlers,
                    Output& output) {
  // front() needs at least one argument, which runMain ensures by handling an empty list first.
  const std::string& word = args.front();
  const Words rest = args.subspan(1);
  // An exact, case-sensitive match takes the first matching entry. Help words are only tried after
  // the table.
  for (const Command& command : kCommands) {
    if (command.word == word) return command.run(handlers, rest);
  }
  // Help prints the usage and succeeds, while an unknown word prints it and returns an error
  // quoting the word.
  if (isHelpWord(word)) {
    printUsage(output);
    return {};
  }
  printUsage(output);
  return Errorf("unknown command %q", word);
}

int runMain(std::span<const std::string> args, const CommandHandlers& handlers, Output& output,
            Logger& logger) {
  // With no arguments a failure is only written to the output, and the exit code stays 0.
  if (args.empty()) {
    const Result<void> result =
        handlers.runMenuBarByDefault ? handlers.runMenuBarByDefault() : notAvailable("menu-bar");
    if (!result) output.Write(result.error().Text() + "\n");
    return 0;
  }
  const Result<void> result = runCLI(args, handlers, output);
  if (result) return 0;
  // The flag parser has already printed the usage for a help request.
  if (result.error().Is(kErrHelp)) return 0;
  // Any other error is logged, and the process exits with 1.
  logger.Log(result.error().Text());
  return 1;
}

}  // namespace tvn::program
