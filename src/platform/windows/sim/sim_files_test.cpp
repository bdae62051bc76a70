/*
 * Tests SimFiles, which simulates Windows drive paths as folders under a fresh host directory and
 * keeps its own records of security, owners, in-use marks and reboot deletions. SimMachine builds
 * one machine with the usual system folders, and SimEnvironment wraps it so the shared
 * FilesBehaviourTest suite runs against it. The tests here check several things: how paths map to
 * host folders and which paths are refused, known folders and the executable path, how recorded
 * security follows moves and deletes, how host links appear as reparse points, concurrent
 * replaces, files held in use, owners under different callers, and junction tags.
 */
#include "platform/windows/sim/sim_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/windows/files_behaviour_test.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

namespace fs = std::filesystem;
using testing_files::Bytes;
using testing_files::FilesBehaviourTest;
using testing_files::FilesEnvironment;
using testing_files::HostTempDir;

// The tests apply these security strings and expect to read them back verbatim; the file string
// also serves as the SYSTEM-owned SDDL in the owner cases.
constexpr std::string_view kStateDirectorySddl = "O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr std::string_view kStateFileSddl = "O:SYG:SYD:PAI(A;;FA;;;SY)(A;;FA;;;BA)";

// A simulated machine whose drives live in a fresh host directory; the
// system folders a Windows installation has are there too.
class SimMachine {
 public:
  // Creation failures are reported with ADD_FAILURE rather than thrown, so a test still runs and
  // shows its own failures; C:\work must exist because SimEnvironment uses it as its root.
  SimMachine() : files_(host_.path()) {
    for (const char* folder : {R"(C:\ProgramData)", R"(C:\Program Files)", R"(C:\work)"}) {
      if (auto made = files_.CreateDirectories(folder); !made) {
        ADD_FAILURE() << made.error().Text();
      }
    }
  }
  SimFiles& files() { return files_; }
  const fs::path& host() const { return host_.path(); }

 private:
  // Declared before files_ so it is constructed first and destroyed last, since files_ is built
  // from its path.
  HostTempDir host_;
  SimFiles files_;
};

// Adapts a SimMachine to the shared behaviour suite, which then works under C:\work and makes
// links through the host.
class SimEnvironment : public FilesEnvironment {
 public:
  Files& files() override { return machine_.files(); }
  std::string Root() const override { return R"(C:\work)"; }
  // Both simulated paths are mapped to host paths first, so a refused path gives false; the
  // error_code overload of create_symlink reports host failures without throwing, and its
  // arguments are target first, link second.
  bool MakeSymlink(const std::string& link, const std::string& target) override {
    auto hostLink = machine_.files().HostPath(link);
    auto hostTarget = machine_.files().HostPath(target);
    if (!hostLink || !hostTarget) return false;
    std::error_code err;
    fs::create_symlink(*hostTarget, *hostLink, err);
    return !err;
  }

 private:
  SimMachine machine_;
};

// The unary plus turns the capture-less lambda into a plain function pointer, which the suite's
// parameter type can hold; each test gets a fresh SimEnvironment from it.
INSTANTIATE_TEST_SUITE_P(Sim, FilesBehaviourTest,
                         ::testing::Values(+[]() -> std::unique_ptr<FilesEnvironment> {
                           return std::make_unique<SimEnvironment>();
                         }));

// Reads the host file directly, bypassing SimFiles, so a test can see what really reached the
// disk; a file that cannot be opened reads as empty.
std::string HostText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SimFilesTest, WindowsPathsLiveUnderTheMachineRoot) {
  SimMachine machine;
  SimFiles& files = machine.files();
  // A lowercase drive, forward and back slashes, a "." part and a trailing separator all normalise
  // to the same host folder C/ProgramData/Quenlor/Talvane.
  ASSERT_TRUE(files.CreateDirectories(R"(c:/ProgramData\Quenlor\.\Talvane\)"));
  EXPECT_TRUE(fs::is_directory(machine.host() / "C" / "ProgramData" / "Quenlor" / "Talvane"));

  auto file = files.CreateExclusive(R"(C:\ProgramData\Quenlor\Talvane\..\state.json)");
  ASSERT_TRUE(file) << file.error().Text();
  ASSERT_TRUE((*file)->Write(Bytes("{}")));
  ASSERT_TRUE((*file)->Close());
  EXPECT_EQ(HostText(machine.host() / "C" / "ProgramData" / "Quenlor" / "state.json"), "{}");

  // Other drives are other host folders.
  ASSERT_TRUE(files.CreateDirectories(R"(d:\Data)"));
  EXPECT_TRUE(fs::is_directory(machine.host() / "D" / "Data"));

  // Names keep their case; whether another case finds them is the host's
  // rule (a Linux host tells them apart, a Windows host does not).
  ASSERT_TRUE(files.CreateDirectories(R"(C:\ProgramData\MixedCase)"));
  EXPECT_TRUE(fs::is_directory(machine.host() / "C" / "ProgramData" / "MixedCase"));
#ifndef _WIN32
  auto other = files.Lstat(R"(C:\ProgramData\mixedcase)");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Code(), kErrorFileNotFound);
