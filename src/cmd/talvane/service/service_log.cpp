#include "cmd/talvane/service/service_log.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "cmd/talvane/service/service_log_file.h"
#include "cmd/talvane/service/service_log_rotation.h"

namespace tvn::program {

namespace {

std::string pathUnder(std::string_view root, std::string_view name) {
  std::string path(root);
  if (!path.empty() && path.back() != kLogPathSeparator) path += kLogPathSeparator;
  path += name;
  return path;
}

// The files the process logger has written through, kept until the process
// ends: a line being written as the logger moves to another file may still
// be on its way through the previous one. Reachable, never freed.
void keepForProcess(std::unique_ptr<rotatingLogOutput> output) {
  static std::mutex* const mu = new std::mutex;
  static auto* const kept = new std::vector<std::unique_ptr<rotatingLogOutput>>;
  const std::lock_guard lock(*mu);
  kept->push_back(std::move(output));
}

}  // namespace

std::string windowsServiceLogPath(std::string_view root) {
  return pathUnder(root, kWindowsServiceLogName);
}

std::string windowsTunnelLogPath(std::string_view root, std::string_view tunnel) {
  return pathUnder(root, Format("%s.log", tunnel));
}

Result<void> configureWindowsServiceLog(std::string_view root) {
  Result<windowsLogFile> log = openWindowsLogFile(windowsServiceLogPath(root));
  if (!log) return Errorf("opening Windows controller log: %w", log.error());
  keepForProcess(std::move(log->output));
  SetProcessLogger(std::move(log->logger));
  return {};
}

}  // namespace tvn::program
