// The file system as the stores and the lifecycle use it: Windows paths (see
// path.h), Windows error codes, and the security operations that protect the
// state. Implemented by win32/ (the real API) and sim/ (real files under a
// host directory that stands for the machine's drives).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tvn::windows {

enum class KnownFolder { kProgramData, kProgramFiles };

// GetFileAttributes bits the callers test.
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;

enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

// What Lstat reports: the entry itself, never what a link points at.
struct FileInfo {
  FileKind kind = FileKind::kOther;
  std::uint64_t size = 0;
  std::uint32_t attributes = 0;
};

// A file open for writing. Dropping it without Close closes it quietly.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` or fails.
  virtual Result<void> Write(std::span<const std::uint8_t> data) = 0;
  // Flushes written data to the disk (FlushFileBuffers).
  virtual Result<void> Flush() = 0;
  virtual Result<void> Close() = 0;
};

// A file open for reading. Dropping it closes it.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads at most `buffer.size()` bytes into the buffer and returns how many
  // it read; 0 at the end of the file.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
};

class Files {
 public:
  virtual ~Files() = default;

  virtual Result<std::string> KnownFolderPath(KnownFolder folder) = 0;
  // The running executable's full path.
  virtual Result<std::string> ExecutablePath() = 0;

  // Creates the directory and every missing parent; an existing directory is
  // fine.
  virtual Result<void> CreateDirectories(std::string_view path) = 0;
  // Metadata of the entry itself, without following a link; a missing entry
  // fails with code 2 (or 3 when a parent is missing).
  virtual Result<FileInfo> Lstat(std::string_view path) = 0;
  // GetFileAttributes.
  virtual Result<std::uint32_t> Attributes(std::string_view path) = 0;

  // Creates a new file that must not exist (CREATE_NEW): code 80 if it does.
  virtual Result<std::unique_ptr<WritableFile>> CreateExclusive(std::string_view path) = 0;
  virtual Result<std::vector<std::uint8_t>> ReadFile(std::string_view path) = 0;
  // Opens an existing file for reading, so that a caller reads only as much
  // of it as it wants.
  virtual Result<std::unique_ptr<ReadableFile>> OpenForReading(std::string_view path) = 0;
  // Moves `from` over `to`, replacing it, and returns only once the move is
  // on the disk (MoveFileEx with replace-existing and write-through).
  virtual Result<void> ReplaceFile(std::string_view from, std::string_view to) = 0;
  virtual Result<void> DeleteFile(std::string_view path) = 0;
  // Schedules the file for deletion when Windows next starts (MoveFileEx
  // with delay-until-reboot and no target), for a file that is in use now.
  virtual Result<void> DeleteAtReboot(std::string_view path) = 0;
  // Removes an empty directory (RemoveDirectory): code 145 when it is not
  // empty, 2 or 3 when it is missing.
  virtual Result<void> RemoveEmptyDirectory(std::string_view path) = 0;
  // Removes the entry and, for a directory, everything beneath it; links are
  // removed, never followed. A missing entry is success. The first failure
  // ends the removal with that failure's code.
  virtual Result<void> RemoveTree(std::string_view path) = 0;
  // The names of the entries of a directory, "." and ".." left out, in no
  // particular order.
  virtual Result<std::vector<std::string>> ListDirectory(std::string_view path) = 0;

  // Applies the owner, the primary group and the DACL of the SDDL text to
  // the path, the DACL protected from inheritance (SetNamedSecurityInfo).
  virtual Result<void> ApplySecurity(std::string_view path, std::string_view sddl) = 0;
  // The owner, group and DACL of the path as SDDL text.
  virtual Result<std::string> ReadSecurity(std::string_view path) = 0;
};

}  // namespace tvn::windows
