/*
 * Tests Store::Remove on a simulated machine. Each test builds a fresh TestMachine, fills it
 * through storeTwoMeshes, removes one mesh, and then checks the result three ways: through the
 * store's own reads, through the decrypted state text, and through the count of ReplaceFile calls.
 * A rise of one in that count means the state was written once, and no rise means nothing was
 * written. The fault test arms one failing file operation per run and expects the state bytes to
 * stay unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/windows_error.h"
#include "platform/windowsstate/store.h"
#include "platform/windowsstate/test_enrollments.h"
#include "platform/windowsstate/test_machine.h"

namespace tvn::windowsstate {
namespace {

using test::TestCheckpoint;
using test::TestMachine;
using test::TestNetworkKey;
using windows::FileOperation;

// Used for every call that is meant to run; the cancellation test makes its own ended context
// instead.
const Context kBackground = Context::Background();

// Gives mesh index a listen port of 51000 plus index, so meshes 1 and 2 get 51001 and 51002 and do
// not collide on a port when both are stored; the tests rebuild the same index later to name the
// same profile ID again.
meshprofile::Enrollment mustEnrollment(std::uint32_t index) {
  meshprofile::EnrollmentOptions options;
  options.ListenPort = static_cast<std::uint16_t>(51000 + index);
  Result<meshprofile::Enrollment> made = test::TestEnrollment(index, options);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in a function
  // returning void.
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  return made.value();
}

// Two meshes, each with a Network Key and a checkpoint.
void storeTwoMeshes(Store& store) {
  // Only indices 1 and 2 are stored; the not-found test uses index 3 as a mesh that is never
  // saved.
  for (const std::uint32_t index : {1u, 2u}) {
    const meshprofile::Enrollment enrollment = mustEnrollment(index);
    const std::string id = enrollment.Profile().ID;
    // ASSERT inside this void helper returns only from the helper, so a failed setup lets the
    // calling test go on and fail on its own checks.
    ASSERT_TRUE(store.SaveIfAbsent(kBackground, enrollment).has_value());
    ASSERT_TRUE(store.SetNetworkKey(kBackground, id, TestNetworkKey(index)).has_value());
    ASSERT_TRUE(store.Checkpoints(id)
                    ->Save(kBackground, TestCheckpoint(index, "r" + std::to_string(index), false))
                    .has_value());
  }
}

// Removing mesh 1 must cost exactly one write, must drop its enrollment, key and checkpoint, and
// must leave mesh 2 intact.
TEST(StoreRemoveTest, RemovesTheEnrollmentItsKeyAndItsCheckpointInOneWrite) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  storeTwoMeshes(*store);
  const std::string gone = mustEnrollment(1).Profile().ID;
  const std::string kept = mustEnrollment(2).Profile().ID;
  // Baseline taken after the setup writes, so the comparison below counts only Remove's own
  // writes.
  const int replaces = machine.files().Calls(FileOperation::kReplaceFile);

  ASSERT_TRUE(store->Remove(kBackground, gone).has_value());
  EXPECT_EQ(machine.files().Calls(FileOperation::kReplaceFile), replaces + 1);

  EXPECT_TRUE(store->Load(kBackground, gone).error().SameAs(ErrNotFound));
  EXPECT_TRUE(store->NetworkKey(kBackground, gone).error().SameAs(ErrNotFound));
  // Searching the whole decrypted file catches the ID or the key left under any member, not only
  // where Load and NetworkKey look.
  const std::string plaintext = machine.StatePlaintext();
  EXPECT_EQ(plaintext.find(gone), std::string::npos) << plaintext;
  EXPECT_EQ(plaintext.find(TestNetworkKey(1)), std::string::npos) << plaintext;

  // The other mesh is as it was.
  Result<std::vector<meshprofile::Enrollment>> all = store->LoadAll(kBackground);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_TRUE((*all)[0].Equal(mustEnrollment(2)));
  EXPECT_EQ(store->NetworkKey(kBackground, kept).value().Key, TestNetworkKey(2));
  EXPECT_EQ(store->Checkpoints(kept)->Load(kBackground).value(), TestCheckpoint(2, "r2", false));

  // A mesh joined again after it was left starts without key or checkpoint.
  ASSERT_TRUE(store->SaveIfAbsent(kBackground, mustEnrollment(1)).has_value());
  // The mesh exists again, so the lookup succeeds with Present false rather than failing with
  // ErrNotFound.
  EXPECT_FALSE(store->NetworkKey(kBackground, gone).value().Present);
  EXPECT_TRUE(checkpoint::isZeroCheckpoint(store->Checkpoints(gone)->Load(kBackground).value()));
}

// A miss must fail before any write, both when no state file exists and when the file holds other
// meshes.
TEST(StoreRemoveTest, AnUnknownMeshIsNotFoundAndNothingIsWritten) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(
      store->Remove(kBackground, mustEnrollment(1).Profile().ID).error().SameAs(ErrNotFound));
  // The state file did not exist, and the failed removal must not have created it.
  EXPECT_FALSE(machine.StateBytes().has_value());

  storeTwoMeshes(*store);
  // Snapshot of the encrypted bytes, compared whole after the miss to prove the file was not
  // rewritten.
  const std::optional<std::vector<std::uint8_t>> before = machine.StateBytes();
  const int replaces = machine.files().Calls(FileOperation::kReplaceFile);
  EXPECT_TRUE(
      store->Remove(kBackground, mustEnrollment(3).Profile().ID).error().SameAs(ErrNotFound));
  EXPECT_EQ(machine.files().Calls(FileOperation::kReplaceFile), replaces);
  EXPECT_EQ(machine.StateBytes(), before);
}

// Each step of the write failing leaves the file byte for byte as it was,
// and the next removal succeeds.
TEST(StoreRemoveTest, AFailedWriteLeavesTheStateAsItWas) {
  // One step of the write path to make fail, with the Windows error code it should fail with.
  struct fault {
    FileOperation operation;
    std::uint32_t code;
  };
  const fault faults[] = {
      {FileOperation::kCreateExclusive, windows::kErrorAccessDenied},
      {FileOperation::kWrite, 112},  // ERROR_DISK_FULL
      {FileOperation::kFlush, 112},
      {FileOperation::kReplaceFile, windows::kErrorSharingViolation},
  };
  // A fresh machine per fault, so every run starts from the same two stored meshes with nothing
  // armed.
  for (const fault& f : faults) {
    SCOPED_TRACE(static_cast<int>(f.operation));
    TestMachine machine;
    const std::shared_ptr<Store> store = machine.MustNew();
    ASSERT_NE(store, nullptr);
    storeTwoMeshes(*store);
    const std::optional<std::vector<std::uint8_t>> before = machine.StateBytes();
    const std::string id = mustEnrollment(1).Profile().ID;

    machine.files().FailOn(f.operation, f.code);
    Result<void> removed = store->Remove(kBackground, id);
    ASSERT_FALSE(removed.has_value());
    // The Windows code must survive into the returned error, not only cause a failure.
    EXPECT_TRUE(windows::HasWindowsCode(removed.error(), f.code)) << removed.error().Text();
    EXPECT_EQ(machine.StateBytes(), before);
    // The store still reports mesh 1's key, so what it reports agrees with the unchanged file.
    EXPECT_EQ(store->NetworkKey(kBackground, id).value().Key, TestNetworkKey(1));

    ASSERT_TRUE(store->Remove(kBackground, id).has_value());
    EXPECT_TRUE(store->Load(kBackground, id).error().SameAs(ErrNotFound));
  }
}

// A context cancelled before the call must stop Remove, and the mesh must stay stored.
TEST(StoreRemoveTest, AnEndedContextRemovesNothing) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  storeTwoMeshes(*store);
  const CancelContext ended = WithCancel(kBackground);
  ended.cancel();
  const std::string id = mustEnrollment(1).Profile().ID;
  EXPECT_TRUE(store->Remove(ended.context, id).error().SameAs(kErrCanceled));
  // Loaded through the background context, which shows mesh 1 is still present after the refused
  // removal.
  EXPECT_TRUE(store->Load(kBackground, id).has_value());
}

}  // namespace
}  // namespace tvn::windowsstate
