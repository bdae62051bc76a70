#include "base/detached_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tvn {
namespace {

// Counts the tasks that ran, and lets the test wait for a number of them.
struct ranTasks {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;

  void Ran() {
    {
      const std::lock_guard lock(mutex);
      ++count;
    }
    changed.notify_all();
  }
  bool WaitFor(int wanted, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return count >= wanted; });
  }
};

// A thread let go before it had started could be lost for good with the
// Windows build's thread library: every one of many must run.
TEST(StartDetachedThread, EveryTaskRuns) {
  constexpr int kTasks = 2000;
  const auto ran = std::make_shared<ranTasks>();
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(StartDetachedThread([ran] { ran->Ran(); })) << "task " << i;
  }
  EXPECT_TRUE(ran->WaitFor(kTasks, std::chrono::seconds(60))) << ran->count << " of " << kTasks;
}

// The task owns what it is given, also what may only be moved.
TEST(StartDetachedThread, TheTaskOwnsWhatItIsGiven) {
  const auto ran = std::make_shared<ranTasks>();
  auto owned = std::make_unique<int>(7);
  int seen = 0;
  std::mutex seenMutex;
  ASSERT_TRUE(StartDetachedThread([ran, owned = std::move(owned), &seen, &seenMutex] {
    {
      const std::lock_guard lock(seenMutex);
      seen = *owned;
    }
    ran->Ran();
  }));
  ASSERT_TRUE(ran->WaitFor(1, std::chrono::seconds(30)));
  const std::lock_guard lock(seenMutex);
  EXPECT_EQ(seen, 7);
}

}  // namespace
}  // namespace tvn
