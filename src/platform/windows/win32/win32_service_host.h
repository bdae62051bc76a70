// Runs one service in this process through the real dispatcher.
#pragma once

#include "platform/windows/service_manager.h"

namespace tvn::windows {

// StartServiceCtrlDispatcherW with one entry. The dispatcher's service main
// takes no context, so one Run at a time per process (a second concurrent Run
// fails with 1056, as the dispatcher itself refuses a second connection).
class Win32ServiceHost : public ServiceHost {
 public:
  Result<void> Run(std::string_view serviceName, std::function<ServiceMain()> makeMain) override;
};

}  // namespace tvn::windows
