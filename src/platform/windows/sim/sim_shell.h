// A shell that starts nothing: it records what it was asked to run, and a
// test can make the user decline the next elevation prompt or make the next
// call fail.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/shell.h"

namespace tvn::windows {

struct ShellCall {
  ShellVerb verb = ShellVerb::kOpen;
  std::string target;
  std::string parameters;
  bool operator==(const ShellCall&) const = default;
};

class SimShell : public Shell {
 public:
  SimShell() = default;

  // --- What tests change.
  // The user declines the next `count` elevation prompts ("runas" calls):
  // each fails with WindowsError(kErrorCancelled).
  void DeclineElevations(int count);
  // The next call (of either verb) fails with WindowsError(code); a code of
  // 0 is a failure the shell gave no code for.
  void FailNext(std::uint32_t code);

  // --- What tests read.
  // Every call so far, in order, including those that failed.
  std::vector<ShellCall> Calls() const;
  // The calls that ran their target.
  std::vector<ShellCall> Started() const;

  Result<void> Execute(ShellVerb verb, std::string_view target,
                       std::string_view parameters) override;

 private:
  mutable std::mutex mu_;
  int declines_ = 0;
  std::optional<std::uint32_t> failure_;
  std::vector<ShellCall> calls_;
  std::vector<ShellCall> started_;
};

}  // namespace tvn::windows
