// A scripted console: the lines the user would type, queued by the test, and
// a record of whether echo was off while each was read.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/console.h"

namespace tvn::windows {

class SimConsole : public Console {
 public:
  // A console (not a redirected input) with nothing typed yet.
  SimConsole() = default;

  // --- What tests change.
  // Standard input is a console (true) or a file or pipe (false).
  void SetIsConsole(bool is_console);
  // The user types `line` (without its line end) and Enter.
  void QueueLine(std::string line);
  // The next read fails with WindowsError(code); echo is restored after it.
  void FailNextRead(std::uint32_t code);

  // --- What tests read.
  // For each read so far, whether echo was off while it waited.
  std::vector<bool> EchoOffDuringReads() const;
  // Whether echo is on now (it is on before and after every read).
  bool EchoOn() const;

  bool IsConsole() override;
  Result<SecretBytes> ReadLineNoEcho() override;

 private:
  mutable std::mutex mu_;
  bool is_console_ = true;
  bool echo_on_ = true;
  std::deque<std::string> lines_;
  std::optional<std::uint32_t> failure_;
  std::vector<bool> echo_off_during_reads_;
};

}  // namespace tvn::windows
