/*
 * Blocks SIGINT and SIGTERM in the constructing thread and ignores SIGPIPE; Wait then receives
 * them synchronously with sigtimedwait or sigwait.
 */
#include <pthread.h>

#include "base/stop_signals.h"

namespace tvn {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool StopSignals::Wait(std::chrono::milliseconds limit) const {
  // Whole seconds and leftover nanoseconds: 1500 ms gives tv_sec 1 and tv_nsec 500000000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const timespec wait{
      .tv_sec = static_cast<time_t>(seconds.count()),
      .tv_nsec = static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(limit - seconds).count())};
  const int signal = sigtimedwait(&set_, nullptr, &wait);
  return signal == SIGINT || signal == SIGTERM;
}

void StopSignals::Wait() const {
  int signal = 0;
  while (sigwait(&set_, &signal) != 0 || (signal != SIGINT && signal != SIGTERM)) {
  }
}

}  // namespace tvn
