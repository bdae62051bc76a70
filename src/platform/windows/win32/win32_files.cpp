// win32_handles.h first: it brings windows.h and takes back the macros that
// would rename Files' operations.
#include "platform/windows/win32/win32_handles.h"
// The API headers after windows.h.
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>
#undef DeleteFile
#undef ReplaceFile

#include <utility>
#include <vector>

#include "base/utf16.h"
#include "platform/windows/file_error.h"
#include "platform/windows/path.h"
#include "platform/windows/win32/win32_files.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// Called right after the failing call, before anything else can overwrite the thread's last error.
std::uint32_t LastError() {
  return static_cast<std::uint32_t>(GetLastError());
}

// The Win32 code inside an HRESULT, or the HRESULT itself when it is not one.
std::uint32_t CodeFromHresult(HRESULT result) {
  // A Win32 failure that the shell wraps in an HRESULT thus reports the same code as a direct
  // Win32 call would, while other facilities keep the whole HRESULT.
  if (HRESULT_FACILITY(result) == FACILITY_WIN32) return HRESULT_CODE(result);
  return static_cast<std::uint32_t>(result);
}

// The reparse tag of the entry itself: FindFirstFile reports the entry, not
// what it points at, and carries the tag of a reparse point in dwReserved0.
DWORD ReparseTagOf(const std::wstring& path) {
  WIN32_FIND_DATAW data{};
  const HANDLE first = FindFirstFileW(path.c_str(), &data);
  // An entry that cannot be found gives 0, the same as an entry that is not a reparse point.
  if (first == INVALID_HANDLE_VALUE) return 0;
  const UniqueFindHandle find(first);
  // dwReserved0 only holds a tag when the reparse attribute is set, so other entries give 0.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return 0;
  return data.dwReserved0;
}

// Whether the SID is the user of this process's token.
bool IsProcessUser(PSID sid) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  const UniqueHandle token(raw);
  DWORD length = 0;
  // The first call only sizes the buffer: it fails and reports the length needed, and a length of
  // 0 means the query itself failed. Every failure gives false, which callers read as not the
  // caller.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &length);
  if (length == 0) return false;
  std::vector<std::uint8_t> buffer(length);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), length, &length)) return false;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  return EqualSid(user->User.Sid, sid) != FALSE;
}

