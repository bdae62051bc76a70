/*
 * Keeps an in-memory list of running processes instead of starting any. AddRunning and Start both
 * append entries with ids from one shared counter, so Running lists them oldest first. End removes
 * entries. A code given to FailNext makes only the next Start fail, and that Start records
 * nothing.
 */
#include "platform/windows/sim/sim_process_launcher.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

std::uint32_t SimProcessLauncher::AddRunning(std::string path, std::string arguments) {
  const std::lock_guard lock(mu_);
  // Windows process IDs are multiples of four.
  const std::uint32_t id = nextID_;
  nextID_ += 4;
  running_.push_back(SimRunningProcess{id, std::move(path), std::move(arguments), {}});
  return id;
}

bool SimProcessLauncher::End(std::uint32_t id) {
  const std::lock_guard lock(mu_);
  const auto erased =
      std::erase_if(running_, [id](const SimRunningProcess& p) { return p.id == id; });
  return erased > 0;
}

void SimProcessLauncher::FailNext(std::uint32_t code) {
  const std::lock_guard lock(mu_);
  failure_ = code;
}

std::vector<SimRunningProcess> SimProcessLauncher::Running() const {
  const std::lock_guard lock(mu_);
  return running_;
}

Result<std::string> SimProcessLauncher::CommandProcessorPath() {
  // A fixed path; this call never fails.
  return std::string(R"(C:\Windows\System32\cmd.exe)");
}

Result<void> SimProcessLauncher::Start(std::string_view path, std::string_view arguments,
                                       ProcessConsole console) {
  const std::lock_guard lock(mu_);
  // The failure is consumed before the arguments are checked, so an injected code wins over
  // invalid input and nothing is recorded.
  if (const std::optional<std::uint32_t> code = std::exchange(failure_, {}))
    return Errorf("CreateProcessW: %w", WindowsError(*code));
  // An empty path or an embedded NUL is rejected as an invalid parameter. Empty arguments are
  // allowed.
  if (path.empty() || path.find('\0') != std::string_view::npos ||
      arguments.find('\0') != std::string_view::npos)
    return Errorf("CreateProcessW: %w", WindowsError(kErrorInvalidParameter));
  const std::uint32_t id = nextID_;
  nextID_ += 4;
  // Appended together with the console choice, keeping Running in start order.
  running_.push_back(SimRunningProcess{id, std::string(path), std::string(arguments), console});
  return {};
}

}  // namespace tvn::windows
