#include "cmd/talvane/service/service_log.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "cmd/talvane/service/service_log_file.h"

namespace tvn::program {

std::string windowsServiceLogPath(std::string_view root) {
  std::string path(root);
  if (!path.empty() && path.back() != kLogPathSeparator) path += kLogPathSeparator;
  path += kWindowsServiceLogName;
  return path;
}

Result<void> configureWindowsServiceLog(std::string_view root) {
  const std::string path = windowsServiceLogPath(root);
  if (Result<void> created = createPrivateLogFile(path); !created)
    return Errorf("opening Windows controller log: %w", created.error());
  Result<Logger> logger = Logger::OpenFile(path, LogTime::kUtc);
  if (!logger) return Errorf("opening Windows controller log: %w", logger.error());
  SetProcessLogger(std::move(*logger));
  return {};
}

}  // namespace tvn::program
