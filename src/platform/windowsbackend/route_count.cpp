/*
 * Adds one peer's allowed-IP count to a running total, refusing totals outside 0..kMaxRoutes and
 * sums beyond it.
 */
#include "platform/windowsbackend/route_count.h"

#include "base/format.h"

namespace tvn::windowsbackend {

Result<std::int64_t> accumulateRouteCount(std::int64_t total, std::int64_t count) {
  if (total < 0 || total > kMaxRoutes || count > kMaxRoutes - total)
    return Errorf("allowed IPs exceed %d entries", kMaxRoutes);
  return total + count;
}

}  // namespace tvn::windowsbackend
