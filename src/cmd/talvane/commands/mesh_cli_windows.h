// The administrator's mesh commands: join a mesh (or create one), leave one,
// show the saved Mesh Tokens, set, clear or show a mesh's Network Key, and sync now.
// None of them changes anything itself: each checks its words, reads the
// secrets it needs, and sends one request to the controller service, which
// does the work. Nothing is sent before every local check has passed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/output.h"
#include "base/secret.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "core/enrollment/invite.h"
#include "platform/windows/console.h"
#include "platform/windows/process_identity.h"

namespace tvn::program {

// Standard input as a stream of bytes, for the answers and secrets a command
// reads from it when they are piped in.
class commandInput {
 public:
  virtual ~commandInput() = default;
  // Reads at most `limit` bytes, stopping after the first line feed, which
  // is kept. At the end of the input the bytes read so far are the line
  // (none once it has ended). Fails only when a read fails.
  virtual Result<SecretBytes> ReadLine(std::size_t limit) = 0;
};

// The input of a test: `text`, then the end of the input, or a read that
// fails with `failure` when one is given. The text is zeroed when the input
// goes.
class stringCommandInput final : public commandInput {
 public:
  explicit stringCommandInput(std::string text, std::optional<Error> failure = std::nullopt);
  stringCommandInput(const stringCommandInput&) = delete;
  stringCommandInput& operator=(const stringCommandInput&) = delete;
  ~stringCommandInput() override;

  Result<SecretBytes> ReadLine(std::size_t limit) override;

  // How many bytes the reads have taken so far.
  std::size_t Consumed() const { return next_; }

 private:
  std::string text_;
  std::optional<Error> failure_;
  std::size_t next_ = 0;
};

// The process's standard input, read one byte at a time so that nothing
// after the line is taken from it.
class standardCommandInput final : public commandInput {
 public:
  Result<SecretBytes> ReadLine(std::size_t limit) override;
};

// One exchange with the controller (callWindowsController on the machine's
// pipes): the response whenever one was read, beside the outcome.
using controllerCall = std::function<std::pair<windowsPipeResponse, Result<void>>(
    const Context& ctx, const windowsPipeRequest& request)>;

// What the commands work with; everything referred to must outlive the
// call.
struct meshCommandDeps {
  windows::Console& console;
  windows::ProcessIdentity& identity;
  commandInput& input;  // standard input for -invite-stdin, -key-stdin and answers
  Output& out;          // results
  Output& err;          // prompts, and the flag parsers' usage and errors
  controllerCall callController;
  // The origin "join" sends when -talvane is not given.
  std::string defaultOrigin;
  // A new Mesh Token for "join -new": the system's secure random source.
  std::function<Result<enrollment::Invite>()> newInvite = enrollment::GenerateInvite;
};

// Each takes the words after its command word.
Result<void> runMeshJoinCommand(std::span<const std::string> words, const meshCommandDeps& deps);
Result<void> runMeshTokenCommand(std::span<const std::string> words, const meshCommandDeps& deps);
// The one word is the profile ID of the mesh to leave.
Result<void> runMeshLeaveCommand(std::span<const std::string> words, const meshCommandDeps& deps);
// "set", "clear" or "status", and the words of that sub-command.
Result<void> runNetworkKeyCommand(std::span<const std::string> words, const meshCommandDeps& deps);
Result<void> runWindowsNetworkKeySet(std::span<const std::string> words,
                                     const meshCommandDeps& deps);
Result<void> runWindowsNetworkKeyClear(std::span<const std::string> words,
                                       const meshCommandDeps& deps);
Result<void> runWindowsNetworkKeyStatus(std::span<const std::string> words,
                                        const meshCommandDeps& deps);
Result<void> runMeshSyncOnceCommand(std::span<const std::string> words,
                                    const meshCommandDeps& deps);

// "status": how each joined mesh fares (no elevation needed); -json prints
// the controller's record.
Result<void> runStatusCommand(std::span<const std::string> words, const meshCommandDeps& deps);
// The table "status" prints.
std::string formatWindowsHealthTable(const healthState& state);

// Whether this process's token is elevated; a failed query counts as not.
bool currentWindowsProcessElevated(windows::ProcessIdentity& identity);

}  // namespace tvn::program
