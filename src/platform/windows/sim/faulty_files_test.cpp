/*
 * Tests FaultyFiles in two ways. First, the shared Files behaviour suite runs against a wrapper
 * with no faults armed, to show the wrapper changes nothing on its own. Then focused tests arm
 * faults over a SimFiles kept in a host temporary directory. They check that each operation fails
 * with the chosen code and leaves the inner file system untouched, and that a fault fires once on
 * the N-th call counted from arming. They also check that Write is counted over every file and
 * that Created() keeps the paths a test uses to look for leftovers.
 */
#include "platform/windows/sim/faulty_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/windows/files_behaviour_test.h"
#include "platform/windows/sim/sim_files.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

using testing_files::Bytes;
using testing_files::FilesBehaviourTest;
using testing_files::FilesEnvironment;
using testing_files::HostTempDir;

// Without faults the wrapper is a file system like any other.
class FaultlessEnvironment : public FilesEnvironment {
 public:
  // The folders are made through the wrapper, not on sim_, so even the setup takes the faultless
  // pass-through path. A failure is reported, and construction goes on.
  FaultlessEnvironment() {
    for (const char* folder : {R"(C:\ProgramData)", R"(C:\Program Files)", R"(C:\work)"}) {
      if (auto made = faulty_.CreateDirectories(folder); !made)
        ADD_FAILURE() << made.error().Text();
    }
  }
  Files& files() override { return faulty_; }
  std::string Root() const override { return R"(C:\work)"; }
  // Reports that this environment cannot make symbolic links.
  bool MakeSymlink(const std::string&, const std::string&) override { return false; }

 private:
  // Declaration order matters: sim_ is built on host_'s directory and faulty_ wraps sim_, so each
  // must exist before the next and is destroyed after it.
  HostTempDir host_;
  SimFiles sim_{host_.path()};
  FaultyFiles faulty_{sim_};
};

// Runs the whole shared behaviour suite against the wrapper with no faults armed.
INSTANTIATE_TEST_SUITE_P(Faultless, FilesBehaviourTest,
                         ::testing::Values(+[]() -> std::unique_ptr<FilesEnvironment> {
                           return std::make_unique<FaultlessEnvironment>();
                         }));

class FaultyFilesTest : public ::testing::Test {
 protected:
  // Made on sim_ directly, so no wrapper has counted the call.
  void SetUp() override { ASSERT_TRUE(sim_.CreateDirectories(R"(C:\work)")); }

  // A whole exclusive write the way the stores do it; the first failure.
  Result<void> WriteNew(Files& files, const std::string& path, std::string_view content) {
    // Stops at the first failing step and returns its error, so a test sees the code of whichever
    // step the fault hit.
    auto file = files.CreateExclusive(path);
    if (!file) return file.error();
    if (auto r = (*file)->Write(Bytes(content)); !r) return r;
    if (auto r = (*file)->Flush(); !r) return r;
    return (*file)->Close();
  }

  HostTempDir host_;
  SimFiles sim_{host_.path()};
};

// With no fault armed, every call reaches sim_ and the wrapper only counts and records.
TEST_F(FaultyFilesTest, PassesEverythingThroughWithoutFaults) {
  FaultyFiles files(sim_);
  ASSERT_TRUE(WriteNew(files, R"(C:\work\a.tmp)", "data"));
  ASSERT_TRUE(files.ApplySecurity(R"(C:\work\a.tmp)", "O:SYG:SYD:PAI(A;;FA;;;SY)"));
  ASSERT_TRUE(files.ReplaceFile(R"(C:\work\a.tmp)", R"(C:\work\a)"));
  EXPECT_EQ(files.ReadSecurity(R"(C:\work\a)").value(), "O:SYG:SYD:PAI(A;;FA;;;SY)");
  // Read back through sim_ to show the bytes landed in the inner file system.
  auto data = sim_.ReadFile(R"(C:\work\a)");
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), "data");
  EXPECT_EQ(files.Lstat(R"(C:\work\a)").value().size, 4u);
  EXPECT_EQ(files.KnownFolderPath(KnownFolder::kProgramData).value(), R"(C:\ProgramData)");
  // The temporary path stays in Created() even after ReplaceFile moved it to its final name.
  EXPECT_EQ(files.Created(), std::vector<std::string>{R"(C:\work\a.tmp)"});
  EXPECT_EQ(files.Calls(FileOperation::kCreateExclusive), 1);
  EXPECT_EQ(files.Calls(FileOperation::kWrite), 1);
  EXPECT_EQ(files.Calls(FileOperation::kReplaceFile), 1);
  // The replace is counted only as kReplaceFile and not also as a delete.
  EXPECT_EQ(files.Calls(FileOperation::kDeleteFile), 0);
}