#endif

  // A ".." above the drive root stops at the root: C:\a\..\..\b resolves to C/b and never climbs
  // out of the host directory.
  auto host = files.HostPath(R"(C:\a\..\..\b)");
  ASSERT_TRUE(host) << host.error().Text();
  EXPECT_EQ(*host, machine.host() / "C" / "b");
}

TEST(SimFilesTest, RefusesPathsOffTheSimulatedDrives) {
  SimMachine machine;
  struct Case {
    std::string path;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"relative", kErrorInvalidParameter},
      {R"(.\x)", kErrorInvalidParameter},
      {"", kErrorInvalidParameter},
      {"C:", kErrorInvalidParameter},
      {"C:relative", kErrorInvalidParameter},
      {R"(\rooted)", kErrorInvalidParameter},
      {R"(\\server\share\x)", kErrorPathNotFound},
      {"//server/share/x", kErrorPathNotFound},
      {R"(\\?\C:\x)", kErrorPathNotFound},
      {R"(C:\a:b)", 123},
      {R"(C:\what?)", 123},
      {R"(C:\a\b*)", 123},
      {"C:\\tab\there", 123},
  };
  // Each path goes through three different entry points, so the refusal cannot be specific to just
  // one operation.
  for (const Case& c : cases) {
    auto made = machine.files().CreateDirectories(c.path);
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error().Code(), c.code) << c.path << ": " << made.error().Text();
    auto read = machine.files().ReadFile(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().Code(), c.code) << c.path;
    EXPECT_FALSE(machine.files().HostPath(c.path)) << c.path;
  }
}

TEST(SimFilesTest, KnownFoldersAndExecutable) {
  SimMachine machine;
  EXPECT_EQ(machine.files().KnownFolderPath(KnownFolder::kProgramData).value(),
            R"(C:\ProgramData)");
  EXPECT_EQ(machine.files().KnownFolderPath(KnownFolder::kProgramFiles).value(),
            R"(C:\Program Files)");
  // Without a second constructor argument, the executable path is kSimDefaultExecutablePath; the
  // install below shows that the argument replaces it.
  EXPECT_EQ(machine.files().ExecutablePath().value(), kSimDefaultExecutablePath);

  HostTempDir host;
  SimFiles installed(host.path(), R"(D:\Tools\talvane.exe)");
  EXPECT_EQ(installed.ExecutablePath().value(), R"(D:\Tools\talvane.exe)");
}

TEST(SimFilesTest, SecurityIsRecordedAndMovesWithTheFile) {
  SimMachine machine;
  SimFiles& files = machine.files();
  const std::string root = R"(C:\ProgramData\Quenlor\Talvane)";
  const std::string state = root + R"(\controller-state-v1.dpapi)";
  const std::string temporary = root + R"(\.tvn-state-1234.tmp)";
  ASSERT_TRUE(files.CreateDirectories(root));

  // Nothing applied: the inherited default.
  EXPECT_EQ(files.ReadSecurity(root).value(), kSimInheritedSecurity);
  ASSERT_TRUE(files.ApplySecurity(root, kStateDirectorySddl));
  EXPECT_EQ(files.ReadSecurity(root).value(), kStateDirectorySddl);
  // Any spelling of the path finds it.
  EXPECT_EQ(files.ReadSecurity(R"(c:\ProgramData\Quenlor\Talvane\)").value(), kStateDirectorySddl);

  // The replaced target takes the security of the moved file.
  for (const char* content : {"v1", "v2"}) {
    auto file = files.CreateExclusive(temporary);
    ASSERT_TRUE(file) << file.error().Text();
    ASSERT_TRUE((*file)->Write(Bytes(content)));
    ASSERT_TRUE((*file)->Close());
    // Each fresh temporary starts without a record even though an earlier file of the same name
    // had one, because that record moved away with the replace.
    EXPECT_EQ(files.ReadSecurity(temporary).value(), kSimInheritedSecurity);
    ASSERT_TRUE(files.ApplySecurity(temporary, kStateFileSddl));
    ASSERT_TRUE(files.ReplaceFile(temporary, state));
    EXPECT_EQ(files.ReadSecurity(state).value(), kStateFileSddl);
  }
  // A moved file without recorded security leaves the target without any.
  {
    auto file = files.CreateExclusive(temporary);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->Close());
  }
  // The empty temporary carries no record, so after the replace the state file reads back as the
  // default again.
  ASSERT_TRUE(files.ReplaceFile(temporary, state));
  EXPECT_EQ(files.ReadSecurity(state).value(), kSimInheritedSecurity);

  // A deleted file forgets its security; a new file of that name starts
  // afresh.
  ASSERT_TRUE(files.ApplySecurity(state, kStateFileSddl));
  ASSERT_TRUE(files.DeleteFile(state));
  {
    auto file = files.CreateExclusive(state);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->Close());
  }
  EXPECT_EQ(files.ReadSecurity(state).value(), kSimInheritedSecurity);

  // Applying again replaces.
  ASSERT_TRUE(files.ApplySecurity(root, "O:BAG:BAD:(A;;FA;;;BA)"));
  EXPECT_EQ(files.ReadSecurity(root).value(), "O:BAG:BAD:(A;;FA;;;BA)");
}

