/*
 * Maps drive-absolute Windows paths onto directories under a host root and carries out each Files
 * operation through sim_host calls, reporting host errors as FileError or RenameError against the
 * cleaned Windows path. Beside the host entries, one mutex guards tables keyed by cleaned path:
 * the applied SDDL, owners and junction marks, plus in-use marks compared in lower case, the
 * reboot deletions, the caller's token and the restore privilege state. Calls that create an entry
 * forget older records for that path before recording the default owner, removals forget the
 * records, and a replace moves them to the target. EnableRestorePrivilege hands back a scope whose
 * destructor puts the earlier privilege state back under the same mutex.
 */
#include "platform/windows/sim/sim_files.h"

#include <algorithm>
#include <utility>

#include "platform/windows/file_error.h"
#include "platform/windows/path.h"
#include "platform/windows/sim/sim_host.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kErrorInvalidName = 123;
constexpr std::uint32_t kErrorNotAllAssigned = 1300;
constexpr std::uint32_t kErrorInvalidOwner = 1307;
constexpr std::uint32_t kFileAttributeArchive = 0x20;

// A Windows path on the simulated machine: its cleaned text (drive letter in
// upper case) and the host path that holds it.
struct MappedPath {
  // The cleaned text is the key of every side table, so two spellings that clean to the same text
  // share their records.
  std::string windows;
  fs::path host;
};

