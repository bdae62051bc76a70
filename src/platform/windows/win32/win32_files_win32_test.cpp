#include "platform/windows/win32/win32_handles.h"
// The API headers after windows.h.
#include <shlobj.h>
#include <winioctl.h>
#undef DeleteFile
#undef ReplaceFile

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "platform/windows/files_behaviour_test.h"
#include "platform/windows/path.h"
#include "platform/windows/win32/win32_files.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

using testing_files::FilesBehaviourTest;
using testing_files::FilesEnvironment;
using testing_files::HostTempDir;
using testing_files::Lower;

constexpr std::string_view kStateDirectorySddl = "O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr std::string_view kStateFileSddl = "O:SYG:SYD:PAI(A;;FA;;;SY)(A;;FA;;;BA)";

std::string Utf8Path(const std::filesystem::path& path) {
  return Utf8FromWide(path.wstring());
}

// Wine names itself through an export of its ntdll.
bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Real files in a temporary directory of this Windows (or Wine) system.
class Win32Environment : public FilesEnvironment {
 public:
  Files& files() override { return files_; }
  std::string Root() const override { return Utf8Path(temp_.path()); }
  bool MakeSymlink(const std::string& link, const std::string& target) override {
    const std::wstring wideLink = WideFromUtf8(link);
    if (!CreateSymbolicLinkW(wideLink.c_str(), WideFromUtf8(target).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
      return false;
    }
    // Wine 8 reports success without making a link.
    return GetFileAttributesW(wideLink.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

 private:
  HostTempDir temp_;
  Win32Files files_;
};

INSTANTIATE_TEST_SUITE_P(Win32, FilesBehaviourTest,
                         ::testing::Values(+[]() -> std::unique_ptr<FilesEnvironment> {
                           return std::make_unique<Win32Environment>();
                         }));

std::string Environment(const wchar_t* name) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(name, buffer, MAX_PATH);
  return length > 0 && length < MAX_PATH ? Utf8FromWide(std::wstring_view(buffer, length)) : "";
}

TEST(Win32FilesTest, KnownFoldersAreTheSystemsOwn) {
  Win32Files files;
  // The same folders as the environment the system gives every process.
  EXPECT_EQ(Lower(files.KnownFolderPath(KnownFolder::kProgramData).value()),
            Lower(Environment(L"ProgramData")));
  EXPECT_EQ(Lower(files.KnownFolderPath(KnownFolder::kProgramFiles).value()),
            Lower(Environment(L"ProgramFiles")));
  auto executable = files.ExecutablePath();
  ASSERT_TRUE(executable) << executable.error().Text();
  EXPECT_EQ(Lower(path::Base(*executable)), "tvn_windows_win32_win32_files_win32_test.exe");
  EXPECT_EQ(files.Lstat(*executable).value().kind, FileKind::kRegular);
}

// On Windows the text read back is the text applied. Wine 8 keeps no
// security descriptor for a file: SetNamedSecurityInfo succeeds, and the
// descriptor read back is the one Wine makes from the Unix owner and mode
// bits (owner the current user, full control to SYSTEM and the owner, read
// access to Everyone).
TEST(Win32FilesTest, AppliedSecurityReadsBack) {
  HostTempDir temp;
  Win32Files files;
  const std::string directory = path::Join(Utf8Path(temp.path()), "Talvane");
  const std::string file = path::Join(directory, "controller-state-v1.dpapi");
  ASSERT_TRUE(files.CreateDirectories(directory));
  {
    auto created = files.CreateExclusive(file);
    ASSERT_TRUE(created);
    ASSERT_TRUE((*created)->Close());
  }
  struct Case {
    std::string path;
    std::string_view sddl;
  };
  for (const Case& c : {Case{directory, kStateDirectorySddl}, Case{file, kStateFileSddl}}) {
    auto applied = files.ApplySecurity(c.path, c.sddl);
    ASSERT_TRUE(applied) << c.path << ": " << applied.error().Text();
    auto read = files.ReadSecurity(c.path);
    ASSERT_TRUE(read) << read.error().Text();
    if (!RunningUnderWine()) {
      EXPECT_EQ(*read, c.sddl);
      continue;
    }
    EXPECT_TRUE(read->starts_with("O:S-1-5-21-")) << *read;
    EXPECT_NE(read->find("G:"), std::string::npos) << *read;
    EXPECT_NE(read->find("D:"), std::string::npos) << *read;
    EXPECT_NE(read->find(";FA;;;SY)"), std::string::npos) << *read;
    EXPECT_NE(*read, c.sddl);
  }
}

// Wine shows a Unix link to a directory as a reparse point (a link to a
// file looks like the file itself), never as a plain directory. The prefix's profile folders are
// such links to the Unix home directory.
TEST(Win32FilesTest, WineShowsAUnixDirectoryLinkAsAReparsePoint) {
  if (!RunningUnderWine()) GTEST_SKIP() << "a Wine prefix's profile folders are links";
  PWSTR raw = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_Desktop, KF_FLAG_DEFAULT, nullptr, &raw);
  const UniqueCoTaskMem<wchar_t> desktop(raw);
  ASSERT_TRUE(SUCCEEDED(result));
  Win32Files files;
  auto info = files.Lstat(Utf8FromWide(desktop.get()));
  ASSERT_TRUE(info) << info.error().Text();
  // Its kind follows its reparse tag; Wine gives these links no symbolic
  // link or mount-point tag, so they read as another reparse point.
  Result<EntryOwner> owner = files.ReadOwner(Utf8FromWide(desktop.get()));
  ASSERT_TRUE(owner) << owner.error().Text();
  std::printf("Wine's tag for a Unix directory link: 0x%08x\n", owner->reparseTag);
  EXPECT_NE(owner->attributes & kFileAttributeReparsePoint, 0u);
  EXPECT_EQ(info->kind, ReparseKind(owner->reparseTag));
  EXPECT_NE(info->kind, FileKind::kDirectory);
  EXPECT_EQ(info->attributes & (kFileAttributeReparsePoint | kFileAttributeDirectory),
            kFileAttributeReparsePoint | kFileAttributeDirectory);
  EXPECT_EQ(files.Attributes(Utf8FromWide(desktop.get())).value(), info->attributes);
}

// A folder made and secured here: its owner and reparse state read from the
// entry itself. On Windows the owner is SYSTEM (the restore privilege
// enabled for the call, as install does) and the DACL protected; Wine 8
// keeps no descriptor, so there the owner stays this process's own user.
TEST(Win32FilesTest, OwnerOfASecuredFolderReadsBack) {
  HostTempDir temp;
  Win32Files files;
  const std::string directory = path::Join(Utf8Path(temp.path()), "Quenlor");
  ASSERT_TRUE(files.CreateDirectories(directory));
  {
    Result<std::unique_ptr<PrivilegeScope>> privilege = files.EnableRestorePrivilege();
    std::printf("enabling the restore privilege: %s\n",
                privilege ? "enabled" : privilege.error().Text().c_str());
    const Result<void> applied = files.ApplySecurity(directory, kStateDirectorySddl);
    ASSERT_TRUE(applied) << applied.error().Text();
  }
  Result<EntryOwner> owner = files.ReadOwner(directory);
  ASSERT_TRUE(owner) << owner.error().Text();
  std::printf("owner %s (the caller: %d), descriptor %s\n", owner->ownerSid.c_str(),
              owner->ownerIsCaller, files.ReadSecurity(directory).value_or("?").c_str());
  EXPECT_NE(owner->attributes & kFileAttributeDirectory, 0u);
  EXPECT_EQ(owner->attributes & kFileAttributeReparsePoint, 0u);
  EXPECT_EQ(owner->reparseTag, 0u);
  if (RunningUnderWine()) {
    EXPECT_TRUE(owner->ownerSid.starts_with("S-1-5-21-")) << owner->ownerSid;
    EXPECT_TRUE(owner->ownerIsCaller);
  } else {
    EXPECT_EQ(owner->ownerSid, kSidLocalSystem);
    EXPECT_TRUE(files.ReadSecurity(directory).value_or("").starts_with("O:SYG:SYD:PAI"));
  }
  EXPECT_FALSE(files.ReadOwner(path::Join(directory, "missing")));
}

// A junction made with FSCTL_SET_REPARSE_POINT reads as a junction, with the
// mount-point tag, both through Lstat and ReadOwner.
TEST(Win32FilesTest, AJunctionIsToldFromALink) {
  HostTempDir temp;
  Win32Files files;
  const std::string target = path::Join(Utf8Path(temp.path()), "target");
  const std::string link = path::Join(Utf8Path(temp.path()), "junction");
  ASSERT_TRUE(files.CreateDirectories(target));
  ASSERT_TRUE(files.CreateDirectories(link));
  {
    const UniqueHandle handle(
        CreateFileW(WideFromUtf8(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    ASSERT_NE(handle.get(), INVALID_HANDLE_VALUE);
    const std::wstring substitute = L"\\??\\" + WideFromUtf8(target);
    const std::wstring print = WideFromUtf8(target);
    // The mount-point reparse data: tag, length, reserved, then the offsets
    // and lengths of the two names and the names themselves, each ended by
    // a null character.
    const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<std::uint8_t> data(8 + 8 + names, 0);
    const auto put16 = [&data](std::size_t at, std::size_t value) {
      data[at] = static_cast<std::uint8_t>(value);
      data[at + 1] = static_cast<std::uint8_t>(value >> 8);
    };
    const std::uint32_t tag = kReparseTagMountPoint;
    std::memcpy(data.data(), &tag, 4);
    put16(4, 8 + names);
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(data.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(data.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    if (!DeviceIoControl(handle.get(), FSCTL_SET_REPARSE_POINT, data.data(),
                         static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr)) {
      GTEST_SKIP() << "no junction made here: error " << GetLastError();
    }
  }
  Result<FileInfo> info = files.Lstat(link);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->kind, FileKind::kJunction);
  Result<EntryOwner> owner = files.ReadOwner(link);
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_NE(owner->attributes & kFileAttributeReparsePoint, 0u);
  EXPECT_EQ(owner->reparseTag, kReparseTagMountPoint);
}

}  // namespace
}  // namespace tvn::windows

namespace tvn::windows {
namespace {

// The strings of the Session Manager's PendingFileRenameOperations value, as
// a reboot would read them; none when the value is missing.
std::vector<std::wstring> pendingOperations() {
  std::vector<std::wstring> entries;
  DWORD size = 0;
  const wchar_t* key = LR"(SYSTEM\CurrentControlSet\Control\Session Manager)";
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ,
                   nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return entries;
  }
  std::vector<wchar_t> data(size / sizeof(wchar_t) + 1);
  size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ,
                   nullptr, data.data(), &size) != ERROR_SUCCESS) {
    return entries;
  }
  data.resize(size / sizeof(wchar_t));
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != L'\0') continue;
    entries.emplace_back(data.data() + start, i - start);
    start = i + 1;
  }
  return entries;
}

