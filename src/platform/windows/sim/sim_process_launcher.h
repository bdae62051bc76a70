// A launcher that keeps a list of the processes running on the simulated
// machine instead of starting any: the tray's own process can be listed,
// started processes join the list, and a test ends processes the way they
// would end themselves.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/process_launcher.h"

namespace tvn::windows {

struct SimRunningProcess {
  std::uint32_t id = 0;
  std::string path;
  std::string arguments;
  ProcessConsole console = ProcessConsole::kInherit;
  bool operator==(const SimRunningProcess&) const = default;
};

class SimProcessLauncher : public ProcessLauncher {
 public:
  SimProcessLauncher() = default;

  // --- What tests change.
  // Lists a process that is already running (such as the tray under test)
  // and returns its ID.
  std::uint32_t AddRunning(std::string path, std::string arguments);
  // The process `id` ends; false when it is not running.
  bool End(std::uint32_t id);
  // The next Start fails with WindowsError(code) and starts nothing.
  void FailNext(std::uint32_t code);

  // --- What tests read.
  // The processes running now, oldest first.
  std::vector<SimRunningProcess> Running() const;

  Result<void> Start(std::string_view path, std::string_view arguments,
                     ProcessConsole console) override;
  // The simulated machine's C:\Windows\System32\cmd.exe.
  Result<std::string> CommandProcessorPath() override;

 private:
  mutable std::mutex mu_;
  std::uint32_t nextID_ = 4;
  std::optional<std::uint32_t> failure_;
  std::vector<SimRunningProcess> running_;
};

}  // namespace tvn::windows
