// The tunnel backend of one mesh on the machine's own facilities: the
// protected configuration in the WireGuard for Windows store, the tunnel
// service under the Service Control Manager and the WireGuardNT driver.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "platform/windows/config_store.h"
#include "platform/windows/service_manager.h"
#include "platform/windows/wireguard_adapter.h"
#include "platform/windowsbackend/backend.h"
#include "platform/windowsbackend/options.h"

namespace tvn::windowsbackend {

// How often a restart looks at the tunnel service's state.
inline constexpr std::chrono::nanoseconds kNativePollInterval = std::chrono::milliseconds(200);

// The composition root chooses the facilities (win32 or sim); they must
// outlive the backend.
Result<std::unique_ptr<Backend>> NewNative(Options options, windows::ConfigStore& configs,
                                           windows::ServiceManagerConnector& scm,
                                           windows::WireGuardDriver& driver);

}  // namespace tvn::windowsbackend