bool IsDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Characters Windows refuses in a file name.
bool IsValidName(std::string_view name) {
  for (const char c : name) {
    // Control characters below 0x20 are refused too; backslashes never reach here because Map
    // splits on them.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

fs::path HostElement(std::string_view utf8) {
  // Building from a u8string makes the host path read the bytes as UTF-8 whatever the host's
  // locale is.
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// A plain file reads as archive (0x20) and a directory as directory; a link reads as reparse point
// together with directory or archive, depending on what it points to.
std::uint32_t AttributesOf(const sim_host::HostEntry& entry) {
  switch (entry.kind) {
    case FileKind::kDirectory:
      return kFileAttributeDirectory;
    case FileKind::kSymlink:
      return kFileAttributeReparsePoint |
             (entry.linksToDirectory ? kFileAttributeDirectory : kFileAttributeArchive);
    default:
      return kFileAttributeArchive;
  }
}

// The minimal shape of the SDDL text the callers apply: an owner, then a
// primary group, then a DACL.
bool IsWellFormedSddl(std::string_view sddl) {
  // Only the order is checked, for example "O:BAG:SYD:AI(...)": "O:" at the start, "G:" after it,
  // and "D:" after the group. The ACE syntax is never parsed.
  if (!sddl.starts_with("O:")) return false;
  const std::size_t group = sddl.find("G:", 2);
  if (group == std::string_view::npos) return false;
  return sddl.find("D:", group + 2) != std::string_view::npos;
}

// The SID text of an SDDL owner: an alias the callers use, or a SID as is;
// empty when it is neither.
std::string OwnerSid(std::string_view sddl) {
  // Must follow IsWellFormedSddl, which guarantees a "G:". The owner is the text between "O:" and
  // "G:", for example "BA" in kSimInheritedSecurity, which becomes kSidAdministrators.
  const std::size_t group = sddl.find("G:", 2);
  const std::string_view owner = sddl.substr(2, group - 2);
  if (owner == "SY") return std::string(kSidLocalSystem);
  if (owner == "BA") return std::string(kSidAdministrators);
  if (owner == "BU") return "S-1-5-32-545";
  if (owner.starts_with("S-1-")) return std::string(owner);
  // An unknown alias such as "CO" gives empty text, which ApplySecurity refuses as an invalid
  // parameter.
  return "";
}

// Only A to Z are folded, and bytes of non-ASCII UTF-8 text pass through unchanged, so in-use
// marks ignore case only for ASCII letters.
std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

class SimReadableFile : public ReadableFile {
 public:
  // The cleaned Windows path is kept only to name the file in read errors.
  SimReadableFile(sim_host::HostFile file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    auto got = file_.Read(buffer);
    if (!got) return FileError("read", path_, got.error());
    return *got;
  }

 private:
  sim_host::HostFile file_;
  const std::string path_;
};

class SimWritableFile : public WritableFile {
 public:
  SimWritableFile(sim_host::HostFile file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}

  Result<void> Write(std::span<const std::uint8_t> data) override {
    if (auto wrote = file_.Write(data); !wrote) return FileError("write", path_, wrote.error());
    return {};
  }
  // A flush is a sync of the host file to its storage.
  Result<void> Flush() override {
    if (auto synced = file_.Sync(); !synced) return FileError("flush", path_, synced.error());
    return {};
  }
  Result<void> Close() override {
    if (auto closed = file_.Close(); !closed) return FileError("close", path_, closed.error());
    return {};
  }

 private:
  sim_host::HostFile file_;
  const std::string path_;
};

}  // namespace

// Drive directories are not made here; CreateDirectories makes each one on first use.
SimFiles::SimFiles(fs::path machineRoot, std::string executablePath)
    : root_(std::move(machineRoot)), executablePath_(std::move(executablePath)) {}

namespace {

// For example "c:\ProgramData\x" gives the text "C:\ProgramData\x" and the host path
// <root>/C/ProgramData/x. A name element holding a character Windows refuses fails with 123.
Result<MappedPath> Map(const fs::path& root, std::string_view windowsPath,
                       std::string_view operation) {
  std::string cleaned = path::Clean(windowsPath);
  if (cleaned.size() < 3 || !IsDriveLetter(cleaned[0]) || cleaned[1] != ':' || cleaned[2] != '\\') {
    // The simulated machine has no network shares, devices or current
    // directory.
    const bool unc = windowsPath.size() >= 2 && (windowsPath[0] == '\\' || windowsPath[0] == '/') &&
                     (windowsPath[1] == '\\' || windowsPath[1] == '/');
    return FileError(operation, windowsPath, unc ? kErrorPathNotFound : kErrorInvalidParameter);
  }
  // Only lower-case letters are at or above 'a' once IsDriveLetter has passed, so this upper-cases
  // the drive.
  if (cleaned[0] >= 'a') cleaned[0] = static_cast<char>(cleaned[0] - 'a' + 'A');
  MappedPath mapped{cleaned, root / std::string(1, cleaned[0])};
  std::string_view rest = std::string_view(cleaned).substr(3);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\\');
    const std::string_view element = rest.substr(0, end);
    if (!IsValidName(element)) return FileError(operation, windowsPath, kErrorInvalidName);
    mapped.host /= HostElement(element);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return mapped;
}

}  // namespace

Result<fs::path> SimFiles::HostPath(std::string_view windowsPath) const {
  auto mapped = Map(root_, windowsPath, "map");
  if (!mapped) return mapped.error();
  return std::move(mapped->host);
}

// The folders are fixed on drive C whatever the machine root is. The final return only handles
// values outside the enum.
Result<std::string> SimFiles::KnownFolderPath(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kProgramData:
      return std::string(R"(C:\ProgramData)");
    case KnownFolder::kProgramFiles:
      return std::string(R"(C:\Program Files)");
  }
  return FileError("known folder", "", kErrorInvalidParameter);
}

Result<std::string> SimFiles::ExecutablePath() {
  return executablePath_;
}

// Walks from the drive directory down, one element at a time. Elements that already exist as
// directories are passed over and keep their records; only newly made directories get an owner.
// For "C:\a\b" with only C present, "C:\a" and then "C:\a\b" are made and owned.
Result<void> SimFiles::CreateDirectories(std::string_view path) {
  auto mapped = Map(root_, path, "mkdir");
  if (!mapped) return mapped.error();
  // From the drive down, each missing element in turn.
  fs::path host = root_ / std::string(1, mapped->windows[0]);
  std::string windows = mapped->windows.substr(0, 3);
  std::string_view rest = std::string_view(mapped->windows).substr(3);
  for (;;) {
    if (auto made = sim_host::MakeDirectory(host); !made) {
      // Errors name the prefix reached so far, not the whole requested path.
      if (made.error() != kErrorAlreadyExists) return FileError("mkdir", windows, made.error());
      if (!sim_host::IsDirectory(host)) {
        // A file in the way: the last element "already exists", an earlier
        // one leaves no path to the rest.
        return FileError("mkdir", windows, rest.empty() ? kErrorAlreadyExists : kErrorPathNotFound);
      }
    } else {
      const std::lock_guard lock(mu_);
      // Stale records left at this path by an earlier entry, for example one removed on the host
      // side, must not carry over to the new directory.
      forgetLocked(windows);
      owners_.insert_or_assign(windows, defaultOwnerLocked());
    }
    if (rest.empty()) return {};
    const std::size_t end = rest.find('\\');
    const std::string_view element = rest.substr(0, end);
    host /= HostElement(element);
    windows = path::Join(windows, element);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
}

Result<FileInfo> SimFiles::Lstat(std::string_view path) {
  auto mapped = Map(root_, path, "lstat");
  if (!mapped) return mapped.error();
  // The host tells only links from directories; the junctions_ table is what turns a link into a
  // junction.
  auto entry = sim_host::Lstat(mapped->host);
  if (!entry) return FileError("lstat", mapped->windows, entry.error());
  FileInfo info{.kind = entry->kind, .size = entry->size, .attributes = AttributesOf(*entry)};
  const std::lock_guard lock(mu_);
  if (entry->kind == FileKind::kSymlink && junctions_.contains(mapped->windows)) {
    info.kind = FileKind::kJunction;
  }
  return info;
}

Result<std::uint32_t> SimFiles::Attributes(std::string_view path) {
  auto mapped = Map(root_, path, "attributes");
  if (!mapped) return mapped.error();
  auto entry = sim_host::Lstat(mapped->host);
  if (!entry) return FileError("attributes", mapped->windows, entry.error());
  return AttributesOf(*entry);
}

Result<std::unique_ptr<WritableFile>> SimFiles::CreateExclusive(std::string_view path) {
  auto mapped = Map(root_, path, "create");
  if (!mapped) return mapped.error();
  // The owner is recorded only once the host has made the file, so a failed create leaves the
  // records of an existing entry alone.
  auto file = sim_host::CreateNew(mapped->host);
  if (!file) return FileError("create", mapped->windows, file.error());
  {
    const std::lock_guard lock(mu_);
    forgetLocked(mapped->windows);
    owners_.insert_or_assign(mapped->windows, defaultOwnerLocked());
  }
  return std::make_unique<SimWritableFile>(std::move(*file), std::move(mapped->windows));
}

// No in-use check is made: a running program's file may still be read.
Result<std::vector<std::uint8_t>> SimFiles::ReadFile(std::string_view path) {
  auto mapped = Map(root_, path, "read");
  if (!mapped) return mapped.error();
  auto data = sim_host::ReadAll(mapped->host);
  if (!data) return FileError("read", mapped->windows, data.error());
  return std::move(*data);
}

// Both paths are mapped before the lock is taken, so a malformed path fails without touching any
// state.
Result<void> SimFiles::ReplaceFile(std::string_view from, std::string_view to) {
  auto source = Map(root_, from, "rename");
  if (!source) return source.error();
  auto target = Map(root_, to, "rename");
  if (!target) return target.error();
  // The lock covers the move, so that the security moves along with it.
  const std::lock_guard lock(mu_);
  // Windows refuses to replace a file that a running program holds.
  if (inUseLocked(target->windows)) {
    // Only the target is checked; a source that is in use may still be moved.
    return RenameError(source->windows, target->windows, kErrorAccessDenied);
  }
  if (auto moved = sim_host::RenameReplacing(source->host, target->host); !moved) {
    return RenameError(source->windows, target->windows, moved.error());
  }
  // With both paths the same, every record already sits under the right key.
  if (source->windows == target->windows) return {};
  // A running image that was renamed is still running, under its new name.
  if (inUse_.erase(LowerAscii(source->windows)) != 0) inUse_.insert(LowerAscii(target->windows));
  // The source's record replaces the target's in both tables. When the source has none, the
  // target's old record is dropped anyway, so the target reads as inherited security and an
  // Administrators owner. Moving the map node keeps the record without copying it.
  for (auto* recorded : {&security_, &owners_}) {
    auto node = recorded->extract(source->windows);
    recorded->erase(target->windows);
    if (!node.empty()) {
      node.key() = target->windows;
      recorded->insert(std::move(node));
    }
  }
  return {};
}

Result<void> SimFiles::DeleteFile(std::string_view path) {
  auto mapped = Map(root_, path, "delete");
  if (!mapped) return mapped.error();
  const std::lock_guard lock(mu_);
  // An in-use file fails with sharing violation 32 before the host file is touched.
  if (inUseLocked(mapped->windows)) {
    return FileError("delete", mapped->windows, kErrorSharingViolation);
  }
  if (auto removed = sim_host::RemoveFile(mapped->host); !removed) {
    return FileError("delete", mapped->windows, removed.error());
  }
  forgetLocked(mapped->windows);
  return {};
}

void SimFiles::SetInUse(std::string_view windowsPath, bool inUse) {
  auto mapped = Map(root_, windowsPath, "in use");
  // A path that does not map is still marked, under its cleaned lower-case text, so a test can
  // mark any text. For example "c:\X\app.exe" is stored as "c:\x\app.exe".
  const std::string key = LowerAscii(mapped ? mapped->windows : path::Clean(windowsPath));
  const std::lock_guard lock(mu_);
  if (inUse) {
    inUse_.insert(key);
  } else {
    inUse_.erase(key);
  }
}

std::vector<std::string> SimFiles::RebootDeletions() const {
  const std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so later scheduling does not change it.
  return rebootDeletions_;
}

// The caller must hold mu_; the key is folded to lower case as SetInUse stores it.
bool SimFiles::inUseLocked(const std::string& windows) const {
  return inUse_.contains(LowerAscii(windows));
}

Result<std::unique_ptr<ReadableFile>> SimFiles::OpenForReading(std::string_view path) {
  auto mapped = Map(root_, path, "open");
  if (!mapped) return mapped.error();
  auto file = sim_host::OpenExisting(mapped->host);
  if (!file) return FileError("open", mapped->windows, file.error());
  return std::make_unique<SimReadableFile>(std::move(*file), std::move(mapped->windows));
}

Result<void> SimFiles::DeleteAtReboot(std::string_view path) {
  auto mapped = Map(root_, path, "schedule delete");
  if (!mapped) return mapped.error();
  const std::lock_guard lock(mu_);
  // Duplicates are kept and the path need not exist, so a list can hold the same path twice in
  // order.
  rebootDeletions_.push_back(std::move(mapped->windows));
  return {};
}

Result<void> SimFiles::CancelAtReboot(std::string_view path) {
  auto mapped = Map(root_, path, "cancel scheduled delete");
  if (!mapped) return mapped.error();
  const std::string key = LowerAscii(mapped->windows);
  const std::lock_guard lock(mu_);
  // Every entry equal to the path ignoring ASCII case is removed; finding none is not an error.
  std::erase_if(rebootDeletions_,
                [&key](const std::string& scheduled) { return LowerAscii(scheduled) == key; });
  return {};
}

Result<void> SimFiles::RemoveEmptyDirectory(std::string_view path) {
  auto mapped = Map(root_, path, "rmdir");
  if (!mapped) return mapped.error();
  const std::lock_guard lock(mu_);
  // The host call refuses a directory that still holds entries, and the records are kept.
  if (auto removed = sim_host::RemoveEmptyDirectory(mapped->host); !removed) {
    return FileError("rmdir", mapped->windows, removed.error());
  }
  forgetLocked(mapped->windows);
  return {};
}

Result<void> SimFiles::RemoveTree(std::string_view path) {
  auto mapped = Map(root_, path, "remove");
  if (!mapped) return mapped.error();
  const std::lock_guard lock(mu_);
  return removeTreeLocked(mapped->windows, mapped->host);
}

// A missing entry counts as removed, so removing an absent tree succeeds. Directories are emptied
// depth-first; a link or junction is removed as a file, never followed. The first failure stops
// the walk and leaves what was already removed gone.
Result<void> SimFiles::removeTreeLocked(const std::string& windows, const fs::path& host) {
  auto entry = sim_host::Lstat(host);
  if (!entry) {
    if (entry.error() == kErrorFileNotFound || entry.error() == kErrorPathNotFound) return {};
    return FileError("remove", windows, entry.error());
  }
  if (entry->kind == FileKind::kDirectory) {
    auto names = sim_host::List(host);
    if (!names) return FileError("remove", windows, names.error());
    for (const std::string& name : *names) {
      if (auto removed = removeTreeLocked(path::Join(windows, name), host / HostElement(name));
          !removed) {
        return removed;
      }
    }
    if (auto removed = sim_host::RemoveEmptyDirectory(host); !removed) {
      return FileError("remove", windows, removed.error());
    }
  } else {
    // Only non-directories are checked for the in-use mark, which gives sharing violation 32.
    if (inUseLocked(windows)) return FileError("remove", windows, kErrorSharingViolation);
    if (auto removed = sim_host::RemoveFile(host); !removed) {
      return FileError("remove", windows, removed.error());
    }
  }
  forgetLocked(windows);
  return {};
}

Result<std::vector<std::string>> SimFiles::ListDirectory(std::string_view path) {
  auto mapped = Map(root_, path, "readdir");
  if (!mapped) return mapped.error();
  auto names = sim_host::List(mapped->host);
  if (!names) return FileError("readdir", mapped->windows, names.error());
  return std::move(*names);
}

Result<void> SimFiles::ApplySecurity(std::string_view path, std::string_view sddl) {
  auto mapped = Map(root_, path, "set security");
  if (!mapped) return mapped.error();
  // The SDDL is checked before the lock and before the entry, so bad text fails as invalid
  // parameter even on a missing path.
  if (!IsWellFormedSddl(sddl)) {
    return FileError("set security", mapped->windows, kErrorInvalidParameter);
  }
  const std::string owner = OwnerSid(sddl);
  if (owner.empty()) return FileError("set security", mapped->windows, kErrorInvalidParameter);
  const std::lock_guard lock(mu_);
  if (auto entry = sim_host::Lstat(mapped->host); !entry) {
    return FileError("set security", mapped->windows, entry.error());
  }
  // Windows lets a token make only its own user (or a group it may own
  // with) the owner, unless the restore privilege is enabled.
  const bool mayOwn = owner == caller_.userSid ||
                      (caller_.administrator && owner == kSidAdministrators) || restoreEnabled_;
  if (!mayOwn) return FileError("set security", mapped->windows, kErrorInvalidOwner);
  owners_.insert_or_assign(mapped->windows, owner);
  security_.insert_or_assign(std::move(mapped->windows), std::string(sddl));
  return {};
}

Result<std::string> SimFiles::ReadSecurity(std::string_view path) {
  auto mapped = Map(root_, path, "get security");
  if (!mapped) return mapped.error();
  const std::lock_guard lock(mu_);
  if (auto entry = sim_host::Lstat(mapped->host); !entry) {
    return FileError("get security", mapped->windows, entry.error());
  }
  const auto found = security_.find(mapped->windows);
  // An entry never given security, including one made on the host side, reads as
  // kSimInheritedSecurity.
  if (found == security_.end()) return std::string(kSimInheritedSecurity);
  return found->second;
}

Result<EntryOwner> SimFiles::ReadOwner(std::string_view path) {
  auto mapped = Map(root_, path, "get owner");
  if (!mapped) return mapped.error();
  auto entry = sim_host::Lstat(mapped->host);
  if (!entry) return FileError("get owner", mapped->windows, entry.error());
  // Administrators is the owner of entries made on the host side. ownerIsCaller compares the SID
  // text exactly.
  EntryOwner owner{.ownerSid = std::string(kSidAdministrators), .attributes = AttributesOf(*entry)};
  const std::lock_guard lock(mu_);
  if (const auto found = owners_.find(mapped->windows); found != owners_.end()) {
    owner.ownerSid = found->second;
  }
  owner.ownerIsCaller = owner.ownerSid == caller_.userSid;
  // Only links get a reparse tag: mount point for recorded junctions and symlink otherwise.
  if (entry->kind == FileKind::kSymlink) {
    owner.reparseTag =
        junctions_.contains(mapped->windows) ? kReparseTagMountPoint : kReparseTagSymlink;
  }
  return owner;
}

// Puts the restore privilege back as it was when the scope began.
class SimPrivilegeScope : public PrivilegeScope {
 public:
  SimPrivilegeScope(SimFiles& files, bool previous) : files_(files), previous_(previous) {}
  // Puts back the value captured at enable time, so nested scopes unwind correctly when they are
  // destroyed in reverse order. It locks mu_, so the SimFiles must outlive the scope.
  ~SimPrivilegeScope() override {
    const std::lock_guard lock(files_.mu_);
    files_.restoreEnabled_ = previous_;
  }
  SimPrivilegeScope(const SimPrivilegeScope&) = delete;
  SimPrivilegeScope& operator=(const SimPrivilegeScope&) = delete;

 private:
  SimFiles& files_;
  const bool previous_;
};

Result<std::unique_ptr<PrivilegeScope>> SimFiles::EnableRestorePrivilege() {
  const std::lock_guard lock(mu_);
  // A token without the privilege gets 1300, and the state stays as it was.
  if (!caller_.holdsRestorePrivilege) {
    return FileError("enable restore privilege", "", kErrorNotAllAssigned);
  }
  const bool previous = restoreEnabled_;
  restoreEnabled_ = true;
  return std::unique_ptr<PrivilegeScope>(std::make_unique<SimPrivilegeScope>(*this, previous));
}

void SimFiles::SetCaller(SimCaller caller) {
  const std::lock_guard lock(mu_);
  // Does not touch restoreEnabled_, so an enabled privilege stays enabled for the new caller.
  caller_ = std::move(caller);
}

bool SimFiles::RestorePrivilegeEnabled() const {
  const std::lock_guard lock(mu_);
  return restoreEnabled_;
}

Result<void> SimFiles::MakeJunction(std::string_view link, const std::filesystem::path& target) {
  auto mapped = Map(root_, link, "junction");
  if (!mapped) return mapped.error();
  std::error_code linked;
  // The target is a host path taken as is, not mapped. Any host failure is reported as access
  // denied.
  fs::create_directory_symlink(target, mapped->host, linked);
  if (linked) return FileError("junction", mapped->windows, kErrorAccessDenied);
  const std::lock_guard lock(mu_);
  forgetLocked(mapped->windows);
  junctions_.insert(mapped->windows);
  return {};
}

std::string SimFiles::defaultOwnerLocked() const {
  // An elevated administrator's token names the Administrators as the
  // owner of what it creates.
  return caller_.administrator ? std::string(kSidAdministrators) : caller_.userSid;
}

// In-use marks and reboot deletions are kept, because they belong to the path and not to the
// entry.
void SimFiles::forgetLocked(const std::string& windows) {
  security_.erase(windows);
  owners_.erase(windows);
  junctions_.erase(windows);
}

}  // namespace tvn::windows
