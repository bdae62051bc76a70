// The Service Control Manager of this machine, through advapi32.
#pragma once

#include "platform/windows/service_manager.h"

namespace tvn::windows {

class Win32ServiceManagerConnector : public ServiceManagerConnector {
 public:
  // OpenSCManagerW with SC_MANAGER_ALL_ACCESS.
  Result<std::unique_ptr<ServiceManager>> Connect() override;
};

}  // namespace tvn::windows
