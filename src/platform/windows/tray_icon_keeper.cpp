#include "platform/windows/tray_icon_keeper.h"

namespace tvn::windows {

void TrayIconKeeper::tryAdd() {
  if (stopped_) return;
  added_ = add_() || modify_();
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
  // A notification area that no longer holds the icon (Explorer ended and
  // has not announced a new taskbar yet) gets it again once it is back.
  if (added_ && !stopped_) added_ = modify_();
}

bool TrayIconKeeper::Stop() {
  stopped_ = true;
  const bool wasAdded = added_;
  added_ = false;
  return wasAdded;
}

}  // namespace tvn::windows