FileKind KindOf(DWORD attributes, const std::wstring& path) {
  // The reparse bit is tested before the directory bit, since a directory link carries both and
  // must be classed by its tag.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ReparseKind(ReparseTagOf(path));
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::kDirectory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileKind::kOther;
  return FileKind::kRegular;
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Writes through a handle it owns. Close releases the handle, after which each operation reports
// kErrorInvalidHandle; path_ only labels errors.
class Win32WritableFile : public WritableFile {
 public:
  Win32WritableFile(UniqueHandle handle, std::string path)
      : handle_(std::move(handle)), path_(std::move(path)) {}

  Result<void> Write(std::span<const std::uint8_t> data) override {
    if (!handle_) return FileError("write", path_, kErrorInvalidHandle);
    while (!data.empty()) {
      // WriteFile takes a DWORD count, so at most 1 GiB goes per call: 3 GiB is sent as three
      // calls. Each pass advances by the count WriteFile reports, so a short write resumes where
      // it stopped.
      const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
      DWORD wrote = 0;
      if (!WriteFile(handle_.get(), data.data(), chunk, &wrote, nullptr)) {
        return FileError("write", path_, LastError());
      }
      data = data.subspan(wrote);
    }
    return {};
  }

  Result<void> Flush() override {
    if (!handle_) return FileError("flush", path_, kErrorInvalidHandle);
    if (!FlushFileBuffers(handle_.get())) return FileError("flush", path_, LastError());
    return {};
  }

  Result<void> Close() override {
    if (!handle_) return FileError("close", path_, kErrorInvalidHandle);
    // The handle is gone whatever CloseHandle reports.
    if (!CloseHandle(handle_.release())) return FileError("close", path_, LastError());
    return {};
  }

 private:
  UniqueHandle handle_;
  const std::string path_;
};

// Reads through a handle it owns; a result of 0 means end of file. One call reads at most 1 GiB,
// and may read less, so callers loop until they have what they need.
class Win32ReadableFile : public ReadableFile {
 public:
  Win32ReadableFile(UniqueHandle handle, std::string path)
      : handle_(std::move(handle)), path_(std::move(path)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    const DWORD chunk = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
    DWORD got = 0;
    if (!::ReadFile(handle_.get(), buffer.data(), chunk, &got, nullptr)) {
      return FileError("read", path_, LastError());
    }
    return static_cast<std::size_t>(got);
  }

 private:
  UniqueHandle handle_;
  const std::string path_;
};

// Removes the entry and everything beneath it. A directory link is removed
// as a directory entry, never entered.
Result<void> RemoveTreeAt(const std::string& path) {
  const std::wstring wide = WideFromUtf8(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const std::uint32_t code = LastError();
    // A path already gone counts as removed, so removing twice, or racing another remover,
    // succeeds.
    if (code == kErrorFileNotFound || code == kErrorPathNotFound) return {};
    return FileError("remove", path, code);
  }
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // A directory link has both bits, so it skips this listing and is removed below with
  // RemoveDirectoryW, leaving its target's contents alone.
  if (directory && !link) {
    WIN32_FIND_DATAW data{};
    const HANDLE first = FindFirstFileW(WideFromUtf8(path::Join(path, "*")).c_str(), &data);
    if (first == INVALID_HANDLE_VALUE) return FileError("remove", path, LastError());
    const UniqueFindHandle find(first);
    // Names are gathered before any child is removed, so the entries are not deleted while
    // FindNextFile walks them.
    std::vector<std::string> names;
    do {
      const std::wstring_view name = data.cFileName;
      if (name != L"." && name != L"..") names.push_back(Utf8FromWide(name));
    } while (FindNextFileW(find.get(), &data));
    // FindNextFile ends with ERROR_NO_MORE_FILES; any other last error means the listing stopped
    // early.
    if (const std::uint32_t code = LastError(); code != ERROR_NO_MORE_FILES) {
      return FileError("remove", path, code);
    }
    // Children go first, as RemoveDirectoryW only takes an empty directory. The first failure
    // stops the walk and leaves the remaining entries in place.
    for (const std::string& name : names) {
      if (Result<void> removed = RemoveTreeAt(path::Join(path, name)); !removed) return removed;
    }
  }
  // Read-only entries are made writable first, as deleting them otherwise
  // fails with access denied.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    // The result is not checked: if clearing fails, the delete below reports the error.
    SetFileAttributesW(wide.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  // directory is true for a directory link too, so a link is removed with RemoveDirectoryW as an
  // entry.
  const BOOL removed = directory ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str());
  if (!removed) {
    const std::uint32_t code = LastError();
    if (code == kErrorFileNotFound || code == kErrorPathNotFound) return {};
    return FileError("remove", path, code);
  }
  return {};
}

// CreateDirectory for `path` after its missing parents. `last` tells the
// path the caller asked for from a parent on the way.
Result<void> MakeDirectories(const std::string& path, bool last) {
  const std::wstring wide = WideFromUtf8(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // An existing directory at any level ends the climb there.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    // A file in the way: the last element "already exists", an earlier one
    // leaves no path to the rest.
    return FileError("mkdir", path, last ? kErrorAlreadyExists : kErrorPathNotFound);
  }
  // Climbs until path::Dir gives the path back unchanged, then makes the missing parents on the
  // way down. For a\b\c with only a present, the climb stops at a, then a\b and a\b\c are created
  // in that order.
  const std::string parent = path::Dir(path);
  if (parent != path) {
    if (auto made = MakeDirectories(parent, false); !made) return made;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    const std::uint32_t code = LastError();
    // Made by someone else in the meantime.
    if (code == kErrorAlreadyExists && IsDirectory(wide)) return {};
    return FileError("mkdir", path, code);
  }
  return {};
}

}  // namespace

Result<std::string> Win32Files::KnownFolderPath(KnownFolder folder) {
  const KNOWNFOLDERID* id = nullptr;
  std::string_view name;
  // name only labels errors. A value outside these cases leaves id null and is refused below.
  switch (folder) {
    case KnownFolder::kProgramData:
      id = &FOLDERID_ProgramData;
      name = "ProgramData";
      break;
    case KnownFolder::kProgramFiles:
      id = &FOLDERID_ProgramFiles;
      name = "ProgramFiles";
      break;
  }
  if (id == nullptr) return FileError("known folder", "", kErrorInvalidParameter);
  PWSTR raw = nullptr;
  const HRESULT result = SHGetKnownFolderPath(*id, KF_FLAG_DEFAULT, nullptr, &raw);
  // Freed even when the call fails, as the shell asks.
  const UniqueCoTaskMem<wchar_t> owned(raw);
  // The shell reports through an HRESULT, which CodeFromHresult turns back into a Win32 code where
  // it can.
  if (FAILED(result)) return FileError("known folder", name, CodeFromHresult(result));
  return Utf8FromWide(owned.get());
}

