#include "platform/windows/tray_icon_keeper.h"

namespace tvn::windows {

void TrayIconKeeper::tryAdd() {
  if (stopped_) return;
  added_ = add_();
}

void TrayIconKeeper::Start() {
  if (started_) return;
  started_ = true;
  tryAdd();
}

void TrayIconKeeper::TaskbarCreated() {
  if (!started_) return;
  added_ = false;
  tryAdd();
}

void TrayIconKeeper::RetryDue() {
  if (RetryPending()) tryAdd();
}

void TrayIconKeeper::Changed() {
  if (added_ && !stopped_) modify_();
}

bool TrayIconKeeper::Stop() {
  stopped_ = true;
  const bool wasAdded = added_;
  added_ = false;
  return wasAdded;
}

}  // namespace tvn::windows
