/*
 * Simulates a console that reads lines typed in advance. Each read takes the oldest queued line,
 * copies it into SecretBytes and zeroes the queued copy. When input is a console, echo is turned
 * off for the read by a scoped guard. Whether echo was off is recorded for every read, even a
 * failed one. One armed failure stops the next read with its code, and that failure is then
 * cleared.
 */
#include "platform/windows/sim/sim_console.h"

#include <cstdint>
#include <utility>

#include "base/format.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// Turns echo off for its lifetime, as the real console's mode is set and
// restored.
class EchoOff {
 public:
  // Saves the current echo state and turns echo off. The destructor puts back the saved state on
  // every return path.
  explicit EchoOff(bool& echo_on) : echo_on_(echo_on), saved_(echo_on) { echo_on_ = false; }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() { echo_on_ = saved_; }

 private:
  bool& echo_on_;
  bool saved_;
};

}  // namespace

void SimConsole::SetIsConsole(bool is_console) {
  const std::lock_guard lock(mu_);
  is_console_ = is_console;
}

void SimConsole::QueueLine(std::string line) {
  const std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

void SimConsole::FailNextRead(std::uint32_t code) {
  const std::lock_guard lock(mu_);
  failure_ = code;
}

std::vector<bool> SimConsole::EchoOffDuringReads() const {
  const std::lock_guard lock(mu_);
  return echo_off_during_reads_;
}

bool SimConsole::EchoOn() const {
  const std::lock_guard lock(mu_);
  return echo_on_;
}

bool SimConsole::IsConsole() {
  const std::lock_guard lock(mu_);
  return is_console_;
}

Result<SecretBytes> SimConsole::ReadLineNoEcho() {
  const std::lock_guard lock(mu_);
  // A redirected input has no echo to turn off.
  std::optional<EchoOff> echo_off;
  // echo_off is declared after the lock, so it is destroyed first and echo is restored while the
  // mutex is still held.
  if (is_console_) echo_off.emplace(echo_on_);
  // Recorded before the failure and end-of-input checks, so failed reads appear in
  // EchoOffDuringReads too.
  echo_off_during_reads_.push_back(!echo_on_);
  if (failure_) {
    const std::uint32_t code = *failure_;
    failure_.reset();
    return Errorf("ReadConsole: %w", WindowsError(code));
  }
  // An empty queue acts as ended input and fails with kErrorHandleEof.
  if (lines_.empty()) return Errorf("reading standard input: %w", WindowsError(kErrorHandleEof));
  std::string& line = lines_.front();
  SecretBytes bytes(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  // The queued copy is zeroed once the bytes are copied out, so the typed text does not stay in
  // the deque's storage.
  SecureZero(line);
  lines_.pop_front();
  return bytes;
}

}  // namespace tvn::windows