// Links are made on the host with POSIX calls; the Windows build sees links
// only through the shared behaviour tests.
#ifndef _WIN32
TEST(SimFilesTest, HostLinksAreReparsePoints) {
  SimMachine machine;
  SimFiles& files = machine.files();
  ASSERT_TRUE(files.CreateDirectories(R"(C:\work\dir)"));
  {
    auto file = files.CreateExclusive(R"(C:\work\target)");
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->Write(Bytes("target content")));
    ASSERT_TRUE((*file)->Close());
  }
  const fs::path work = machine.host() / "C" / "work";
  fs::create_symlink(work / "target", work / "file-link");
  fs::create_directory_symlink(work / "dir", work / "dir-link");
  fs::create_symlink(work / "nowhere", work / "dangling");

  struct Case {
    std::string path;
    std::uint32_t attributes;
  };
  // A dangling link gets the same attributes as a file link, because only a link that leads to a
  // directory adds kFileAttributeDirectory.
  const Case cases[] = {
      {R"(C:\work\file-link)", kFileAttributeReparsePoint | 0x20},
      {R"(C:\work\dir-link)", kFileAttributeReparsePoint | kFileAttributeDirectory},
      {R"(C:\work\dangling)", kFileAttributeReparsePoint | 0x20},
  };
  for (const Case& c : cases) {
    auto info = files.Lstat(c.path);
    ASSERT_TRUE(info) << c.path << ": " << info.error().Text();
    EXPECT_EQ(info->kind, FileKind::kSymlink) << c.path;
    // The host reports a link's own size as 0, not the size of its target.
    EXPECT_EQ(info->size, 0u) << c.path;
    EXPECT_EQ(info->attributes, c.attributes) << c.path;
    EXPECT_EQ(files.Attributes(c.path).value(), c.attributes) << c.path;
  }
  // Reading goes through the link, as CreateFile does.
  auto data = files.ReadFile(R"(C:\work\file-link)");
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), "target content");
  // A link counts as existing for an exclusive create.
  auto created = files.CreateExclusive(R"(C:\work\dangling)");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Code(), kErrorFileExists);
  // Deleting a link deletes the link only.
  ASSERT_TRUE(files.DeleteFile(R"(C:\work\file-link)"));
  // The target is still there as a regular file after its link is deleted.
  EXPECT_EQ(files.Lstat(R"(C:\work\target)").value().kind, FileKind::kRegular);
}
#endif

// Eight threads each write 1000 copies of their own letter to their own temporary, apply security
// and replace the shared state file; an ASSERT inside the lambda only leaves that thread's lambda.
TEST(SimFilesTest, ConcurrentWritersOfDistinctFilesAndOneTarget) {
  SimMachine machine;
  SimFiles& files = machine.files();
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&files, i] {
      const std::string temporary = R"(C:\work\t)" + std::to_string(i) + ".tmp";
      auto file = files.CreateExclusive(temporary);
      ASSERT_TRUE(file) << file.error().Text();
      ASSERT_TRUE((*file)->Write(Bytes(std::string(1000, static_cast<char>('a' + i)))));
      ASSERT_TRUE((*file)->Flush());
      ASSERT_TRUE((*file)->Close());
      ASSERT_TRUE(files.ApplySecurity(temporary, "O:SYG:SYD:PAI(A;;FA;;;SY)"));
      ASSERT_TRUE(files.ReplaceFile(temporary, R"(C:\work\state)"));
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // One whole winner, nothing else left.
  auto data = files.ReadFile(R"(C:\work\state)");
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 1000u);
  // Every byte equals the first, so the result is one writer's whole content with no mixing.
  EXPECT_EQ(std::count(data->begin(), data->end(), (*data)[0]), 1000);
  // Only "state" is left, so every temporary was moved rather than left behind.
  EXPECT_EQ(files.ListDirectory(R"(C:\work)").value(), std::vector<std::string>{"state"});
  EXPECT_EQ(files.ReadSecurity(R"(C:\work\state)").value(), "O:SYG:SYD:PAI(A;;FA;;;SY)");
}

}  // namespace
}  // namespace tvn::windows

