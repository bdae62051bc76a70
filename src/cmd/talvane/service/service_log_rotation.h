// Log files that stay bounded: when a line would take a file past its limit,
// the file becomes the previous one ("<name>.1", replacing the one before)
// and a new file is begun. A log therefore never takes much more than twice
// its limit, and the latest lines are always in "<name>".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/output.h"

namespace tvn::program {

// 1 MiB: some ten thousand lines, days of a busy controller.
inline constexpr std::uint64_t kWindowsLogRotateBytes = 1048576;

// Where the previous file of the log at `path` is kept.
std::string windowsPreviousLogPath(std::string_view path);

class rotatingLogOutput final : public Output {
 public:
  // Opens the log at `path` for appending (created when missing, private to
  // its owner), counting what it already holds against `limit`.
  static Result<std::unique_ptr<rotatingLogOutput>> Open(std::string path, std::uint64_t limit);

  // Writes `text` whole into one file. When it cannot be begun after a
  // rotation, the text is lost and the next write tries again: a log must
  // never stop what it records.
  void Write(std::string_view text) override;

 private:
  rotatingLogOutput(std::string path, std::uint64_t limit, std::uint64_t size,
                    std::unique_ptr<Output> file);
  void rotate();

  std::mutex mu_;
  const std::string path_;
  const std::uint64_t limit_;
  std::uint64_t size_;
  std::unique_ptr<Output> file_;  // null after a failed rotation
};

// A logger of UTC lines over a rotating file it owns.
struct windowsLogFile {
  std::unique_ptr<rotatingLogOutput> output;
  Logger logger;
};
Result<windowsLogFile> openWindowsLogFile(const std::string& path,
                                          std::uint64_t limit = kWindowsLogRotateBytes);

}  // namespace tvn::program
