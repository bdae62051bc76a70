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

// Reparse tags the callers tell apart.
inline constexpr std::uint32_t kReparseTagMountPoint = 0xA0000003;
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;

// A reparse point is a symbolic link, a junction (mount point) or some other
// kind, told apart by its reparse tag.
enum class FileKind { kRegular, kDirectory, kSymlink, kJunction, kReparsePoint, kOther };

// The kind of an entry that carries the reparse-point attribute.
constexpr FileKind ReparseKind(std::uint32_t tag) {
  if (tag == kReparseTagSymlink) return FileKind::kSymlink;
  if (tag == kReparseTagMountPoint) return FileKind::kJunction;
  return FileKind::kReparsePoint;
}

// What Lstat reports: the entry itself, never what a link points at.
struct FileInfo {
  FileKind kind = FileKind::kOther;
  std::uint64_t size = 0;
  std::uint32_t attributes = 0;
};

// Well-known owners, as string SIDs.
inline constexpr std::string_view kSidLocalSystem = "S-1-5-18";
inline constexpr std::string_view kSidAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kSidTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Who owns an entry and whether it is a reparse point, read from the entry
// itself (a link is not followed).
struct EntryOwner {
  std::string ownerSid;  // "S-1-5-18"
  // Whether the owner is the user of this process's token.
  bool ownerIsCaller = false;
  std::uint32_t attributes = 0;
  std::uint32_t reparseTag = 0;  // 0 unless the reparse-point attribute is set
};

// An enabled privilege; dropping it puts the privilege back as it was.
class PrivilegeScope {
 public:
  virtual ~PrivilegeScope() = default;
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
  // Takes the path off what Windows does at its next start (the
  // PendingFileRenameOperations value): a deletion of the path, or a move
  // from or onto it, would otherwise hit whatever file is at the path then.
  // Success when nothing is scheduled for it.
  virtual Result<void> CancelAtReboot(std::string_view path) = 0;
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
  // The owner and reparse attributes of the entry itself, through one open
  // that does not follow a reparse point.
  virtual Result<EntryOwner> ReadOwner(std::string_view path) = 0;
  // Enables the restore privilege of this process's token (needed to make
  // another principal than the caller, such as SYSTEM, the owner of a path)
  // until the scope is dropped; code 1300 when the token does not hold it.
  virtual Result<std::unique_ptr<PrivilegeScope>> EnableRestorePrivilege() = 0;
};

}  // namespace tvn::windows