bool mentions(const std::vector<std::wstring>& entries, const std::string& path) {
  const std::wstring wanted = WideFromUtf8(path);
  for (const std::wstring& entry : entries) {
    if (entry.size() >= wanted.size() &&
        _wcsicmp(entry.c_str() + (entry.size() - wanted.size()), wanted.c_str()) == 0) {
      return true;
    }
  }
  return false;
}

TEST(Win32FilesTest, AScheduledDeletionIsTakenOffThePendingOperations) {
  HostTempDir temp;
  Win32Files files;
  const std::string kept = path::Join(Utf8Path(temp.path()), "kept.dll");
  const std::string installed = path::Join(Utf8Path(temp.path()), "talvane.exe");
  for (const std::string& file : {kept, installed}) {
    auto created = files.CreateExclusive(file);
    ASSERT_TRUE(created) << created.error().Text();
    ASSERT_TRUE((*created)->Close());
  }
  ASSERT_TRUE(files.DeleteAtReboot(kept));
  ASSERT_TRUE(files.DeleteAtReboot(installed));
  // Wine keeps the list where Windows does, in the registry.
  std::vector<std::wstring> before = pendingOperations();
  EXPECT_TRUE(mentions(before, installed));
  EXPECT_TRUE(mentions(before, kept));

  Result<void> cancelled = files.CancelAtReboot(installed);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  std::vector<std::wstring> after = pendingOperations();
  EXPECT_FALSE(mentions(after, installed));
  EXPECT_TRUE(mentions(after, kept));
  // Nothing is left to cancel: still success.
  EXPECT_TRUE(files.CancelAtReboot(installed));
  ASSERT_TRUE(files.CancelAtReboot(kept));
  EXPECT_FALSE(mentions(pendingOperations(), kept));
}

}  // namespace
}  // namespace tvn::windows
