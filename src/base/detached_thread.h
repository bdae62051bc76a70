// Threads that nobody joins.
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/format.h"

namespace tvn {

namespace detail {

// Tells the starting thread that the new one runs.
class threadRunning {
 public:
  void Signal() {
    {
      const std::lock_guard lock(mutex_);
      running_ = true;
    }
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
};

}  // namespace detail

// Runs `task` on a thread that nobody joins, and returns once that thread
// runs. With the Windows build's threads (winpthreads; seen under Wine), a
// thread detached before it has started may never run at all, so the thread
// is let go only after it has said it runs. `task` owns what it uses.
template <class F>
Result<void> StartDetachedThread(F task) {
  try {
    const auto running = std::make_shared<detail::threadRunning>();
    std::thread thread([running, task = std::move(task)]() mutable {
      running->Signal();
      task();
    });
    running->Wait();
    thread.detach();
  } catch (const std::exception& e) {
    return Errorf("starting a thread: %s", e.what());
  }
  return {};
}

}  // namespace tvn
