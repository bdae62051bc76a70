// Programs the lab runs on the host to build its network: `ip` for
// namespaces, links, addresses and routes, and one userspace WireGuard per
// machine tunnel. Arguments go to the program as they are, never through a
// shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tvn::lab {

// Runs `argv` (the program first, looked up on PATH) with standard input
// closed and waits for it. Its standard output is the result; a start
// failure or a non-zero exit is an error naming the program, its status and
// what it wrote to standard error.
Result<std::string> RunCommand(const std::vector<std::string>& argv);

// The most RunCommandWithInput passes: what a pipe's buffer holds.
inline constexpr std::size_t kLargestCommandInput = 4096;

// RunCommand with `input` as the program's whole standard input (closed
// after it), or standard input closed when there is none.
Result<std::string> RunCommandWithInput(const std::vector<std::string>& argv,
                                        const std::optional<std::string_view>& input);

// A program left running. Destroying it ends it (SIGTERM, then SIGKILL when
// it has not gone within a second) and reaps it.
class ChildProcess {
 public:
  // Starts `argv` with standard input closed and its output appended to
  // `logPath`, or discarded when that is empty.
  static Result<ChildProcess> Start(const std::vector<std::string>& argv,
                                    const std::string& logPath = "");

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  pid_t Pid() const { return pid_; }
  // Whether it still runs (it has not exited and been reaped).
  bool Running();
  void Stop();
  // Ends it at once (SIGKILL, as `kill -9` does) and reaps it.
  void Kill();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// The text of a file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);

// A program that said it is ready, and the rest of the line it said it in.
struct ReadyProcess {
  ChildProcess process;
  std::string line;
};

// Starts `argv` with its output appended to `logPath` and waits at most
// `limit` for a whole line of what it writes that holds `readyMarker`. When
// no such line comes (or the program ends first), the program is stopped
// and the error quotes its log.
Result<ReadyProcess> StartUntilReady(const std::vector<std::string>& argv,
                                     const std::string& logPath, std::string_view readyMarker,
                                     std::chrono::milliseconds limit);

}  // namespace tvn::lab