// Each case arms one fault on a fresh wrapper and makes one call. It then checks the code, a call
// count of 1, and that the inner files are untouched. A second call on the same wrapper must then
// succeed.
TEST_F(FaultyFilesTest, EachOperationFailsWithTheChosenCodeAndDoesNothing) {
  struct Case {
    FileOperation operation;
    std::function<Result<void>(Files&)> call;
    // Whether the inner file system shows no trace of the call.
    std::function<bool()> untouched;
  };
  // Builds a check that passes while `path` does not exist in the inner file system.
  auto missing = [this](const char* path) {
    return [this, path] { return !sim_.Lstat(path).has_value(); };
  };
  auto nothing = [] { return true; };
  // Keeps only success or failure, so that every case fits the same Result<void> signature.
  auto discard = [](auto result) -> Result<void> {
    if (!result) return result.error();
    return {};
  };
  // Each case starts from the same files: "existing" holds "old" and the
  // files the calls create are absent.
  auto reset = [this] {
    // Deleted through sim_ so that the reset adds nothing to the wrapper's counts.
    for (const char* path : {R"(C:\work\existing)", R"(C:\work\new)", R"(C:\work\w)",
                             R"(C:\work\f)", R"(C:\work\c)", R"(C:\work\r.tmp)"}) {
      sim_.DeleteFile(path).IgnoreError();  // most of them are not there
    }
    std::error_code ignored;
    // The error_code overload keeps this quiet when the directory is not there.
    std::filesystem::remove(sim_.HostPath(R"(C:\work\newdir)").value(), ignored);
    // Recreated through sim_ so that each case starts with "existing" holding "old".
    ASSERT_TRUE(WriteNew(sim_, R"(C:\work\existing)", "old"));
  };
  const Case cases[] = {
      {FileOperation::kKnownFolderPath,
       [&](Files& f) { return discard(f.KnownFolderPath(KnownFolder::kProgramData)); }, nothing},
      {FileOperation::kExecutablePath, [&](Files& f) { return discard(f.ExecutablePath()); },
       nothing},
      {FileOperation::kCreateDirectories,
       [](Files& f) { return f.CreateDirectories(R"(C:\work\newdir)"); },
       missing(R"(C:\work\newdir)")},
      {FileOperation::kLstat, [&](Files& f) { return discard(f.Lstat(R"(C:\work\existing)")); },
       nothing},
      {FileOperation::kAttributes,
       [&](Files& f) { return discard(f.Attributes(R"(C:\work\existing)")); }, nothing},
      {FileOperation::kCreateExclusive,
       [&](Files& f) { return discard(f.CreateExclusive(R"(C:\work\new)")); },
       missing(R"(C:\work\new)")},
      {FileOperation::kWrite, [&](Files& f) { return WriteNew(f, R"(C:\work\w)", "data"); },
       [this] { return sim_.Lstat(R"(C:\work\w)").value().size == 0; }},
      {FileOperation::kFlush, [&](Files& f) { return WriteNew(f, R"(C:\work\f)", "data"); },
       nothing},
      {FileOperation::kClose, [&](Files& f) { return WriteNew(f, R"(C:\work\c)", "data"); },
       // The file is closed all the same: it can be deleted.
       [this] { return sim_.DeleteFile(R"(C:\work\c)").has_value(); }},
      {FileOperation::kReadFile,
       [&](Files& f) { return discard(f.ReadFile(R"(C:\work\existing)")); }, nothing},
      {FileOperation::kReplaceFile,
       [&](Files& f) {
         // The temporary file is written through sim_, so ReplaceFile is the only call this case
         // makes on the wrapper.
         if (auto r = WriteNew(sim_, R"(C:\work\r.tmp)", "new"); !r) return r;
         return f.ReplaceFile(R"(C:\work\r.tmp)", R"(C:\work\existing)");
       },
       [this] {
         auto data = sim_.ReadFile(R"(C:\work\existing)");
         return data && std::string(data->begin(), data->end()) == "old";
       }},
      {FileOperation::kDeleteFile, [](Files& f) { return f.DeleteFile(R"(C:\work\existing)"); },
       [this] { return sim_.Lstat(R"(C:\work\existing)").has_value(); }},
      {FileOperation::kListDirectory,
       [&](Files& f) { return discard(f.ListDirectory(R"(C:\work)")); }, nothing},
      {FileOperation::kApplySecurity,
       [](Files& f) { return f.ApplySecurity(R"(C:\work\existing)", "O:SYG:SYD:P(A;;FA;;;SY)"); },
       [this] {
         // A file whose security was never applied reads back as kSimInheritedSecurity, so an
         // equal value shows the failed ApplySecurity changed nothing.
         return sim_.ReadSecurity(R"(C:\work\existing)").value() == kSimInheritedSecurity;
       }},
      {FileOperation::kReadSecurity,
       [&](Files& f) { return discard(f.ReadSecurity(R"(C:\work\existing)")); }, nothing},
  };
  // Each case gets its own code (1001, 1002, …), so an error that carries another case's code is
  // caught.
  std::uint32_t code = 1000;
  for (const Case& c : cases) {
    ++code;
    reset();
    FaultyFiles files(sim_);
    files.FailOn(c.operation, code);
    auto failed = c.call(files);
    // The operation is printed as its enum number to name the failing case.
    ASSERT_FALSE(failed) << static_cast<int>(c.operation);
    EXPECT_EQ(failed.error().Code(), code) << failed.error().Text();
    EXPECT_EQ(files.Calls(c.operation), 1) << static_cast<int>(c.operation);
    EXPECT_TRUE(c.untouched()) << static_cast<int>(c.operation);
    // The fault fired once: the same call now goes through.
    reset();
    // The same wrapper is reused, so this second call shows the fault was used up by the first.
    EXPECT_TRUE(c.call(files)) << static_cast<int>(c.operation);
    EXPECT_EQ(files.Calls(c.operation), 2) << static_cast<int>(c.operation);
  }
}

