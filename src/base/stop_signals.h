// The stop signals of a native program (SIGINT and SIGTERM), taken by one
// thread that waits for them instead of by a handler that may run anywhere.
// POSIX only.
#pragma once

#include <signal.h>

#include <chrono>

namespace tvn {

class StopSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, so that the threads it
  // starts from now on leave them to Wait too, and ignores SIGPIPE: a peer
  // that goes away in the middle of a write must not end the process.
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits at most `limit` for a stop signal; true when one came.
  bool Wait(std::chrono::milliseconds limit) const;
  // Waits until a stop signal comes.
  void Wait() const;

 private:
  sigset_t set_{};
};

}  // namespace tvn
