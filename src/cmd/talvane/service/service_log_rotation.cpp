/*
 * Keeps a log file within a size limit. rotatingLogOutput counts the bytes it writes and, before a
 * line that would pass the limit, closes the file, moves it to the previous path and opens a new
 * one. openWindowsLogFile puts a UTC logger over that output.
 */
#include "cmd/talvane/service/service_log_rotation.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log_system.h"
#include "cmd/talvane/service/service_log_file.h"

namespace tvn::program {
namespace {

// The path as the file system takes it: the text is UTF-8 on every system.
std::filesystem::path fsPath(std::string_view path) {
  // Building the path from a u8string makes its bytes read as UTF-8 rather than in the system's
  // narrow encoding.
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

Result<std::unique_ptr<Output>> openFile(const std::string& path) {
  // The file is created with its private mode before OpenAppendOutput opens it.
  if (Result<void> created = createPrivateLogFile(path); !created) return created.error();
  return OpenAppendOutput(path);
}

}  // namespace

std::string windowsPreviousLogPath(std::string_view path) {
  return std::string(path) + ".1";
}

rotatingLogOutput::rotatingLogOutput(std::string path, std::uint64_t limit, std::uint64_t size,
                                     std::unique_ptr<Output> file)
    : path_(std::move(path)), limit_(limit), size_(size), file_(std::move(file)) {}

Result<std::unique_ptr<rotatingLogOutput>> rotatingLogOutput::Open(std::string path,
                                                                   std::uint64_t limit) {
  Result<std::unique_ptr<Output>> file = openFile(path);
  if (!file) return file.error();
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(fsPath(path), error);
  return std::unique_ptr<rotatingLogOutput>(
      new rotatingLogOutput(std::move(path), limit, error ? 0 : size, std::move(*file)));
}

void rotatingLogOutput::rotate() {
  // Closed first: Windows renames no file that is open without delete
  // sharing.
  file_.reset();
  std::error_code ignored;
  // Failures are ignored so that a write never fails; removing first leaves the rename no existing
  // target.
  std::filesystem::remove(fsPath(windowsPreviousLogPath(path_)), ignored);
  std::filesystem::rename(fsPath(path_), fsPath(windowsPreviousLogPath(path_)), ignored);
  std::error_code error;
  // After a successful rename the path no longer exists, so file_size fails and the count restarts
  // at 0.
  const std::uintmax_t size = std::filesystem::file_size(fsPath(path_), error);
  // When the rename failed, the file goes on growing until the next line
  // tries again.
  size_ = error ? 0 : size;
  if (Result<std::unique_ptr<Output>> file = openFile(path_)) file_ = std::move(*file);
}

void rotatingLogOutput::Write(std::string_view text) {
  const std::lock_guard lock(mu_);
  // size_ > 0 keeps an empty file from rotating, so an over-long line lands whole. With a limit of
  // 25, 20 bytes held and a 10-byte line, 30 > 25 rotates.
  if (file_ == nullptr || (size_ > 0 && size_ + text.size() > limit_)) rotate();
  if (file_ == nullptr) return;
  file_->Write(text);
  size_ += text.size();
}

Result<windowsLogFile> openWindowsLogFile(const std::string& path, std::uint64_t limit) {
  Result<std::unique_ptr<rotatingLogOutput>> output = rotatingLogOutput::Open(path, limit);
  if (!output) return output.error();
  Logger logger(**output, LogTime::kUtc);
  return windowsLogFile{.output = std::move(*output), .logger = std::move(logger)};
}

}  // namespace tvn::program
