/*
 * Wraps another controllerOperations, forwarding every operation unchanged while counting how many
 * calls are in flight, so WaitIdleUntil can wait for running work to finish. Each forwarder builds
 * an inProgress guard whose constructor raises the count under the mutex and whose destructor
 * lowers it and wakes waiters, so the count also drops when the inner call fails or throws.
 */
#include "cmd/talvane/service/controller_work.h"

#include <utility>

namespace tvn::program {

controllerWork::controllerWork(std::shared_ptr<controllerOperations> inner)
    : inner_(std::move(inner)) {}

controllerWork::inProgress::inProgress(controllerWork& work) : work_(work) {
  const std::lock_guard lock(work_.mu_);
  ++work_.running_;
}

controllerWork::inProgress::~inProgress() {
  {
    const std::lock_guard lock(work_.mu_);
    --work_.running_;
  }
  // Notifying after the lock is released lets a woken waiter take the mutex at once.
  work_.idle_.notify_all();
}

// True once no call is running; false if `until` passes first. A call that starts after this
// returns is not waited for.
bool controllerWork::WaitIdleUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, until, [this] { return running_ == 0; });
}

Result<program::menuState> controllerWork::menuState(const Context& ctx) {
  // The guard outlives the inner call, so a call that blocks still counts as running.
  const inProgress counted(*this);
  return inner_->menuState(ctx);
}

Result<program::healthState> controllerWork::health(const Context& ctx) {
  const inProgress counted(*this);
  return inner_->health(ctx);
}

Result<bool> controllerWork::join(const Context& ctx, const joinRequest& request) {
  const inProgress counted(*this);
  return inner_->join(ctx, request);
}

Result<void> controllerWork::setNetworkKey(const Context& ctx, const std::string& profileID,
                                           const std::string& networkKey) {
  const inProgress counted(*this);
  return inner_->setNetworkKey(ctx, profileID, networkKey);
}

Result<void> controllerWork::clearNetworkKey(const Context& ctx, const std::string& profileID) {
  const inProgress counted(*this);
  return inner_->clearNetworkKey(ctx, profileID);
}

Result<void> controllerWork::leave(const Context& ctx, const std::string& profileID) {
  const inProgress counted(*this);
  return inner_->leave(ctx, profileID);
}

Result<void> controllerWork::syncAll(const Context& ctx) {
  const inProgress counted(*this);
  return inner_->syncAll(ctx);
}

Result<void> controllerWork::refreshWindowsElections(const Context& ctx) {
  const inProgress counted(*this);
  return inner_->refreshWindowsElections(ctx);
}

Result<void> controllerWork::reloadWindowsProfiles(const Context& ctx) {
  const inProgress counted(*this);
  return inner_->reloadWindowsProfiles(ctx);
}

}  // namespace tvn::program
