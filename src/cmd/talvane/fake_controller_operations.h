// A controller for tests of the pipe: it answers each operation with what
// the test set and records every operation it ran, so a test can tell what
// a client was allowed to do. Safe to call from many connection threads.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/talvane/controller_operations.h"

namespace tvn::program {

class fakeControllerOperations : public controllerOperations {
 public:
  struct call {
    std::string operation;  // "menuState", "join", "setNetworkKey", ...
    joinRequest join;
    std::string profileID;
    std::string networkKey;
    bool hadDeadline = false;  // whether the operation's context had one
  };

  // --- What the test sets.
  void setState(Result<program::menuState> state) {
    const std::lock_guard lock(mu_);
    state_ = std::move(state);
  }
  void setJoin(Result<bool> created) {
    const std::lock_guard lock(mu_);
    join_ = std::move(created);
  }
  // The result of syncAll, setNetworkKey and clearNetworkKey.
  void setResult(Result<void> result) {
    const std::lock_guard lock(mu_);
    result_ = std::move(result);
  }
  // Operations wait until release() is called.
  void hold() {
    const std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    const std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }

  // --- What the test reads.
  std::vector<call> calls() const {
    const std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> operations() const {
    const std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const call& c : calls_)
      names.push_back(c.operation);
    return names;
  }
  std::size_t count(std::string_view operation) const {
    const std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(
        calls_.begin(), calls_.end(), [&](const call& c) { return c.operation == operation; }));
  }
  // Waits until `n` operations have started.
  void waitForCalls(std::size_t n) const {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return calls_.size() >= n; });
  }

  // --- controllerOperations.
  Result<program::menuState> menuState(const Context& ctx) override {
    std::unique_lock lock = record(ctx, named("menuState"));
    return state_;
  }
  Result<bool> join(const Context& ctx, const joinRequest& request) override {
    std::unique_lock lock = record(ctx, joined(request));
    return join_;
  }
  Result<void> setNetworkKey(const Context& ctx, const std::string& profileID,
                             const std::string& networkKey) override {
    std::unique_lock lock = record(ctx, keyed("setNetworkKey", profileID, networkKey));
    return result_;
  }
  Result<void> clearNetworkKey(const Context& ctx, const std::string& profileID) override {
    std::unique_lock lock = record(ctx, keyed("clearNetworkKey", profileID, ""));
    return result_;
  }
  Result<void> syncAll(const Context& ctx) override {
    std::unique_lock lock = record(ctx, named("syncAll"));
    return result_;
  }
  Result<void> refreshWindowsElections(const Context& ctx) override {
    std::unique_lock lock = record(ctx, named("refreshWindowsElections"));
    return result_;
  }
  Result<void> reloadWindowsProfiles(const Context& ctx) override {
    std::unique_lock lock = record(ctx, named("reloadWindowsProfiles"));
    return result_;
  }

 private:
  static call named(std::string operation) {
    call c;
    c.operation = std::move(operation);
    return c;
  }
  static call joined(const joinRequest& request) {
    call c = named("join");
    c.join = request;
    return c;
  }
  static call keyed(std::string operation, const std::string& profileID,
                    const std::string& networkKey) {
    call c = named(std::move(operation));
    c.profileID = profileID;
    c.networkKey = networkKey;
    return c;
  }

  // Records the call and returns with the lock held, once not held back.
  std::unique_lock<std::mutex> record(const Context& ctx, call c) {
    std::unique_lock lock(mu_);
    c.hadDeadline = ctx.Deadline().has_value();
    calls_.push_back(std::move(c));
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    return lock;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Result<program::menuState> state_ =
      program::menuState{kMenuStateVersion, std::vector<menuMesh>{}};
  Result<bool> join_ = true;
  Result<void> result_;
  bool held_ = false;
  std::vector<call> calls_;
};

}  // namespace tvn::program
