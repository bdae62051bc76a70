// The controller as the service's tasks use it: every operation in progress
// is counted, so that the service can let the work that must outlive a stop
// finish (a tunnel restarted after STUN discovery, which runs whatever the
// caller's context says) before it reports stopped and its process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/talvane/controller/controller_operations.h"

namespace tvn::program {

class controllerWork final : public controllerOperations {
 public:
  explicit controllerWork(std::shared_ptr<controllerOperations> inner);
  controllerWork(const controllerWork&) = delete;
  controllerWork& operator=(const controllerWork&) = delete;

  Result<program::menuState> menuState(const Context& ctx) override;
  Result<program::healthState> health(const Context& ctx) override;
  Result<bool> join(const Context& ctx, const joinRequest& request) override;
  Result<void> setNetworkKey(const Context& ctx, const std::string& profileID,
                             const std::string& networkKey) override;
  Result<void> clearNetworkKey(const Context& ctx, const std::string& profileID) override;
  Result<void> leave(const Context& ctx, const std::string& profileID) override;
  Result<void> syncAll(const Context& ctx) override;
  Result<void> refreshWindowsElections(const Context& ctx) override;
  Result<void> reloadWindowsProfiles(const Context& ctx) override;

  // Waits until no operation is in progress or `until` has come; true when
  // none is.
  bool WaitIdleUntil(std::chrono::steady_clock::time_point until);

 private:
  // Counts one operation for as long as it lives.
  class inProgress {
   public:
    explicit inProgress(controllerWork& work);
    inProgress(const inProgress&) = delete;
    inProgress& operator=(const inProgress&) = delete;
    ~inProgress();

   private:
    controllerWork& work_;
  };

  const std::shared_ptr<controllerOperations> inner_;
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;  // guarded by mu_
};

}  // namespace tvn::program
