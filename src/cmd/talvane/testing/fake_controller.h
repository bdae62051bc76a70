// A controller for tests of what drives one (the pipe, the schedule, the
// service): it answers each operation with what the test set, records every
// call with what came with it, and can hold operations until the test lets
// them go, to show what happens while the controller is busy. Operations are
// named by their method names ("menuState", "join", "syncAll", ...). Safe to
// call from many threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/talvane/controller/controller_operations.h"
#include "cmd/talvane/testing/test_support.h"

namespace tvn::program {

class fakeController final : public controllerOperations {
 public:
  struct call {
    std::string operation;
    joinRequest join;
    std::string profileID;
    std::string networkKey;
    // What the call's context had left when the call came (nothing: no
    // deadline), and whether it had already ended.
    std::optional<std::chrono::steady_clock::duration> timeLeft;
    bool contextEnded = false;
  };

  // --- What the test sets.
  void setState(Result<program::menuState> state) {
    const std::lock_guard lock(mu_);
    state_ = std::move(state);
  }
  void setHealth(Result<program::healthState> health) {
    const std::lock_guard lock(mu_);
    health_ = std::move(health);
  }
  void setJoin(Result<bool> created) {
    const std::lock_guard lock(mu_);
    join_ = std::move(created);
  }
  // The result of every operation that returns nothing.
  void setResult(const Result<void>& result) {
    const std::lock_guard lock(mu_);
    for (std::string_view operation : {"setNetworkKey", "clearNetworkKey", "leave", "syncAll",
                                       "refreshWindowsElections", "reloadWindowsProfiles"})
      results_[std::string(operation)] = result;
  }
  // Calls of `operation` fail with `error` (nothing: succeed) from now on.
  void fail(std::string_view operation, std::optional<Error> error) {
    const std::lock_guard lock(mu_);
    if (error)
      results_[std::string(operation)] = std::move(*error);
    else
      results_.erase(std::string(operation));
  }
  // Calls wait, once recorded, until released: every operation, or one.
  void hold() {
    const std::lock_guard lock(mu_);
    holdAll_ = true;
  }
  void hold(std::string_view operation) {
    const std::lock_guard lock(mu_);
    held_.insert(std::string(operation));
  }
  void release() {
    const std::lock_guard lock(mu_);
    holdAll_ = false;
    held_.clear();
    changed_.notify_all();
  }
  void release(std::string_view operation) {
    const std::lock_guard lock(mu_);
    held_.erase(std::string(operation));
    changed_.notify_all();
  }

  // --- What the test reads.
  std::vector<call> calls() const {
    const std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<call> calls(std::string_view operation) const {
    const std::lock_guard lock(mu_);
    std::vector<call> matching;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(matching),
                 [&](const call& c) { return c.operation == operation; });
    return matching;
  }
  std::vector<std::string> operations() const {
    const std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const call& c : calls_)
      names.push_back(c.operation);
    return names;
  }
  int count(std::string_view operation) const {
    const std::lock_guard lock(mu_);
    return countLocked(operation);
  }
  // Waits until `n` calls have been made.
  void waitForCalls(std::size_t n) const {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return calls_.size() >= n; });
  }
  // Waits until `operation` has been called at least `n` times.
  bool waitForCalls(std::string_view operation, int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return countLocked(operation) >= n; });
  }

  // --- controllerOperations.
  Result<program::menuState> menuState(const Context& ctx) override {
    std::unique_lock lock = record(ctx, named("menuState"));
    if (std::optional<Error> failure = failureLocked("menuState")) return *failure;
    return state_;
  }
  Result<program::healthState> health(const Context& ctx) override {
    std::unique_lock lock = record(ctx, named("health"));
    if (std::optional<Error> failure = failureLocked("health")) return *failure;
    return health_;
  }
  Result<bool> join(const Context& ctx, const joinRequest& request) override {
    call c = named("join");
    c.join = request;
    std::unique_lock lock = record(ctx, std::move(c));
    if (std::optional<Error> failure = failureLocked("join")) return *failure;
    return join_;
  }
  Result<void> setNetworkKey(const Context& ctx, const std::string& profileID,
                             const std::string& networkKey) override {
    return recordResult(ctx, keyed("setNetworkKey", profileID, networkKey));
  }
  Result<void> clearNetworkKey(const Context& ctx, const std::string& profileID) override {
    return recordResult(ctx, keyed("clearNetworkKey", profileID, ""));
  }
  Result<void> leave(const Context& ctx, const std::string& profileID) override {
    return recordResult(ctx, keyed("leave", profileID, ""));
  }
  Result<void> syncAll(const Context& ctx) override { return recordResult(ctx, named("syncAll")); }
  Result<void> refreshWindowsElections(const Context& ctx) override {
    return recordResult(ctx, named("refreshWindowsElections"));
  }
  Result<void> reloadWindowsProfiles(const Context& ctx) override {
    return recordResult(ctx, named("reloadWindowsProfiles"));
  }

 private:
  static call named(std::string operation) {
    call c;
    c.operation = std::move(operation);
    return c;
  }
  static call keyed(std::string operation, const std::string& profileID,
                    const std::string& networkKey) {
    call c = named(std::move(operation));
    c.profileID = profileID;
    c.networkKey = networkKey;
    return c;
  }

  int countLocked(std::string_view operation) const {
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                          [&](const call& c) { return c.operation == operation; }));
  }

  std::optional<Error> failureLocked(const std::string& operation) const {
    const auto found = results_.find(operation);
    if (found == results_.end() || found->second) return std::nullopt;
    return found->second.error();
  }

  // Records the call and returns with the lock held, once not held back.
  std::unique_lock<std::mutex> record(const Context& ctx, call c) {
    const std::optional<std::chrono::steady_clock::time_point> deadline = ctx.Deadline();
    if (deadline) c.timeLeft = *deadline - std::chrono::steady_clock::now();
    c.contextEnded = ctx.Done();
    const std::string operation = c.operation;
    std::unique_lock lock(mu_);
    calls_.push_back(std::move(c));
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holdAll_ && !held_.contains(operation); });
    return lock;
  }

  Result<void> recordResult(const Context& ctx, call c) {
    const std::string operation = c.operation;
    std::unique_lock lock = record(ctx, std::move(c));
    if (std::optional<Error> failure = failureLocked(operation)) return *failure;
    return {};
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Result<program::menuState> state_ =
      program::menuState{kMenuStateVersion, std::vector<menuMesh>{}};
  Result<program::healthState> health_ =
      program::healthState{kHealthStateVersion, std::vector<healthMesh>{}};
  Result<bool> join_ = true;
  std::map<std::string, Result<void>, std::less<>> results_;
  bool holdAll_ = false;
  std::set<std::string, std::less<>> held_;
  std::vector<call> calls_;
};

}  // namespace tvn::program
