// A controller for tests of what drives one (the schedule, the service): it
// records every call, fails the operations a test chooses and can hold an
// operation until the test lets it go, to show what happens while the
// controller is busy.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/talvane/controller_operations.h"

namespace tvn::program {

enum class controllerCall {
  kMenuState,
  kJoin,
  kSetNetworkKey,
  kClearNetworkKey,
  kSyncAll,
  kRefreshWindowsElections,
  kReloadWindowsProfiles,
};
inline constexpr std::size_t kControllerCalls = 7;

class recordingController final : public controllerOperations {
 public:
  // --- What tests set.
  // Calls of `call` fail with `error` (nothing: succeed) from now on.
  void Fail(controllerCall call, std::optional<Error> error) {
    const std::lock_guard lock(mu_);
    at(errors_, call) = std::move(error);
  }
  // Calls of `call` wait, after being counted, until Release.
  void Hold(controllerCall call) {
    const std::lock_guard lock(mu_);
    at(held_, call) = true;
  }
  void Release(controllerCall call) {
    {
      const std::lock_guard lock(mu_);
      at(held_, call) = false;
    }
    changed_.notify_all();
  }
  void SetMenuState(program::menuState state) {
    const std::lock_guard lock(mu_);
    state_ = std::move(state);
  }

  // --- What tests read.
  int Calls(controllerCall call) const {
    const std::lock_guard lock(mu_);
    return at(calls_, call);
  }
  // Waits until `call` has been made at least `count` times.
  bool WaitForCalls(controllerCall call, int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return at(calls_, call) >= count; });
  }
  // The time each election pass had left when it was called (nothing when
  // its context had no deadline).
  std::vector<std::optional<std::chrono::steady_clock::duration>> ElectionLimits() const {
    const std::lock_guard lock(mu_);
    return electionLimits_;
  }
  // Whether each call of `syncAll` came with a context that had ended.
  std::vector<bool> SyncContextsEnded() const {
    const std::lock_guard lock(mu_);
    return syncEnded_;
  }

  // --- The operations.
  Result<program::menuState> menuState(const Context&) override {
    if (Result<void> r = record(controllerCall::kMenuState); !r) return r.error();
    const std::lock_guard lock(mu_);
    return state_;
  }
  Result<bool> join(const Context&, const joinRequest&) override {
    if (Result<void> r = record(controllerCall::kJoin); !r) return r.error();
    return true;
  }
  Result<void> setNetworkKey(const Context&, const std::string&, const std::string&) override {
    return record(controllerCall::kSetNetworkKey);
  }
  Result<void> clearNetworkKey(const Context&, const std::string&) override {
    return record(controllerCall::kClearNetworkKey);
  }
  Result<void> syncAll(const Context& ctx) override {
    {
      const std::lock_guard lock(mu_);
      syncEnded_.push_back(ctx.Done());
    }
    return record(controllerCall::kSyncAll);
  }
  Result<void> refreshWindowsElections(const Context& ctx) override {
    {
      const std::lock_guard lock(mu_);
      const auto deadline = ctx.Deadline();
      electionLimits_.push_back(
          deadline ? std::optional(*deadline - std::chrono::steady_clock::now()) : std::nullopt);
    }
    return record(controllerCall::kRefreshWindowsElections);
  }
  Result<void> reloadWindowsProfiles(const Context&) override {
    return record(controllerCall::kReloadWindowsProfiles);
  }

 private:
  template <class T>
  static T& at(std::array<T, kControllerCalls>& array, controllerCall call) {
    return array[static_cast<std::size_t>(call)];
  }
  template <class T>
  static const T& at(const std::array<T, kControllerCalls>& array, controllerCall call) {
    return array[static_cast<std::size_t>(call)];
  }

  // Counts the call, waits while it is held, and gives its outcome.
  Result<void> record(controllerCall call) {
    std::unique_lock lock(mu_);
    ++at(calls_, call);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !at(held_, call); });
    if (const std::optional<Error>& error = at(errors_, call)) return *error;
    return {};
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::array<int, kControllerCalls> calls_{};
  std::array<bool, kControllerCalls> held_{};
  std::array<std::optional<Error>, kControllerCalls> errors_{};
  program::menuState state_;
  std::vector<std::optional<std::chrono::steady_clock::duration>> electionLimits_;
  std::vector<bool> syncEnded_;
};

}  // namespace tvn::program
