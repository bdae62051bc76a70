// The running count of allowed-IP entries over the peers of one tunnel,
// bounded by the mesh's route limit.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace tvn::windowsbackend {

inline constexpr std::int64_t kMaxRoutes = 8192;

// total + count, or an error when total lies outside 0..8192 or the sum
// would exceed 8192. Callers word the failure themselves.
Result<std::int64_t> accumulateRouteCount(std::int64_t total, std::int64_t count);

}  // namespace tvn::windowsbackend
