// Failures of the file system and of the protection layer, step by step: each
// is reported with its context and Windows code, and none damages the state
// file or leaves a replacement file behind.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/windows/path.h"
#include "platform/windows/windows_error.h"
#include "platform/windowsstate/store.h"
#include "platform/windowsstate/test_enrollments.h"
#include "platform/windowsstate/test_machine.h"

namespace tvn::windowsstate {
namespace {

using test::kRoot;
using test::TestMachine;
using test::TestNetworkKey;
using windows::FileOperation;

// One background context, shared by every store call in these tests.
const Context kBackground = Context::Background();

// Reports a failed TestEnrollment without stopping and returns a default Enrollment, so the test
// goes on and reports further failures.
meshprofile::Enrollment MustEnrollment(std::uint32_t index) {
  Result<meshprofile::Enrollment> made = test::TestEnrollment(index);
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  return made.value_or(meshprofile::Enrollment());
}

// The outcome of an operation without its value.
template <class T>
Result<void> Outcome(const Result<T>& result) {
  if (!result) return result.error();
  return {};
}

// A failure must meet two conditions: its text starts with the step's context, and the injected
// Windows code can still be found in the error through HasWindowsCode.
void ExpectFailure(const Result<void>& result, std::string_view prefix, std::uint32_t code,
                   std::string_view what) {
  if (result) {
    ADD_FAILURE() << what << ": succeeded";
    return;
  }
  EXPECT_TRUE(result.error().Text().starts_with(prefix)) << what << ": " << result.error().Text();
  EXPECT_TRUE(windows::HasWindowsCode(result.error(), code))
      << what << ": " << result.error().Text();
}

// One injected failure: the file operation that fails, the Windows code it returns, and the
// context prefix the reported error must start with.
struct StepFault {
  FileOperation operation;
  std::uint32_t code;
  std::string_view message;
};

const StepFault kWriteSteps[] = {
    {FileOperation::kCreateExclusive, windows::kErrorAccessDenied,
     "creating Windows state replacement: "},
    {FileOperation::kWrite, windows::kErrorNotEnoughMemory, "writing Windows state replacement: "},
    {FileOperation::kFlush, windows::kErrorInvalidHandle, "flushing Windows state replacement: "},
    {FileOperation::kClose, windows::kErrorInvalidHandle, "closing Windows state replacement: "},
    {FileOperation::kApplySecurity, windows::kErrorAccessDenied,
     "securing Windows state replacement: "},
    {FileOperation::kReplaceFile, windows::kErrorSharingViolation,
     "replacing Windows controller state: "},
};

// Every write step is failed twice: once while no state file exists yet, through SaveIfAbsent, and
// once while rewriting an existing file, through SetNetworkKey.
TEST(FaultsTest, FailedWriteStepLeavesTheOldFileAndNoReplacement) {
  for (const StepFault& step : kWriteSteps) {
    for (const bool firstWrite : {true, false}) {
      const std::string what =
          std::string(step.message) + (firstWrite ? " (first write)" : " (replacing)");
      TestMachine machine;
      const std::shared_ptr<Store> store = machine.MustNew();
      ASSERT_NE(store, nullptr);
      const meshprofile::Enrollment stored = MustEnrollment(1);
      const std::string id = stored.Profile().ID;
      if (!firstWrite) {
        ASSERT_TRUE(store->SaveIfAbsent(kBackground, stored).has_value());
      }
      // The state's bytes and the root's listing are taken before the fault is armed, so the
      // checks below compare against them.
      const std::optional<std::vector<std::uint8_t>> before = machine.StateBytes();
      const std::vector<std::string> entries = machine.RootEntries();

      machine.files().FailOn(step.operation, step.code);
      const Result<void> result = firstWrite
                                      ? Outcome(store->SaveIfAbsent(kBackground, stored))
                                      : store->SetNetworkKey(kBackground, id, TestNetworkKey(1));
      ExpectFailure(result, step.message, step.code, what);

      EXPECT_EQ(machine.StateBytes(), before) << what;
      EXPECT_EQ(machine.RootEntries(), entries) << what;
      // Every file the store created during the failed run, the replacement above all, must be
      // gone.
      for (const std::string& created : machine.files().Created()) {
        EXPECT_FALSE(machine.sim().Lstat(created).has_value()) << what << ": " << created;
      }
      // The state reads as before and the next write goes through.
      Result<std::vector<meshprofile::Enrollment>> all = store->LoadAll(kBackground);
      ASSERT_TRUE(all.has_value()) << what << ": " << all.error().Text();
      EXPECT_EQ(all->size(), firstWrite ? 0u : 1u) << what;
      // The save that follows succeeds, and afterwards the root holds only the state file.
      ASSERT_TRUE(store->SaveIfAbsent(kBackground, MustEnrollment(2)).has_value()) << what;
      EXPECT_EQ(machine.RootEntries(), std::vector<std::string>{std::string(kStateFileName)})
          << what;
    }
  }
}

// Both the write and the cleanup deletion fail. The reported error is still the write failure with
// its code, the deletion is attempted exactly once, and no state file appears.
TEST(FaultsTest, ReplacementThatCannotBeDeletedKeepsTheWriteError) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  machine.files().FailOn(FileOperation::kWrite, windows::kErrorNotEnoughMemory);
  machine.files().FailOn(FileOperation::kDeleteFile, windows::kErrorAccessDenied);
  Result<SaveResult> result = store->SaveIfAbsent(kBackground, MustEnrollment(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Text().starts_with("writing Windows state replacement: "))
      << result.error().Text();
  EXPECT_TRUE(windows::HasWindowsCode(result.error(), windows::kErrorNotEnoughMemory));
  EXPECT_EQ(machine.files().Calls(FileOperation::kDeleteFile), 1);
  EXPECT_FALSE(machine.StateBytes().has_value());
}

// Two saves create two replacement files. Each lies directly in the root, and each name matches
// ".tvn-state-" followed by digits and ".tmp". The two names differ.
TEST(FaultsTest, ReplacementsAreRandomlyNamedInTheRoot) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->SaveIfAbsent(kBackground, MustEnrollment(1)).has_value());
  ASSERT_TRUE(store->SaveIfAbsent(kBackground, MustEnrollment(2)).has_value());
  const std::vector<std::string> created = machine.files().Created();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_NE(created[0], created[1]);
  const std::regex name(R"(\.tvn-state-[0-9]+\.tmp)");
  for (const std::string& path : created) {
    EXPECT_EQ(windows::path::Dir(path), kRoot) << path;
    EXPECT_TRUE(std::regex_match(windows::path::Base(path), name)) << path;
  }
}

