// The file system of a simulated Windows machine, kept in real files under a
// host directory (the machine root): "C:\ProgramData\x" is
// <root>/C/ProgramData/x. Only drive-letter absolute paths exist on it; every
// drive letter is present (its directory is made on demand). Names keep the
// case they are given in and are looked up with the host's rule: on a Linux
// host, unlike Windows, the simulated machine tells "Data" from "data".
//
// Security descriptors are recorded, not enforced: ApplySecurity keeps the
// SDDL text for the path, ReadSecurity returns it, and a move carries it to
// the target as a Windows move does. A path that was never given one reads as
// kSimInheritedSecurity.
//
// Owners are modelled as Windows sets them: an entry this file system
// creates is owned by the caller's default owner (see SimCaller), one given
// security by the SDDL's owner, one made on the host side by the
// Administrators. ApplySecurity refuses an owner other than the caller's own
// user (or the Administrators, for an elevated administrator) with 1307 unless
// the caller has enabled the restore privilege, as Windows does.
//
// A file can be marked in use, as a running program's file is: deleting it
// fails with 32 (a sharing violation) and replacing it with 5, while renaming
// it succeeds and the mark goes with it (a running image may be renamed).
// Deletions scheduled for the next reboot are recorded in order, as the
// PendingFileRenameOperations value lists them, not carried out; a
// cancellation takes every entry of the path (in any letter case) off.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/files.h"

namespace tvn::windows {

// The security a simulated entry reads as until some is applied: owned by
// the Administrators, full control to SYSTEM and the Administrators, both
// inherited.
inline constexpr std::string_view kSimInheritedSecurity =
    "O:BAG:SYD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)";

inline constexpr std::string_view kSimDefaultExecutablePath =
    R"(C:\Program Files\Quenlor\Talvane\talvane.exe)";

// The token of the process that uses the simulated file system.
struct SimCaller {
  std::string userSid = std::string(kSidLocalSystem);
  // A member of the Administrators that may own with them (an elevated
  // administrator, and SYSTEM): they own what it creates and may be made the
  // owner of anything.
  bool administrator = true;
  // Whether the token holds the restore privilege (disabled until enabled).
  bool holdsRestorePrivilege = true;
};

// A standard user's token and an elevated administrator's (who holds the
// restore privilege, disabled, as Windows gives it).
inline constexpr std::string_view kSimUserSid = "S-1-5-21-1004336348-1177238915-682003330-1001";
inline constexpr std::string_view kSimAdministratorSid =
    "S-1-5-21-1004336348-1177238915-682003330-500";

class SimFiles : public Files {
 public:
  // `machineRoot` is an existing host directory; the executable path is the
  // Windows path ExecutablePath reports.
  explicit SimFiles(std::filesystem::path machineRoot,
                    std::string executablePath = std::string(kSimDefaultExecutablePath));

  // The host path of a drive-absolute Windows path (for tests that inspect
  // or prepare the host side); fails as the operations do for other paths.
  Result<std::filesystem::path> HostPath(std::string_view windowsPath) const;

  // --- What tests change and read.
  // Marks the file (or unmarks it) as held open by a running process.
  void SetInUse(std::string_view windowsPath, bool inUse);
  // The cleaned paths scheduled for deletion at the next reboot, in order.
  std::vector<std::string> RebootDeletions() const;
  // Who the calls come from from now on (SYSTEM until set).
  void SetCaller(SimCaller caller);
  // Whether the restore privilege is enabled now.
  bool RestorePrivilegeEnabled() const;
  // Makes `link` a junction (a directory link with the mount-point tag) to
  // the host directory `target`; fails as the host does.
  Result<void> MakeJunction(std::string_view link, const std::filesystem::path& target);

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

 private:
  friend class SimPrivilegeScope;
  // The owner an entry made now gets; mu_ held.
  std::string defaultOwnerLocked() const;
  // Forgets what is recorded for the cleaned path; mu_ held.
  void forgetLocked(const std::string& windows);

  const std::filesystem::path root_;
  const std::string executablePath_;

  // Removes one entry and what it holds; mu_ held.
  Result<void> removeTreeLocked(const std::string& windows, const std::filesystem::path& host);
  // Whether the cleaned path is in use; mu_ held.
  bool inUseLocked(const std::string& windows) const;

  mutable std::mutex mu_;
  // Applied SDDL by the cleaned Windows path (drive letter in upper case).
  std::map<std::string, std::string, std::less<>> security_;
  // Cleaned paths in use, compared without letter case.
  std::set<std::string, std::less<>> inUse_;
  std::vector<std::string> rebootDeletions_;
  // Owners of the entries made here (SID text) by cleaned path.
  std::map<std::string, std::string, std::less<>> owners_;
  // Cleaned paths that are junctions rather than symbolic links.
  std::set<std::string, std::less<>> junctions_;
  SimCaller caller_;
  bool restoreEnabled_ = false;
};

}  // namespace tvn::windows