Result<std::string> Win32Files::ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return FileError("executable path", "", LastError());
    // A full buffer means the path may have been cut short.
    if (length < buffer.size()) {
      buffer.resize(length);
      return Utf8FromWide(buffer);
    }
    // The buffer doubles from MAX_PATH (260, 520, and so on up to 33280) while GetModuleFileNameW
    // fills it. Once a full buffer is 32768 characters or more, the path is reported as too long.
    if (buffer.size() >= 32768) return FileError("executable path", "", kErrorInsufficientBuffer);
    buffer.resize(buffer.size() * 2);
  }
}

Result<void> Win32Files::CreateDirectories(std::string_view path) {
  // last is true only for the path asked for, so only that element reports already-exists when a
  // file is in the way.
  return MakeDirectories(path::Clean(path), true);
}

Result<FileInfo> Win32Files::Lstat(std::string_view path) {
  const std::string cleaned = path::Clean(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  const std::wstring wide = WideFromUtf8(cleaned);
  // GetFileAttributesEx reports a reparse point itself, not its target.
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    return FileError("lstat", cleaned, LastError());
  }
  // KindOf looks a reparse point up again by path to read its tag, a second lookup after this one.
  FileInfo info{.kind = KindOf(data.dwFileAttributes, wide), .attributes = data.dwFileAttributes};
  // Size is set only for regular files, joined from its two 32-bit halves; other kinds keep
  // FileInfo's default.
  if (info.kind == FileKind::kRegular) {
    info.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  }
  return info;
}

