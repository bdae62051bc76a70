// A Files wrapper for tests of the components built on it: it passes every
// call to the wrapped file system, except that a chosen operation fails on
// its N-th call with a chosen Windows error code. It also records the files
// it created, so that a test can check that no temporary file was left
// behind after a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/files.h"

namespace tvn::windows {

// The operations that can be made to fail. Write, Flush and Close are those
// of the files CreateExclusive returns, Read that of the files
// OpenForReading returns, each counted over all of them.
enum class FileOperation {
  kKnownFolderPath,
  kExecutablePath,
  kCreateDirectories,
  kLstat,
  kAttributes,
  kCreateExclusive,
  kWrite,
  kFlush,
  kClose,
  kReadFile,
  kReplaceFile,
  kDeleteFile,
  kListDirectory,
  kApplySecurity,
  kReadSecurity,
  kOpenForReading,
  kRead,
  kDeleteAtReboot,
  kCancelAtReboot,
  kRemoveEmptyDirectory,
  kRemoveTree,
  kReadOwner,
  kEnableRestorePrivilege,
};

class FaultyFiles : public Files {
 public:
  // Wraps `inner`, which must outlive this object and the files it returns.
  explicit FaultyFiles(Files& inner);
  // Wraps and owns `inner`.
  explicit FaultyFiles(std::unique_ptr<Files> inner);
  ~FaultyFiles() override;

  // The `nth` call of `operation` from now on (1: the next one) fails with
  // `code` and does nothing else, except that a failing Close still closes
  // the file (as a failed CloseHandle still releases the handle). Each fault
  // fires once; several may wait at the same time.
  void FailOn(FileOperation operation, std::uint32_t code, int nth = 1);
  // Forgets the faults that have not fired yet.
  void ClearFaults();
  // Runs `hook` with the path and the call's number (1: the first) at every
  // OpenForReading, before the file is opened: a test changes a file there
  // as another process could between two reads of it.
  void BeforeOpenForReading(std::function<void(std::string_view path, int call)> hook);

  // How many times `operation` has been called (failed calls included).
  int Calls(FileOperation operation) const;
  // The paths (as given) that CreateExclusive created, in order.
  std::vector<std::string> Created() const;

  Result<std::string> KnownFolderPath(KnownFolder folder) override;
  Result<std::string> ExecutablePath() override;
  Result<void> CreateDirectories(std::string_view path) override;
  Result<FileInfo> Lstat(std::string_view path) override;
  Result<std::uint32_t> Attributes(std::string_view path) override;
  Result<std::unique_ptr<WritableFile>> CreateExclusive(std::string_view path) override;
  Result<std::vector<std::uint8_t>> ReadFile(std::string_view path) override;
  Result<void> ReplaceFile(std::string_view from, std::string_view to) override;
  Result<std::unique_ptr<ReadableFile>> OpenForReading(std::string_view path) override;
  Result<void> DeleteFile(std::string_view path) override;
  Result<void> DeleteAtReboot(std::string_view path) override;
  Result<void> CancelAtReboot(std::string_view path) override;
  Result<void> RemoveEmptyDirectory(std::string_view path) override;
  Result<void> RemoveTree(std::string_view path) override;
  Result<std::vector<std::string>> ListDirectory(std::string_view path) override;
  Result<void> ApplySecurity(std::string_view path, std::string_view sddl) override;
  Result<std::string> ReadSecurity(std::string_view path) override;
  Result<EntryOwner> ReadOwner(std::string_view path) override;
  Result<std::unique_ptr<PrivilegeScope>> EnableRestorePrivilege() override;

  // Shared with the files this object hands out.
  struct State;

 private:
  std::unique_ptr<Files> owned_;
  Files& inner_;
  std::shared_ptr<State> state_;
};

}  // namespace tvn::windows