// The first exclusive create fails because the file exists. A second name is drawn and that create
// succeeds, so exactly two creates happen and no extra file remains.
TEST(FaultsTest, TakenReplacementNameIsDrawnAgain) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  machine.files().FailOn(FileOperation::kCreateExclusive, windows::kErrorFileExists);
  ASSERT_TRUE(store->SaveIfAbsent(kBackground, MustEnrollment(1)).has_value());
  EXPECT_EQ(machine.files().Calls(FileOperation::kCreateExclusive), 2);
  EXPECT_EQ(machine.RootEntries(), std::vector<std::string>{std::string(kStateFileName)});
}

// Each failing step of a load is reported with its own context prefix and keeps its Windows code.
TEST(FaultsTest, FailedReadIsReportedWithItsStep) {
  const StepFault steps[] = {
      {FileOperation::kLstat, windows::kErrorAccessDenied, "inspecting Windows controller state: "},
      {FileOperation::kAttributes, windows::kErrorAccessDenied,
       "inspecting protected Windows path: "},
      {FileOperation::kReadFile, windows::kErrorSharingViolation,
       "reading Windows controller state: "},
  };
  for (const StepFault& step : steps) {
    TestMachine machine;
    const std::shared_ptr<Store> store = machine.MustNew();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->SaveIfAbsent(kBackground, MustEnrollment(1)).has_value());
    machine.files().FailOn(step.operation, step.code);
    ExpectFailure(Outcome(store->LoadAll(kBackground)), step.message, step.code, step.message);
  }
}

// A missing state file and a missing directory both load as an empty state rather than as an
// error, even though a save was made before.
TEST(FaultsTest, MissingStateFileOrDirectoryReadsAsEmpty) {
  for (const std::uint32_t code : {windows::kErrorFileNotFound, windows::kErrorPathNotFound}) {
    TestMachine machine;
    const std::shared_ptr<Store> store = machine.MustNew();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->SaveIfAbsent(kBackground, MustEnrollment(1)).has_value());
    machine.files().FailOn(FileOperation::kLstat, code);
    Result<std::vector<meshprofile::Enrollment>> all = store->LoadAll(kBackground);
    ASSERT_TRUE(all.has_value()) << code << ": " << all.error().Text();
    EXPECT_TRUE(all->empty()) << code;
  }
}