namespace tvn::windows {
namespace {

TEST(SimFilesTest, FilesInUseResistDeletionAndReplacementUntilReleased) {
  SimMachine machine;
  SimFiles& files = machine.files();
  const std::string exe = R"(C:\Program Files\talvane.exe)";
  auto file = files.CreateExclusive(exe);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Close());
  auto other = files.CreateExclusive(R"(C:\work\new.exe)");
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Close());

  // Marked in another letter case: Windows matches names without case.
  files.SetInUse(R"(c:\program files\TALVANE.EXE)", true);
  auto deleted = files.DeleteFile(exe);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Code(), kErrorSharingViolation) << deleted.error().Text();
  auto replaced = files.ReplaceFile(R"(C:\work\new.exe)", exe);
  ASSERT_FALSE(replaced);
  // Replacing onto a file in use fails with kErrorAccessDenied, while deleting it fails with
  // kErrorSharingViolation.
  EXPECT_EQ(replaced.error().Code(), kErrorAccessDenied) << replaced.error().Text();
  // The tree removal fails on the held file, and Lstat shows the file survived.
  auto tree = files.RemoveTree(R"(C:\Program Files)");
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().Code(), kErrorSharingViolation) << tree.error().Text();
  EXPECT_TRUE(files.Lstat(exe));

  // Scheduling is recorded, not carried out.
  ASSERT_TRUE(files.DeleteAtReboot(R"(C:\Program Files\.\talvane.exe)"));
  EXPECT_EQ(files.RebootDeletions(), (std::vector<std::string>{exe}));
  EXPECT_TRUE(files.Lstat(exe));

  // A cancellation takes every entry of the path off, in any letter case,
  // and leaves the others.
  const std::string otherDll = R"(C:\Program Files\other.dll)";
  ASSERT_TRUE(files.DeleteAtReboot(otherDll));
  ASSERT_TRUE(files.DeleteAtReboot(R"(C:\PROGRAM FILES\talvane.exe)"));
  // One cancel removes both the exe entries recorded in different cases and keeps otherDll.
  ASSERT_TRUE(files.CancelAtReboot(R"(c:\program files\Talvane.exe)"));
  EXPECT_EQ(files.RebootDeletions(), (std::vector<std::string>{otherDll}));
  // Cancelling a path that has no entries left still succeeds and changes nothing.
  ASSERT_TRUE(files.CancelAtReboot(exe));
  EXPECT_EQ(files.RebootDeletions(), (std::vector<std::string>{otherDll}));

  // A running image may be renamed, and it still runs under its new name.
  const std::string aside = R"(C:\Program Files\.old.tmp)";
  // The in-use mark moves with the rename, so the new name aside now resists deletion.
  ASSERT_TRUE(files.ReplaceFile(exe, aside));
  EXPECT_FALSE(files.Lstat(exe));
  auto held = files.DeleteFile(aside);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Code(), kErrorSharingViolation) << held.error().Text();
  ASSERT_TRUE(files.ReplaceFile(aside, exe));

  // Once the mark is cleared, the delete that failed earlier succeeds.
  files.SetInUse(exe, false);
  EXPECT_TRUE(files.DeleteFile(exe));
}

