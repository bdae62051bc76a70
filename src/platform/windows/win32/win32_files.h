// The file system through the real Win32 API: known folders from the shell,
// files through handles, security through SDDL and the named-object security
// functions. Paths are cleaned (path.h) before use; every failure keeps the
// call's GetLastError code.
#pragma once

#include "platform/windows/files.h"

namespace tvn::windows {

class Win32Files : public Files {
 public:
  Win32Files() = default;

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
};

}  // namespace tvn::windows