// The Lstat before arming counts in Calls() but not toward nth. The nth count starts at FailOn, so
// the two faults below hit the third and fourth calls after arming.
TEST_F(FaultyFilesTest, FailsTheNthCallCountedFromArming) {
  FaultyFiles files(sim_);
  ASSERT_TRUE(files.Lstat(R"(C:\work)"));
  files.FailOn(FileOperation::kLstat, kErrorAccessDenied, 3);
  files.FailOn(FileOperation::kLstat, kErrorSharingViolation, 4);
  EXPECT_TRUE(files.Lstat(R"(C:\work)"));
  EXPECT_TRUE(files.Lstat(R"(C:\work)"));
  // Third call since arming and fourth overall: the first fault fires here.
  auto third = files.Lstat(R"(C:\work)");
  ASSERT_FALSE(third);
  // The failure text gives the operation, the path and the message for the code.
  EXPECT_EQ(third.error().Text(), R"(lstat C:\work: Access is denied.)");
  auto fourth = files.Lstat(R"(C:\work)");
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().Code(), kErrorSharingViolation);
  // Both faults have fired, so this sixth call succeeds and the total count is 6.
  EXPECT_TRUE(files.Lstat(R"(C:\work)"));
  EXPECT_EQ(files.Calls(FileOperation::kLstat), 6);

  // Armed for the second call, then cleared before it comes, so both calls below go through.
  files.FailOn(FileOperation::kLstat, kErrorAccessDenied, 2);
  files.ClearFaults();
  EXPECT_TRUE(files.Lstat(R"(C:\work)"));
  EXPECT_TRUE(files.Lstat(R"(C:\work)"));
}

// Uses the owning constructor, and checks that Write is counted across every file the wrapper
// hands out.
TEST_F(FaultyFilesTest, CountsWritesOverEveryFileAndRecordsCreatedFiles) {
  auto owned = std::make_unique<SimFiles>(host_.path());
  FaultyFiles files(std::move(owned));
  files.FailOn(FileOperation::kWrite, kErrorAccessDenied, 2);
  ASSERT_TRUE(WriteNew(files, R"(C:\work\one)", "1"));
  // The first file's write was call 1, so this file's write is call 2 and fails.
  auto second = WriteNew(files, R"(C:\work\two)", "2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), R"(write C:\work\two: Access is denied.)");
  // The second path is recorded because CreateExclusive succeeded; only the later write failed.
  EXPECT_EQ(files.Created(), (std::vector<std::string>{R"(C:\work\one)", R"(C:\work\two)"}));
  // What a test of a store checks after a failed save: the temporary file
  // it created is gone.
  ASSERT_TRUE(files.DeleteFile(R"(C:\work\two)"));
  const std::vector<std::string> created = files.Created();
  EXPECT_TRUE(files.Lstat(created[0]));
  auto gone = files.Lstat(created[1]);
  ASSERT_FALSE(gone);
  // A deleted path then fails Lstat with kErrorFileNotFound.
  EXPECT_EQ(gone.error().Code(), kErrorFileNotFound);
}

}  // namespace
}  // namespace tvn::windows