// Owners as Windows sets them: the creator's default owner, the SDDL's owner
// once applied; a token may name only its own user (or the Administrators,
// when it may own with them) unless it has enabled the restore privilege.
TEST(SimFilesTest, OwnersFollowTheCallerAndTheRestorePrivilege) {
  const std::string administrator(kSimAdministratorSid);
  const std::string user(kSimUserSid);
  const struct {
    std::string name;
    SimCaller caller;
    bool enable;
    std::string sddl;
    std::string createdOwner;
    std::uint32_t wantCode;  // 0: applied
  } cases[] = {
      {"SYSTEM names itself", SimCaller{}, false, std::string(kStateFileSddl),
       std::string(kSidAdministrators), 0},
      {"administrator names SYSTEM without the privilege",
       SimCaller{.userSid = administrator, .administrator = true}, false,
       std::string(kStateFileSddl), std::string(kSidAdministrators), 1307},
      {"administrator names SYSTEM with the privilege enabled",
       SimCaller{.userSid = administrator, .administrator = true}, true,
       std::string(kStateFileSddl), std::string(kSidAdministrators), 0},
      {"administrator names the Administrators",
       SimCaller{.userSid = administrator, .administrator = true}, false, "O:BAG:SYD:(A;;FA;;;BA)",
       std::string(kSidAdministrators), 0},
      {"user names itself", SimCaller{.userSid = user, .administrator = false}, false,
       "O:" + user + "G:SYD:(A;;FA;;;SY)", user, 0},
      {"user names the Administrators", SimCaller{.userSid = user, .administrator = false}, false,
       "O:BAG:SYD:(A;;FA;;;BA)", user, 1307},
  };
  // Each case gets a fresh machine, so owners and privilege state never carry over from one case
  // to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimMachine machine;
    SimFiles& files = machine.files();
    files.SetCaller(c.caller);
    const std::string path = R"(C:\work\made)";
    ASSERT_TRUE(files.CreateDirectories(path));
    Result<EntryOwner> created = files.ReadOwner(path);
    ASSERT_TRUE(created) << created.error().Text();
    EXPECT_EQ(created->ownerSid, c.createdOwner);
    // ownerIsCaller holds exactly when the created owner is the caller's own SID, which is true
    // only in the user case.
    EXPECT_TRUE(created->ownerIsCaller == (c.createdOwner == c.caller.userSid));
    std::unique_ptr<PrivilegeScope> privilege;
    if (c.enable) privilege = std::move(files.EnableRestorePrivilege().value());
    const Result<void> applied = files.ApplySecurity(path, c.sddl);
    privilege.reset();
    EXPECT_FALSE(files.RestorePrivilegeEnabled());
    // A refused apply must leave the owner that was set at creation in place.
    if (c.wantCode != 0) {
      ASSERT_FALSE(applied);
      EXPECT_TRUE(HasWindowsCode(applied.error(), c.wantCode)) << applied.error().Text();
      EXPECT_EQ(files.ReadOwner(path).value().ownerSid, c.createdOwner);
      continue;
    }
    ASSERT_TRUE(applied) << applied.error().Text();
    EXPECT_EQ(files.ReadSecurity(path).value(), c.sddl);
  }

  // A token without the privilege cannot enable it.
  SimMachine machine;
  // This caller does not hold the privilege at all, so enabling it fails with code 1300.
  machine.files().SetCaller(SimCaller{.userSid = user, .holdsRestorePrivilege = false});
  const auto enabled = machine.files().EnableRestorePrivilege();
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(HasWindowsCode(enabled.error(), 1300));
}

// A junction and a symbolic link are both reparse points, told apart by
// their tags.
TEST(SimFilesTest, JunctionsAndLinksCarryTheirTags) {
  SimMachine machine;
  SimFiles& files = machine.files();
  ASSERT_TRUE(files.CreateDirectories(R"(C:\work\target)"));
  const fs::path target = files.HostPath(R"(C:\work\target)").value();
  // Hosts that cannot make directory links skip the test instead of failing it.
  if (Result<void> made = files.MakeJunction(R"(C:\work\junction)", target); !made)
    GTEST_SKIP() << "no directory links on this host: " << made.error().Text();
  std::error_code linked;
  fs::create_directory_symlink(target, files.HostPath(R"(C:\work\link)").value(), linked);
  if (linked) GTEST_SKIP() << "no directory links on this host: " << linked.message();
  const struct {
    std::string path;
    FileKind kind;
    std::uint32_t tag;
  } cases[] = {
      {R"(C:\work\junction)", FileKind::kJunction, kReparseTagMountPoint},
      {R"(C:\work\link)", FileKind::kSymlink, kReparseTagSymlink},
      {R"(C:\work\target)", FileKind::kDirectory, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(files.Lstat(c.path).value().kind, c.kind);
    const EntryOwner owner = files.ReadOwner(c.path).value();
    EXPECT_EQ(owner.reparseTag, c.tag);
    // The reparse attribute is set exactly when the tag is nonzero, so the plain directory has
    // neither.
    EXPECT_EQ((owner.attributes & kFileAttributeReparsePoint) != 0, c.tag != 0);
  }
}

}  // namespace
}  // namespace tvn::windows