// When New cannot create the directories or read an owner, it fails with that step's context and
// keeps the Windows code.
TEST(FaultsTest, FailedDirectoryStepFailsNew) {
  const StepFault steps[] = {
      {FileOperation::kCreateDirectories, windows::kErrorAccessDenied,
       "creating protected Windows state directory: "},
      {FileOperation::kReadOwner, windows::kErrorAccessDenied,
       "inspecting protected Windows path: "},
  };
  for (const StepFault& step : steps) {
    TestMachine machine;
    machine.files().FailOn(step.operation, step.code);
    Result<std::shared_ptr<Store>> store = New(machine.files(), machine.protection(), kRoot);
    ExpectFailure(Outcome(store), step.message, step.code, step.message);
  }

  // Securing the directory fails with the facility's own error.
  TestMachine machine;
  // The vendor folder is secured first, the root second.
  machine.files().FailOn(FileOperation::kApplySecurity, windows::kErrorAccessDenied, 2);
  // The second security application, the one on the root, fails.
  Result<std::shared_ptr<Store>> store = New(machine.files(), machine.protection(), kRoot);
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(windows::HasWindowsCode(store.error(), windows::kErrorAccessDenied));
  // The error is the facility's own text, "set security", the root and the Windows error, with no
  // prefix from the store added.
  EXPECT_EQ(store.error().Text(), "set security " + std::string(kRoot) + ": " +
                                      windows::WindowsError(windows::kErrorAccessDenied).Text());
}

// Protection that fails, or hands back a blob of a chosen size.
class BrokenProtection : public windows::DataProtection {
 public:
  // With no size given, Protect fails. Otherwise it returns a blob of `blobSize` bytes, each set
  // to 1.
  explicit BrokenProtection(std::optional<std::size_t> blobSize) : blobSize_(blobSize) {}
  Result<std::vector<std::uint8_t>> Protect(std::span<const std::uint8_t>,
                                            std::optional<std::string_view>,
                                            windows::ProtectionScope) override {
    if (!blobSize_) return windows::WindowsError(windows::kErrorInvalidData);
    return std::vector<std::uint8_t>(*blobSize_, 1);
  }
  // Unprotect always fails, so a store built on this protection can write state but never read it
  // back.
  Result<windows::Unprotected> Unprotect(std::span<const std::uint8_t>) override {
    return windows::WindowsError(windows::kErrorInvalidData);
  }

 private:
  std::optional<std::size_t> blobSize_;
};

TEST(FaultsTest, FailedOrOversizedProtectionWritesNothing) {
  {
    TestMachine machine;
    BrokenProtection protection(std::nullopt);
    Result<std::shared_ptr<Store>> store = New(machine.files(), protection, kRoot);
    ASSERT_TRUE(store.has_value());
    ExpectFailure(Outcome((*store)->SaveIfAbsent(kBackground, MustEnrollment(1))),
                  "protecting Windows controller state: ", windows::kErrorInvalidData, "protect");
    EXPECT_EQ(machine.files().Calls(FileOperation::kCreateExclusive), 0);
  }
  // Both 0 and kMaxProtectedBytes + 1 lie outside the accepted range of 1 to kMaxProtectedBytes.
  // Each is refused as ErrStateTooLarge before any replacement file is created.
  for (const std::size_t size : {std::size_t{0}, std::size_t{kMaxProtectedBytes + 1}}) {
    TestMachine machine;
    BrokenProtection protection(size);
    Result<std::shared_ptr<Store>> store = New(machine.files(), protection, kRoot);
    ASSERT_TRUE(store.has_value());
    Result<SaveResult> saved = (*store)->SaveIfAbsent(kBackground, MustEnrollment(1));
    ASSERT_FALSE(saved.has_value()) << size;
    EXPECT_TRUE(saved.error().SameAs(ErrStateTooLarge)) << size << ": " << saved.error().Text();
    EXPECT_EQ(machine.files().Calls(FileOperation::kCreateExclusive), 0) << size;
  }
  // The largest blob allowed is written.
  TestMachine machine;
  BrokenProtection protection(kMaxProtectedBytes);
  Result<std::shared_ptr<Store>> store = New(machine.files(), protection, kRoot);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->SaveIfAbsent(kBackground, MustEnrollment(1)).has_value());
  // value_or gives an empty vector when no file exists, so a missing file shows up as a size
  // mismatch instead of a crash.
  EXPECT_EQ(machine.StateBytes().value_or(std::vector<std::uint8_t>{}).size(), kMaxProtectedBytes);
}

}  // namespace
}  // namespace tvn::windowsstate