Result<std::uint32_t> Win32Files::Attributes(std::string_view path) {
  const std::string cleaned = path::Clean(path);
  const DWORD attributes = GetFileAttributesW(WideFromUtf8(cleaned).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FileError("attributes", cleaned, LastError());
  return static_cast<std::uint32_t>(attributes);
}

Result<std::unique_ptr<WritableFile>> Win32Files::CreateExclusive(std::string_view path) {
  std::string cleaned = path::Clean(path);
  // CREATE_NEW fails if the entry exists, and share mode 0 keeps others from opening it while the
  // handle lives. The handle then passes to the file object, which owns it.
  UniqueHandle handle(CreateFileW(WideFromUtf8(cleaned).c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return FileError("create", cleaned, LastError());
  return std::make_unique<Win32WritableFile>(std::move(handle), std::move(cleaned));
}

Result<std::vector<std::uint8_t>> Win32Files::ReadFile(std::string_view path) {
  const std::string cleaned = path::Clean(path);
  const UniqueHandle handle(CreateFileW(WideFromUtf8(cleaned).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return FileError("read", cleaned, LastError());
  std::vector<std::uint8_t> data;
  LARGE_INTEGER size{};
  // The size only reserves room. Reading goes on until ReadFile returns 0 bytes, so a file that
  // grows or shrinks meanwhile is read as it is at that moment.
  if (GetFileSizeEx(handle.get(), &size) && size.QuadPart > 0) {
    data.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  // Read in 64 KiB chunks, each appended to data.
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                    nullptr)) {
      return FileError("read", cleaned, LastError());
    }
    if (got == 0) break;
    data.insert(data.end(), buffer.begin(), buffer.begin() + got);
  }
  return data;
}

Result<void> Win32Files::ReplaceFile(std::string_view from, std::string_view to) {
  const std::string source = path::Clean(from);
  const std::string target = path::Clean(to);
  // MOVEFILE_REPLACE_EXISTING lets the move overwrite the target, and MOVEFILE_WRITE_THROUGH makes
  // the call return only once the move has been flushed to disk.
  if (!MoveFileExW(WideFromUtf8(source).c_str(), WideFromUtf8(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return RenameError(source, target, LastError());
  }
  return {};
}

Result<void> Win32Files::DeleteFile(std::string_view path) {
  const std::string cleaned = path::Clean(path);
  if (!DeleteFileW(WideFromUtf8(cleaned).c_str())) return FileError("delete", cleaned, LastError());
  return {};
}

Result<std::unique_ptr<ReadableFile>> Win32Files::OpenForReading(std::string_view path) {
  std::string cleaned = path::Clean(path);
  UniqueHandle handle(CreateFileW(WideFromUtf8(cleaned).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return FileError("open", cleaned, LastError());
  return std::make_unique<Win32ReadableFile>(std::move(handle), std::move(cleaned));
}

Result<void> Win32Files::DeleteAtReboot(std::string_view path) {
  const std::string cleaned = path::Clean(path);
  // A null target with MOVEFILE_DELAY_UNTIL_REBOOT records the path for deletion at the next
  // restart; nothing is removed now.
  if (!MoveFileExW(WideFromUtf8(cleaned).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    return FileError("schedule delete", cleaned, LastError());
  }
  return {};
}

Result<void> Win32Files::RemoveEmptyDirectory(std::string_view path) {
  const std::string cleaned = path::Clean(path);
  // Fails on a directory that still has entries; RemoveTree is the call that removes contents too.
  if (!RemoveDirectoryW(WideFromUtf8(cleaned).c_str())) {
    return FileError("rmdir", cleaned, LastError());
  }
  return {};
}

Result<void> Win32Files::RemoveTree(std::string_view path) {
  return RemoveTreeAt(path::Clean(path));
}

Result<std::vector<std::string>> Win32Files::ListDirectory(std::string_view path) {
  const std::string cleaned = path::Clean(path);
  WIN32_FIND_DATAW data{};
  const HANDLE first = FindFirstFileW(WideFromUtf8(path::Join(cleaned, "*")).c_str(), &data);
  if (first == INVALID_HANDLE_VALUE) {
    const std::uint32_t code = LastError();
    // A drive's root has no "." or "..", so an empty one has no entry at all.
    if (code == kErrorFileNotFound) return std::vector<std::string>{};
    return FileError("readdir", cleaned, code);
  }
  const UniqueFindHandle find(first);
  std::vector<std::string> names;
  do {
    const std::wstring_view name = data.cFileName;
    // The dot entries are skipped, so names holds only real children, in the order FindNextFileW
    // gives them.
    if (name == L"." || name == L"..") continue;
    names.push_back(Utf8FromWide(name));
  } while (FindNextFileW(find.get(), &data));
  if (const std::uint32_t code = LastError(); code != ERROR_NO_MORE_FILES) {
    return FileError("readdir", cleaned, code);
  }
  return names;
}

Result<void> Win32Files::ApplySecurity(std::string_view path, std::string_view sddl) {
  const std::string cleaned = path::Clean(path);
  // SetNamedSecurityInfo takes the name through a non-const pointer.
  std::wstring target = WideFromUtf8(cleaned);
  PSECURITY_DESCRIPTOR raw = nullptr;
  // The text is parsed into a descriptor allocated by the system, owned on the next line so it is
  // freed on every path.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(WideFromUtf8(sddl).c_str(),
                                                            SDDL_REVISION_1, &raw, nullptr)) {
    return FileError("set security", cleaned, LastError());
  }
  const UniqueLocal<void> descriptor(raw);

  // owner, group and dacl point into descriptor, so it must outlive the SetNamedSecurityInfoW
  // call.
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE;
  BOOL daclPresent = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor.get(), &owner, &defaulted) ||
      !GetSecurityDescriptorGroup(descriptor.get(), &group, &defaulted) ||
      !GetSecurityDescriptorDacl(descriptor.get(), &daclPresent, &dacl, &defaulted)) {
    return FileError("set security", cleaned, LastError());
  }
  // All three are applied together; a text without one of them is refused
  // rather than leaving that part as it was.
  if (owner == nullptr || group == nullptr || !daclPresent) {
    return FileError("set security", cleaned, kErrorInvalidParameter);
  }
  // PROTECTED_DACL_SECURITY_INFORMATION keeps inherited entries from the parent out, so the entry
  // ends with the DACL of the text.
  const DWORD result =
      SetNamedSecurityInfoW(target.data(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            owner, group, dacl, nullptr);
  if (result != ERROR_SUCCESS) return FileError("set security", cleaned, result);
  return {};
}

Result<std::string> Win32Files::ReadSecurity(std::string_view path) {
  const std::string cleaned = path::Clean(path);
  constexpr SECURITY_INFORMATION kParts =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD result = GetNamedSecurityInfoW(WideFromUtf8(cleaned).c_str(), SE_FILE_OBJECT, kParts,
                                             nullptr, nullptr, nullptr, nullptr, &raw);
  // raw is owned before the result is checked, so it is freed whatever the call returned.
  const UniqueLocal<void> descriptor(raw);
  if (result != ERROR_SUCCESS) return FileError("get security", cleaned, result);
  LPWSTR text = nullptr;
  // Only the owner, group and DACL are written out, the three parts ApplySecurity requires, so the
  // text can be handed back to it.
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.get(), SDDL_REVISION_1,
                                                            kParts, &text, nullptr)) {
    return FileError("get security", cleaned, LastError());
  }
  const UniqueLocal<wchar_t> owned(text);
  return Utf8FromWide(owned.get());
}

Result<EntryOwner> Win32Files::ReadOwner(std::string_view path) {
  const std::string cleaned = path::Clean(path);
  // One handle to the entry itself (a reparse point is opened, not
  // followed), so the owner and the attributes are those of one object.
  const UniqueHandle handle(
      CreateFileW(WideFromUtf8(cleaned).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return FileError("get owner", cleaned, LastError());
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  // owner points into the descriptor, which stays alive until the function returns.
  const DWORD result = GetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                       &owner, nullptr, nullptr, nullptr, &raw);
  const UniqueLocal<void> descriptor(raw);
  if (result != ERROR_SUCCESS) return FileError("get owner", cleaned, result);
  if (owner == nullptr) return FileError("get owner", cleaned, kErrorInvalidParameter);
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(owner, &text)) return FileError("get owner", cleaned, LastError());
  const UniqueLocal<wchar_t> sid(text);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // FileAttributeTagInfo gives the attributes and reparse tag of the handle's object in one call.
  if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return FileError("get owner", cleaned, LastError());
  }
  EntryOwner entry{.ownerSid = Utf8FromWide(sid.get()),
                   .ownerIsCaller = IsProcessUser(owner),
                   .attributes = static_cast<std::uint32_t>(tag.FileAttributes)};
  // The tag is kept only for a reparse point; otherwise reparseTag keeps its default.
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    entry.reparseTag = static_cast<std::uint32_t>(tag.ReparseTag);
  }
  // Wine reports a Unix link through the handle as a plain directory, and as
  // a reparse point only through the path: either answer counts.
  const std::wstring wide = WideFromUtf8(cleaned);
  // The path check only adds to the handle's answer, and only when the handle saw no reparse
  // point, so a tag read through the handle is never replaced.
  if (const DWORD attributes = GetFileAttributesW(wide.c_str());
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    entry.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    entry.reparseTag = static_cast<std::uint32_t>(ReparseTagOf(wide));
  }
  return entry;
}

namespace {

// The restore privilege of the process token enabled for the scope's life,
// then put back as AdjustTokenPrivileges reported it was. The process token
// is adjusted (not a thread token), so the scope is kept to one call that
// needs it.
class Win32PrivilegeScope : public PrivilegeScope {
 public:
  Win32PrivilegeScope(UniqueHandle token, TOKEN_PRIVILEGES previous)
      : token_(std::move(token)), previous_(previous) {}
  ~Win32PrivilegeScope() override {
    // No count means the privilege was enabled already: nothing to undo.
    if (previous_.PrivilegeCount == 0) return;
    // previous_ holds only the privilege this scope changed, as it was before, so passing it back
    // disables it again.
    AdjustTokenPrivileges(token_.get(), FALSE, &previous_, 0, nullptr, nullptr);
  }
  Win32PrivilegeScope(const Win32PrivilegeScope&) = delete;
  Win32PrivilegeScope& operator=(const Win32PrivilegeScope&) = delete;

 private:
  // Kept open with adjust rights so the destructor can undo the change.
  UniqueHandle token_;
  TOKEN_PRIVILEGES previous_;
};

}  // namespace

Result<std::unique_ptr<PrivilegeScope>> Win32Files::EnableRestorePrivilege() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) {
    return FileError("enable restore privilege", "", LastError());
  }
  UniqueHandle token(raw);
  TOKEN_PRIVILEGES wanted{};
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &wanted.Privileges[0].Luid)) {
    return FileError("enable restore privilege", "", LastError());
  }
  TOKEN_PRIVILEGES previous{};
  DWORD length = 0;
  // previous receives the prior state of just the privileges that changed; if the privilege was
  // already enabled, its count stays 0 and the scope later undoes nothing.
  if (!AdjustTokenPrivileges(token.get(), FALSE, &wanted, sizeof previous, &previous, &length)) {
    return FileError("enable restore privilege", "", LastError());
  }
  // Success with ERROR_NOT_ALL_ASSIGNED: the token does not hold it.
  if (const std::uint32_t code = LastError(); code == ERROR_NOT_ALL_ASSIGNED) {
    return FileError("enable restore privilege", "", code);
  }
  // The privilege stays enabled for as long as the caller keeps the returned scope.
  return std::unique_ptr<PrivilegeScope>(
      std::make_unique<Win32PrivilegeScope>(std::move(token), previous));
}

}  // namespace tvn::windows
