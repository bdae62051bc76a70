/*
 * Tests the Windows state store end to end on a simulated machine: New and DefaultRoot, saving and
 * loading enrollments, Network Keys, checkpoints, and the protected state file. Each test makes
 * its own TestMachine, which supplies simulated files, data protection and security descriptors.
 * Most tests count calls per FileOperation to prove whether the store read, created or replaced
 * the state file. Fixture strings pin the exact plaintext the store writes. Small wrappers sit
 * between the store and the simulation, either to report a reparse attribute or to inspect the
 * buffers handed to protection and to the file.
 */
#include "platform/windowsstate/store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/windows_error.h"
#include "platform/windowsstate/test_enrollments.h"
#include "platform/windowsstate/test_machine.h"

namespace tvn::windowsstate {
namespace {

using test::kRoot;
using test::kStatePath;
using test::TestCheckpoint;
using test::TestMachine;
using test::TestNetworkKey;
using test::TestRecord;
using windows::FileOperation;

// Never cancelled in these tests; the cancellation test makes its own ended context.
const Context kBackground = Context::Background();

// Two meshes, the first in byte order with every option; the records are
// those of the enrollment record format, embedded without their line feed.
const std::string kFixtureEnrollments =
    R"({"version":1,"enrollments":{"mesh-731de510af54be9801d1da4a234c8da5873ce85a1a232d138a415c6d2d986a59":)"
    R"({"version":2)"
    R"(,"profile_id":"mesh-731de510af54be9801d1da4a234c8da5873ce85a1a232d138a415c6d2d986a59")"
    R"(,"talvane_origin":"https://talvane.example.net")"
    R"(,"talvane_url":"https://talvane.example.net/peer")"
    R"(,"invite":"00000001-0000-4000-8000-000000001eef")"
    R"(,"node_id":"node-3d435a0c7654c2cb75bc")"
    R"(,"mesh_prefix":"fd5c:5298:fa9d:d0be::/64")"
    R"(,"local_address":"fd5c:5298:fa9d:d0be:3483:d65c:14a2:e11c/128")"
    R"(,"ipv4_mesh_prefix":"10.0.0.0/8")"
    R"(,"ipv4_local_address":"10.234.87.128/32")"
    R"(,"interface_id":"tvn-731de510af")"
    R"(,"public_key":"u6VNfOvgH6CbUTwdfyVaxIy7/jizNxevP1OLGtClex8=")"
    R"(,"private_key":"cJ9Wdl9zqgl8v4g6nz0eYIZQBHCwlxVEwMC5WDFto2k=")"
    R"(,"refresh_seconds":300)"
    R"(,"advertised_endpoint":"vpn.example.com:51820")"
    R"(,"persistent_keepalive":25)"
    R"(,"listen_port":51820)"
    R"(,"created_at":"2024-05-06T07:08:09Z"})"
    R"(,"mesh-aad884f3fa3666e12eb7892fee04e6976e3b9c50860ecc55a834cc829c99262b":)"
    R"({"version":2)"
    R"(,"profile_id":"mesh-aad884f3fa3666e12eb7892fee04e6976e3b9c50860ecc55a834cc829c99262b")"
    R"(,"talvane_origin":"https://talvane.example.net")"
    R"(,"talvane_url":"https://talvane.example.net/peer")"
    R"(,"invite":"00000002-0000-4000-8000-000000003dde")"
    R"(,"node_id":"node-3882de7f2c832bc9d571")"
    R"(,"mesh_prefix":"fd1b:72a2:b709:c837::/64")"
    R"(,"local_address":"fd1b:72a2:b709:c837:7b33:db21:3590:d051/128")"
    R"(,"ipv4_mesh_prefix":"10.0.0.0/8")"
    R"(,"ipv4_local_address":"10.143.235.139/32")"
    R"(,"interface_id":"tvn-aad884f3fa")"
    R"(,"public_key":"ukA5K9qfa1g6f1mEvaf5uk2IKZUJTExYABr8zrbuBxA=")"
    R"(,"private_key":"WCFYdKzn2jC0JD5xgecmrs928vigEy4M5RkcwjHdyWY=")"
    R"(,"refresh_seconds":300)"
    R"(,"created_at":"2024-05-06T07:08:09Z"})"
    R"(})";
// Without keys the file has an empty checkpoints object and no network_keys member at all; the
// last brace closes the top-level object that kFixtureEnrollments leaves open.
const std::string kFixtureWithoutExtras = kFixtureEnrollments + R"(,"checkpoints":{}})";

// Checkpoint members left out when empty or false, texts with HTML-safe
// escapes, Network Keys in byte order of the profile IDs.
const std::string kFixtureFull =
    kFixtureEnrollments +
    R"(,"checkpoints":{"mesh-731de510af54be9801d1da4a234c8da5873ce85a1a232d138a415c6d2d986a59":)"
    R"({"revision":"r42\u003c\u0026\u003e",)"
    R"("snapshot_digest":"9dead8c893de151905b9edef651692b4b8734b4d44e879aedf8a9dc50c179f97",)"
    R"("scope_digest":"cae61b0b25d8cbac9cb1de1f2173a524403922b6acc69de7e8cd3a4afe297be2",)"
    R"("pending":true},"mesh-aad884f3fa3666e12eb7892fee04e6976e3b9c50860ecc55a834cc829c99262b":)"
    R"({"snapshot_digest":"bba18d5c237754679936cbb6e4ac689f4571e0b7a8edab940de9d9b4bbafd8f0",)"
    R"("scope_digest":"312ae9197d0b41ce402358cba865a306ae9b8f1cab5e279ed3473f9a0d508cda"}},)"
    R"("network_keys":{"mesh-731de510af54be9801d1da4a234c8da5873ce85a1a232d138a415c6d2d986a59":"MMMCoeC7NFC4RseCmTjQyEG490VNV/2BxeSnXnyaNZQ=",)"
    R"("mesh-aad884f3fa3666e12eb7892fee04e6976e3b9c50860ecc55a834cc829c99262b":"U3bmBaMCmegrFnQJuAsOo7ejgLAm7cQkQauIpNWt4js="}})";

// A failed build is reported and turned into a default Enrollment instead of reading value() from
// an error; a default enrollment is the one SaveIfAbsent refuses with ErrCorruptRecord.
meshprofile::Enrollment MustEnrollment(std::uint32_t index,
                                       const meshprofile::EnrollmentOptions& options = {},
                                       std::uint16_t version = 2, std::uint32_t variant = 0) {
  Result<meshprofile::Enrollment> made = test::TestEnrollment(index, options, version, variant);
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  return made.value_or(meshprofile::Enrollment());
}

// Adds no escaping, which is enough for the profile IDs it wraps here.
std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// An unexpected success is a failure of its own; otherwise the error must match want by SameAs,
// and its text is printed to help diagnose a mismatch.
void ExpectError(const Result<void>& result, const Error& want, std::string_view what) {
  if (result) {
    ADD_FAILURE() << what << ": succeeded";
    return;
  }
  EXPECT_TRUE(result.error().SameAs(want)) << what << ": " << result.error().Text();
}

// Same check for results that carry a value, so the value-returning store calls can be asserted in
// one line.
template <class T>
void ExpectError(const Result<T>& result, const Error& want, std::string_view what) {
  if (result) {
    ADD_FAILURE() << what << ": succeeded";
    return;
  }
  EXPECT_TRUE(result.error().SameAs(want)) << what << ": " << result.error().Text();
}

// Every operation of the store (and of a checkpoint store), each expected to
// fail with `want`.
void ExpectEveryOperationFails(Store& store, const Error& want, std::string_view what) {
  // Mesh 1 stands for a stored mesh and mesh 50 for a new one, so both paths of SaveIfAbsent are
  // tried whether or not the state really holds mesh 1.
  const meshprofile::Enrollment stored = MustEnrollment(1);
  const meshprofile::Enrollment fresh = MustEnrollment(50);
  const std::string id = stored.Profile().ID;
  ExpectError(store.LoadAll(kBackground), want, std::string(what) + ": LoadAll");
  ExpectError(store.Load(kBackground, id), want, std::string(what) + ": Load");
  ExpectError(store.SaveIfAbsent(kBackground, fresh), want, std::string(what) + ": SaveIfAbsent");
  ExpectError(store.SaveIfAbsent(kBackground, stored), want,
              std::string(what) + ": SaveIfAbsent of a stored mesh");
  ExpectError(store.NetworkKey(kBackground, id), want, std::string(what) + ": NetworkKey");
  ExpectError(store.SetNetworkKey(kBackground, id, TestNetworkKey(1)), want,
              std::string(what) + ": SetNetworkKey");
  ExpectError(store.ClearNetworkKey(kBackground, id), want,
              std::string(what) + ": ClearNetworkKey");
  // The checkpoint store from Checkpoints(id) shares the state file, so it must fail with the same
  // error.
  ExpectError(store.Checkpoints(id)->Load(kBackground), want,
              std::string(what) + ": checkpoint Load");
  ExpectError(store.Checkpoints(id)->Save(kBackground, TestCheckpoint(1, "r", false)), want,
              std::string(what) + ": checkpoint Save");
}

// A missing state file reads as empty everywhere and is never created by a read.
TEST(StoreTest, NoStateFileReadsAsEmptyAndCreatesNothing) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  const std::string id = MustEnrollment(1).Profile().ID;

  Result<std::vector<meshprofile::Enrollment>> all = store->LoadAll(kBackground);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_TRUE(all->empty());
  ExpectError(store->Load(kBackground, id), ErrNotFound, "Load");
  ExpectError(store->NetworkKey(kBackground, id), ErrNotFound, "NetworkKey");
  // Unlike Load and NetworkKey, a checkpoint of an unknown mesh reads as the zero checkpoint
  // instead of ErrNotFound.
  Result<checkpoint::Checkpoint> checkpoint = store->Checkpoints(id)->Load(kBackground);
  ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().Text();
  EXPECT_TRUE(checkpoint::isZeroCheckpoint(*checkpoint));

  // The root stays empty and no exclusive create was tried, so the reads did not write anything.
  EXPECT_TRUE(machine.RootEntries().empty());
  EXPECT_EQ(machine.files().Calls(FileOperation::kCreateExclusive), 0);
}

// New accepts only an absolute root and stores it in cleaned form.
TEST(StoreTest, NewNeedsAnAbsoluteRootAndCleansIt) {
  TestMachine machine;
  // The empty path, a relative path, a path rooted on the current drive, and a path relative to a
  // drive's current directory are each refused.
  for (const std::string_view root :
       {"", R"(ProgramData\Talvane)", R"(\ProgramData\Talvane)", R"(C:ProgramData\Talvane)"}) {
    Result<std::shared_ptr<Store>> store = New(machine.files(), machine.protection(), root);
    ExpectError(store, ErrRootNotAbsolute, root);
  }
  // Refusal comes before any directory is made.
  EXPECT_EQ(machine.files().Calls(FileOperation::kCreateDirectories), 0);

  // The forward slash, the doubled backslash, the '.' and 'x\..' segments and the trailing
  // separator all clean away, leaving exactly kRoot.
  Result<std::shared_ptr<Store>> store =
      New(machine.files(), machine.protection(), R"(C:/ProgramData\\Quenlor\.\x\..\Talvane\)");
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  EXPECT_EQ((*store)->Root(), kRoot);
  // New itself creates the root directory.
  EXPECT_TRUE(std::filesystem::is_directory(machine.Host(kRoot)));
  // No file is read before an operation asks for one.
  EXPECT_EQ(machine.files().Calls(FileOperation::kLstat), 0);
  EXPECT_EQ(machine.files().Calls(FileOperation::kReadFile), 0);
}

// Each New sets kDirectorySDDL on the root and its parent folder, even when a looser descriptor
// was put there since.
TEST(StoreTest, NewAppliesTheDirectoryRulesEveryTime) {
  TestMachine machine;
  ASSERT_NE(machine.MustNew(), nullptr);
  // MustNew runs New, so the rules are in place right after the first call.
  EXPECT_EQ(machine.sim().ReadSecurity(kRoot).value_or(""), kDirectorySDDL);
  // The vendor folder gets the same rules; ProgramData keeps its own.
  EXPECT_EQ(machine.sim().ReadSecurity(R"(C:\ProgramData\Quenlor)").value_or(""), kDirectorySDDL);
  EXPECT_EQ(machine.sim().ReadSecurity(R"(C:\ProgramData)").value_or(""),
            windows::kSimInheritedSecurity);

  // In SDDL this grants Everyone full access, standing for a descriptor loosened after setup.
  const std::string loose = "O:BAG:BAD:(A;;FA;;;WD)";
  ASSERT_TRUE(machine.sim().ApplySecurity(kRoot, loose).has_value());
  // A second New must put the strict rules back.
  ASSERT_NE(machine.MustNew(), nullptr);
  EXPECT_EQ(machine.sim().ReadSecurity(kRoot).value_or(""), kDirectorySDDL);
}

// DefaultRoot resolves to kRoot; when the known-folder lookup fails, the error is prefixed and
// keeps the Windows code.
TEST(StoreTest, DefaultRootIsUnderProgramData) {
  TestMachine machine;
  Result<std::string> root = DefaultRoot(machine.files());
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  EXPECT_EQ(*root, kRoot);

  machine.files().FailOn(FileOperation::kKnownFolderPath, windows::kErrorFileNotFound);
  root = DefaultRoot(machine.files());
  ASSERT_FALSE(root.has_value());
  EXPECT_TRUE(root.error().Text().starts_with("locating ProgramData: ")) << root.error().Text();
  EXPECT_TRUE(windows::HasWindowsCode(root.error(), windows::kErrorFileNotFound));
}

// A root that is a directory link is refused with ErrReparsePoint.
TEST(StoreTest, RootThatIsALinkIsRefused) {
  TestMachine machine;
  const std::filesystem::path target = machine.Host(R"(C:\Elsewhere)");
  std::filesystem::create_directories(target);
  std::filesystem::create_directories(machine.Host(R"(C:\ProgramData\Quenlor)"));
  std::error_code linked;
  std::filesystem::create_directory_symlink(target, machine.Host(kRoot), linked);
  // The host filesystem behind the simulation may not allow directory links; the test is skipped
  // then, not failed.
  if (linked) GTEST_SKIP() << "no directory links on this host: " << linked.message();

  Result<std::shared_ptr<Store>> store = New(machine.files(), machine.protection(), kRoot);
  ExpectError(store, ErrReparsePoint, "New");
  // Only the vendor folder above it was secured.
  EXPECT_EQ(machine.files().Calls(FileOperation::kApplySecurity), 1);
}

// A folder of the state that a user made before the service or install, or
// one that leads elsewhere, is refused before anything is made or read
// beneath it.
TEST(StoreTest, FoldersAUserOwnsOrThatLeadElsewhereAreRefused) {
  // want is a reference member, bound to the error constants named in each row.
  const struct {
    std::string name;
    std::string folder;
    bool junction;  // else made by a standard user
    const Error& want;
  } cases[] = {
      {"vendor folder made by a user", R"(C:\ProgramData\Quenlor)", false, ErrUntrustedOwner},
      {"root made by a user", std::string(kRoot), false, ErrUntrustedOwner},
      {"vendor folder a junction", R"(C:\ProgramData\Quenlor)", true, ErrReparsePoint},
      {"root a junction", std::string(kRoot), true, ErrReparsePoint},
  };
  // Each row gets a fresh machine and its own empty target folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine machine;
    const std::filesystem::path elsewhere = machine.Host(R"(C:\Elsewhere)");
    std::filesystem::create_directories(elsewhere);
    ASSERT_TRUE(machine.sim().CreateDirectories(windows::path::Dir(c.folder)).has_value());
    if (c.junction) {
      if (Result<void> made = machine.sim().MakeJunction(c.folder, elsewhere); !made) {
        // A host without directory links (Wine) leaves this row to the
        // native run.
        std::printf("skipped %s: %s\n", c.folder.c_str(), made.error().Text().c_str());
        continue;
      }
    } else {
      // Makes the folder as a standard user so its owner is not trusted, then puts back the
      // default caller for New.
      machine.sim().SetCaller(
          windows::SimCaller{.userSid = std::string(windows::kSimUserSid), .administrator = false});
      ASSERT_TRUE(machine.sim().CreateDirectories(c.folder).has_value());
      machine.sim().SetCaller(windows::SimCaller{});
    }
    // New must refuse before making or securing anything under the bad folder.
    Result<std::shared_ptr<Store>> store = New(machine.files(), machine.protection(), kRoot);
    ASSERT_FALSE(store.has_value());
    EXPECT_TRUE(store.error().Is(c.want)) << store.error().Text();
    // Nothing was created through the junction.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    // The refused folder keeps whatever descriptor it had; the store did not apply its rules to
    // it.
    EXPECT_NE(machine.sim().ReadSecurity(c.folder).value_or(""), kDirectorySDDL);
  }
}

// Four saved meshes come back sorted by profile ID from LoadAll, and each one also loads alone.
TEST(StoreTest, SavedEnrollmentsLoadBackSortedAndTheFileIsPrivate) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  std::vector<meshprofile::Enrollment> saved;
  for (std::uint32_t i = 1; i <= 4; ++i) {
    // Ports 50001 to 50004 keep the four meshes clear of ErrPortInUse.
    saved.push_back(MustEnrollment(i, {.ListenPort = static_cast<std::uint16_t>(50000 + i)}));
    Result<SaveResult> result = store->SaveIfAbsent(kBackground, saved.back());
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_TRUE(result->Created);
    EXPECT_TRUE(result->Enrollment.Equal(saved.back()));
  }
  // Sorted the way LoadAll is expected to return them: by profile ID, not by save order.
  std::sort(saved.begin(), saved.end(),
            [](const auto& a, const auto& b) { return a.Profile().ID < b.Profile().ID; });

  Result<std::vector<meshprofile::Enrollment>> all = store->LoadAll(kBackground);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->size(), saved.size());
  for (std::size_t i = 0; i < saved.size(); ++i) {
    EXPECT_TRUE((*all)[i].Equal(saved[i])) << i;
    Result<meshprofile::Enrollment> one = store->Load(kBackground, saved[i].Profile().ID);
    ASSERT_TRUE(one.has_value()) << one.error().Text();
    EXPECT_TRUE(one->Equal(saved[i])) << i;
  }

  // Owner SYSTEM, full control for SYSTEM and the Administrators only, no
  // inheritance; and no replacement file left beside it.
  EXPECT_EQ(machine.sim().ReadSecurity(kStatePath).value_or(""),
            "O:SYG:SYD:PAI(A;;FA;;;SY)(A;;FA;;;BA)");
  // Only the state file is in the root, so no temporary replacement file was left after the
  // writes.
  EXPECT_EQ(machine.RootEntries(), std::vector<std::string>{std::string(kStateFileName)});
}

// A second join with the same settings returns the stored enrollment and writes nothing; a join
// with changed settings is refused.
TEST(StoreTest, RepeatedJoinReturnsTheStoredEnrollmentWithoutWriting) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  const meshprofile::EnrollmentOptions options = {
      .Endpoint = "vpn.example.com:51820", .PersistentKeepalive = 25, .ListenPort = 51820};
  const meshprofile::Enrollment stored = MustEnrollment(1, options);
  ASSERT_TRUE(store->SaveIfAbsent(kBackground, stored).has_value());
  const std::optional<std::vector<std::uint8_t>> before = machine.StateBytes();
  const int replaces = machine.files().Calls(FileOperation::kReplaceFile);

  // Another private key and creation time: the stored one comes back.
  const meshprofile::Enrollment again = MustEnrollment(1, options, 2, /*variant=*/1);
  // Guards the premise: if the variant did not change the private key, the check that the stored
  // key comes back would prove nothing.
  ASSERT_FALSE(again.PrivateKey() == stored.PrivateKey());
  Result<SaveResult> result = store->SaveIfAbsent(kBackground, again);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_FALSE(result->Created);
  EXPECT_TRUE(result->Enrollment.Equal(stored));
  EXPECT_TRUE(result->Enrollment.PrivateKey() == stored.PrivateKey());
  EXPECT_EQ(result->Enrollment.CreatedAt().Unix(), stored.CreatedAt().Unix());
  // Neither the replace count nor the file bytes changed.
  EXPECT_EQ(machine.files().Calls(FileOperation::kReplaceFile), replaces);
  EXPECT_EQ(machine.StateBytes(), before);

  // Each row changes or drops options relative to the stored ones: another endpoint, another
  // keepalive, no keepalive, no endpoint, and no options at all.
  const meshprofile::EnrollmentOptions different[] = {
      {.Endpoint = "vpn2.example.com:51820", .PersistentKeepalive = 25, .ListenPort = 51820},
      {.Endpoint = "vpn.example.com:51820", .PersistentKeepalive = 26, .ListenPort = 51820},
      {.Endpoint = "vpn.example.com:51820", .ListenPort = 51820},
      {.ListenPort = 51820},
      {},
  };
  for (const meshprofile::EnrollmentOptions& changed : different) {
    ExpectError(store->SaveIfAbsent(kBackground, MustEnrollment(1, changed)), ErrDifferentSettings,
                changed.Endpoint);
  }
  // None of the refused joins wrote.
  EXPECT_EQ(machine.files().Calls(FileOperation::kReplaceFile), replaces);
}

// Only two set and equal ports conflict; an unset port never conflicts with anything.
TEST(StoreTest, ListenPortOfAnotherMeshIsInUse) {
  const struct {
    std::optional<std::uint16_t> stored;
    std::optional<std::uint16_t> candidate;
    bool conflict;
  } cases[] = {
      {50000, 50000, true},
      {50000, 50001, false},
      {std::nullopt, 50000, false},
      {50000, std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    TestMachine machine;
    const std::shared_ptr<Store> store = machine.MustNew();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(
        store->SaveIfAbsent(kBackground, MustEnrollment(1, {.ListenPort = c.stored})).has_value());
    Result<SaveResult> result =
        store->SaveIfAbsent(kBackground, MustEnrollment(2, {.ListenPort = c.candidate}));
    const std::string what =
        std::to_string(c.stored.value_or(0)) + " and " + std::to_string(c.candidate.value_or(0));
    if (c.conflict) {
      ExpectError(result, ErrPortInUse, what);
      // The refused mesh was not stored, so only the first one loads.
      EXPECT_EQ(store->LoadAll(kBackground).value_or(std::vector<meshprofile::Enrollment>{}).size(),
                1u);
    } else {
      ASSERT_TRUE(result.has_value()) << what << ": " << result.error().Text();
      EXPECT_TRUE(result->Created) << what;
    }
  }
}

// Fills the store to kMaxEnrollments using indices from 100 up, then one more mesh must be refused
// without changing a byte of the file.
TEST(StoreTest, ThirtyThirdMeshIsRefusedBeforeWriting) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  for (std::uint32_t i = 0; i < kMaxEnrollments; ++i) {
    Result<SaveResult> result = store->SaveIfAbsent(kBackground, MustEnrollment(100 + i));
    ASSERT_TRUE(result.has_value()) << i << ": " << result.error().Text();
  }
  const std::optional<std::vector<std::uint8_t>> full = machine.StateBytes();
  ExpectError(store->SaveIfAbsent(kBackground, MustEnrollment(200)), ErrEnrollmentLimit, "33rd");
  EXPECT_EQ(machine.StateBytes(), full);

  // A repeated join of a stored mesh still finds it, and the full state
  // still loads.
  Result<SaveResult> again = store->SaveIfAbsent(kBackground, MustEnrollment(100));
  // The limit does not block a repeated join of a stored mesh, which returns Created false.
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_FALSE(again->Created);
  Result<std::vector<meshprofile::Enrollment>> all = store->LoadAll(kBackground);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  // A store at the limit still loads completely.
  EXPECT_EQ(all->size(), kMaxEnrollments);
}

// A default enrollment fails validation with ErrCorruptRecord before the state file is even looked
// up.
TEST(StoreTest, InvalidCandidateIsRefusedBeforeTheStateIsRead) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  // Garbage state bytes: if the store read them it would report a state error instead, so
  // ErrCorruptRecord with zero lookups shows validation came first.
  machine.WriteStateBytes({1, 2, 3});
  ExpectError(store->SaveIfAbsent(kBackground, meshprofile::Enrollment()), ErrCorruptRecord,
              "zero enrollment");
  EXPECT_EQ(machine.files().Calls(FileOperation::kLstat), 0);
}

// Every set or clear writes once, even when it sets the same key or clears a key that is not
// there.
TEST(StoreTest, NetworkKeysAreSetReplacedAndCleared) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  const std::string id = MustEnrollment(1).Profile().ID;
  const std::string other = MustEnrollment(2).Profile().ID;
  // Before the mesh is stored, both setting and clearing fail with ErrNotFound.
  ExpectError(store->SetNetworkKey(kBackground, id, TestNetworkKey(1)), ErrNotFound, "Set");
  ExpectError(store->ClearNetworkKey(kBackground, id), ErrNotFound, "Clear");
  ASSERT_TRUE(store->SaveIfAbsent(kBackground, MustEnrollment(1)).has_value());
  ASSERT_TRUE(store->SaveIfAbsent(kBackground, MustEnrollment(2)).has_value());

  // Turns a lookup into text: the key, "(none)" when no key is stored, or "(error)" when the
  // lookup failed.
  const auto key = [&](const std::string& mesh) {
    Result<NetworkKeyLookup> found = store->NetworkKey(kBackground, mesh);
    EXPECT_TRUE(found.has_value()) << found.error().Text();
    return found ? (found->Present ? found->Key : "(none)") : "(error)";
  };
  EXPECT_EQ(key(id), "(none)");
  int replaces = machine.files().Calls(FileOperation::kReplaceFile);
  // Checks that exactly one write happened since the last check, then moves the baseline forward.
  const auto expectWritten = [&](std::string_view what) {
    EXPECT_EQ(machine.files().Calls(FileOperation::kReplaceFile), replaces + 1) << what;
    replaces = machine.files().Calls(FileOperation::kReplaceFile);
  };

  ASSERT_TRUE(store->SetNetworkKey(kBackground, id, TestNetworkKey(1)).has_value());
  expectWritten("set");
  EXPECT_EQ(key(id), TestNetworkKey(1));
  EXPECT_EQ(key(other), "(none)");
  ASSERT_TRUE(store->SetNetworkKey(kBackground, id, TestNetworkKey(1)).has_value());
  expectWritten("set to the same value");
  ASSERT_TRUE(store->SetNetworkKey(kBackground, id, TestNetworkKey(2)).has_value());
  expectWritten("replace");
  EXPECT_EQ(key(id), TestNetworkKey(2));
  ASSERT_TRUE(store->ClearNetworkKey(kBackground, id).has_value());
  expectWritten("clear");
  EXPECT_EQ(key(id), "(none)");
  ASSERT_TRUE(store->ClearNetworkKey(kBackground, id).has_value());
  expectWritten("clear without a key");
  // Once the last key is cleared, the file has no network_keys member left.
  EXPECT_EQ(machine.StatePlaintext().find("network_keys"), std::string::npos);
}

// A malformed key is refused with ErrInvalidNetworkKey before the state file is looked up.
TEST(StoreTest, NetworkKeyIsCheckedBeforeTheStateIsRead) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  machine.WriteStateBytes({1, 2, 3});
  const std::string good = TestNetworkKey(1);
  // The entries are an empty string, a key one character short, a key one character long, a wrong
  // 44-character text, a key with its spare bits set, and a key with a leading space.
  const std::string bad[] = {
      "",
      good.substr(1),
      good + "A",
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
      good.substr(0, 42) + "B=",  // spare bits set
      " " + good.substr(1),
  };
  const std::string id = MustEnrollment(1).Profile().ID;
  for (const std::string& key : bad) {
    ExpectError(store->SetNetworkKey(kBackground, id, key), ErrInvalidNetworkKey, key);
  }
  // No lookup happened, so every bad key was refused before the garbage file could be read.
  EXPECT_EQ(machine.files().Calls(FileOperation::kLstat), 0);
}

// Checkpoints can be saved only for stored meshes, read as the zero checkpoint otherwise, and are
// validated before any read.
TEST(StoreTest, CheckpointsBelongToStoredMeshes) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  const std::string id = MustEnrollment(1).Profile().ID;
  const std::string other = MustEnrollment(2).Profile().ID;
  // The handle is made before mesh 1 exists and is reused after it is stored, so membership is
  // checked at each Save, not when the handle is made.
  const std::shared_ptr<checkpoint::CheckpointStore> checkpoints = store->Checkpoints(id);
  const checkpoint::Checkpoint first = TestCheckpoint(1, "r1", true);
  ExpectError(checkpoints->Save(kBackground, first), ErrNotFound, "Save before the mesh");

  ASSERT_TRUE(store->SaveIfAbsent(kBackground, MustEnrollment(1)).has_value());
  ASSERT_TRUE(store->SaveIfAbsent(kBackground, MustEnrollment(2)).has_value());
  ASSERT_TRUE(checkpoints->Save(kBackground, first).has_value());
  EXPECT_EQ(checkpoints->Load(kBackground).value_or(checkpoint::Checkpoint{}), first);
  // value_or(first) makes a failed load count as a failure, because first is not the zero
  // checkpoint.
  EXPECT_TRUE(
      checkpoint::isZeroCheckpoint(store->Checkpoints(other)->Load(kBackground).value_or(first)));

  // An empty revision and a false flag are valid; the fixture shows both are left out of the file.
  const checkpoint::Checkpoint second = TestCheckpoint(2, "", false);
  ASSERT_TRUE(checkpoints->Save(kBackground, second).has_value());
  EXPECT_EQ(checkpoints->Load(kBackground).value_or(checkpoint::Checkpoint{}), second);
  // A mesh that is not stored has the zero checkpoint.
  EXPECT_TRUE(checkpoint::isZeroCheckpoint(
      store->Checkpoints(MustEnrollment(3).Profile().ID)->Load(kBackground).value_or(first)));

  // An invalid checkpoint gets its own error, before the state is read.
  const int lookups = machine.files().Calls(FileOperation::kLstat);
  // Dropping one character of the scope digest makes the checkpoint invalid; Save must return
  // Validate's own error text without a lookup.
  checkpoint::Checkpoint invalid = first;
  invalid.ScopeDigest.pop_back();
  Result<void> saved = checkpoints->Save(kBackground, invalid);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Text(), invalid.Validate().error().Text());
  EXPECT_EQ(machine.files().Calls(FileOperation::kLstat), lookups);
  // A zero checkpoint fails on the snapshot digest first.
  saved = checkpoints->Save(kBackground, checkpoint::Checkpoint{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Text(), "snapshot digest must be a SHA-256 digest");
}

// A cancelled context wins over everything else, including arguments that would otherwise be
// refused (a default enrollment, the key "bad", a zero checkpoint), and no file is looked up.
TEST(StoreTest, EndedContextIsReportedBeforeAnythingElse) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->SaveIfAbsent(kBackground, MustEnrollment(1)).has_value());
  const int lookups = machine.files().Calls(FileOperation::kLstat);
  CancelContext cancelled = WithCancel(kBackground);
  cancelled.cancel();
  const std::string id = MustEnrollment(1).Profile().ID;
  const Context& ctx = cancelled.context;
  ExpectError(store->LoadAll(ctx), kErrCanceled, "LoadAll");
  ExpectError(store->Load(ctx, id), kErrCanceled, "Load");
  ExpectError(store->SaveIfAbsent(ctx, meshprofile::Enrollment()), kErrCanceled, "SaveIfAbsent");
  ExpectError(store->NetworkKey(ctx, id), kErrCanceled, "NetworkKey");
  ExpectError(store->SetNetworkKey(ctx, id, "bad"), kErrCanceled, "SetNetworkKey");
  ExpectError(store->ClearNetworkKey(ctx, id), kErrCanceled, "ClearNetworkKey");
  ExpectError(store->Checkpoints(id)->Load(ctx), kErrCanceled, "checkpoint Load");
  ExpectError(store->Checkpoints(id)->Save(ctx, checkpoint::Checkpoint{}), kErrCanceled,
              "checkpoint Save");
  EXPECT_EQ(machine.files().Calls(FileOperation::kLstat), lookups);
}

// The state file must match the fixtures byte for byte: first after two saves, then after adding
// checkpoints and keys.
TEST(StoreTest, StateFileHoldsExactlyTheCanonicalText) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  const meshprofile::Enrollment a = MustEnrollment(
      1, {.Endpoint = "vpn.example.com:51820", .PersistentKeepalive = 25, .ListenPort = 51820});
  const meshprofile::Enrollment b = MustEnrollment(2);
  ASSERT_TRUE(store->SaveIfAbsent(kBackground, b).has_value());
  // Mesh 2 is saved first and mesh 1 second, yet mesh 1 comes first in the file, because entries
  // are written in profile-ID order.
  ASSERT_TRUE(store->SaveIfAbsent(kBackground, a).has_value());
  EXPECT_EQ(machine.StatePlaintext(), kFixtureWithoutExtras);

  ASSERT_TRUE(store->Checkpoints(a.Profile().ID)
                  ->Save(kBackground, TestCheckpoint(1, "r42<&>", true))
                  .has_value());
  ASSERT_TRUE(store->Checkpoints(b.Profile().ID)
                  ->Save(kBackground, TestCheckpoint(2, "", false))
                  .has_value());
  ASSERT_TRUE(store->SetNetworkKey(kBackground, b.Profile().ID, TestNetworkKey(2)).has_value());
  // Keys are also set in reverse order, so their order in the file is decided by the store.
  ASSERT_TRUE(store->SetNetworkKey(kBackground, a.Profile().ID, TestNetworkKey(1)).has_value());
  EXPECT_EQ(machine.StatePlaintext(), kFixtureFull);
}

// A version 1 record loads upgraded to version 2, yet stays in the file unchanged through writes
// made for other data.
TEST(StoreTest, VersionOneRecordIsKeptByteForByte) {
  TestMachine machine;
  const meshprofile::Enrollment v1 = MustEnrollment(3, {.ListenPort = 50003}, 1);
  const std::string record = TestRecord(v1);
  const std::string id = v1.Profile().ID;
  // Guards the premise that TestRecord really produced a version 1 record.
  ASSERT_NE(record.find(R"({"version":1,)"), std::string::npos);
  // Written as plain state, so the store reads this text as its own without passing through
  // SaveIfAbsent.
  machine.WritePlainState(R"({"version":1,"enrollments":{)" + Quoted(id) + ":" + record +
                          R"(},"checkpoints":{}})");
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);

  Result<meshprofile::Enrollment> loaded = store->Load(kBackground, id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  // The loaded enrollment is upgraded to version 2 and carries two permitted mesh CIDRs.
  EXPECT_EQ(loaded->RecordVersion(), 2);
  EXPECT_EQ(loaded->Profile().PermittedMeshCIDRs.size(), 2u);
  EXPECT_TRUE(loaded->PrivateKey() == v1.PrivateKey());

  // Writes of everything else copy the record as it is.
  ASSERT_TRUE(store->SaveIfAbsent(kBackground, MustEnrollment(4)).has_value());
  ASSERT_TRUE(store->SetNetworkKey(kBackground, id, TestNetworkKey(3)).has_value());
  ASSERT_TRUE(store->Checkpoints(id)->Save(kBackground, TestCheckpoint(3, "r", false)).has_value());
  const std::string plaintext = machine.StatePlaintext();
  // The original record, followed by the comma before the next entry, still appears in the
  // rewritten plaintext.
  EXPECT_NE(plaintext.find(Quoted(id) + ":" + record + ","), std::string::npos) << plaintext;

  // A repeated join matches the upgraded enrollment and writes nothing.
  const int replaces = machine.files().Calls(FileOperation::kReplaceFile);
  // Built as version 2 from the same index and port, it must match the upgraded enrollment.
  Result<SaveResult> again =
      store->SaveIfAbsent(kBackground, MustEnrollment(3, {.ListenPort = 50003}));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(machine.files().Calls(FileOperation::kReplaceFile), replaces);
}

// A Files wrapper that says the state file carries the reparse-point
// attribute while it is a regular file, as a file with another kind of
// reparse point would.
class ReparseAttributeFiles : public windows::SimFiles {
 public:
  using SimFiles::SimFiles;
  // Adds the reparse-point bit only for the state file path; every other path and any error pass
  // through unchanged.
  Result<std::uint32_t> Attributes(std::string_view path) override {
    Result<std::uint32_t> attributes = SimFiles::Attributes(path);
    if (attributes && path == kStatePath) *attributes |= windows::kFileAttributeReparsePoint;
    return attributes;
  }
};

// A state file reported with the reparse attribute fails every operation with ErrReparsePoint,
// even though its contents are valid.
TEST(StoreTest, StateFileWithTheReparseAttributeIsRefused) {
  TestMachine machine;
  machine.WritePlainState(R"({"version":1,"enrollments":{},"checkpoints":{}})");
  // The wrapper works on the same machine root, so the store sees the valid file written above,
  // now with the reparse bit set.
  ReparseAttributeFiles files(machine.MachineRoot());
  Result<std::shared_ptr<Store>> store = New(files, machine.protection(), kRoot);
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  ExpectEveryOperationFails(**store, ErrReparsePoint, "reparse attribute");
}

TEST(StoreTest, BrokenStateFileFailsEveryOperationAndStaysAsItIs) {
  // Copies the JSON into the closure, because the returned preparer runs later, after the
  // string_view may no longer refer to live text.
  const auto writeProtected = [](std::string_view json,
                                 std::optional<std::string_view> description) {
    return [json = std::string(json), description](TestMachine& machine) {
      machine.WritePlainState(json, description);
    };
  };
  const std::string good = R"({"version":1,"enrollments":{},"checkpoints":{}})";
  // Each row breaks the file in one way: size, type, missing protection, wrong description,
  // another machine's protection, or invalid JSON.
  const struct {
    std::string name;
    std::function<void(TestMachine&)> prepare;
  } cases[] = {
      {"empty file", [](TestMachine& m) { m.WriteStateBytes({}); }},
      {"one byte", [](TestMachine& m) { m.WriteStateBytes({0}); }},
      {"larger than 4 MiB",
       [](TestMachine& m) {
         // One byte over kMaxProtectedBytes.
         m.WriteStateBytes(std::vector<std::uint8_t>(kMaxProtectedBytes + 1));
       }},
      {"a directory",
       [](TestMachine& m) { std::filesystem::create_directories(m.Host(kStatePath)); }},
      {"not protected",
       [&](TestMachine& m) {
         // Valid JSON stored without protection must still count as corrupt.
         m.WriteStateBytes(std::vector<std::uint8_t>(good.begin(), good.end()));
       }},
      {"another description", writeProtected(good, "Talvane controller state v2")},
      {"a description with a suffix", writeProtected(good, "Talvane controller state v1 ")},
      {"no description", writeProtected(good, std::nullopt)},
      {"protected by another machine",
       [&](TestMachine& m) {
         // A separate SimDataProtection stands for another machine; its blob must not unprotect on
         // this one.
         windows::SimDataProtection other;
         const std::span<const std::uint8_t> bytes(
             reinterpret_cast<const std::uint8_t*>(good.data()), good.size());
         m.WriteStateBytes(other
                               .Protect(bytes, std::string_view(kProtectionDescription),
                                        windows::ProtectionScope::kLocalMachine)
                               .value_or(std::vector<std::uint8_t>{}));
       }},
      {"corrupt JSON", writeProtected(R"({"version":1,"enrollments":null,"checkpoints":{}})",
                                      kProtectionDescription)},
  };
  // A fresh machine per row; the root is made before prepare because every preparer writes into
  // it.
  for (const auto& c : cases) {
    TestMachine machine;
    ASSERT_TRUE(machine.sim().CreateDirectories(kRoot).has_value());
    c.prepare(machine);
    const std::shared_ptr<Store> store = machine.MustNew();
    ASSERT_NE(store, nullptr);
    const std::optional<std::vector<std::uint8_t>> before = machine.StateBytes();
    ExpectEveryOperationFails(*store, ErrCorruptState, c.name);
    EXPECT_EQ(machine.StateBytes(), before) << c.name;
    // No exclusive create happened, so the store never tried to replace a file it could not read.
    EXPECT_EQ(machine.files().Calls(FileOperation::kCreateExclusive), 0) << c.name;
  }
}

// An oversized file is refused on its size alone, before any ReadFile.
TEST(StoreTest, OversizedFileIsRefusedWithoutReadingIt) {
  TestMachine machine;
  machine.WriteStateBytes(std::vector<std::uint8_t>(kMaxProtectedBytes + 1, 7));
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  ExpectError(store->LoadAll(kBackground), ErrCorruptState, "LoadAll");
  EXPECT_EQ(machine.files().Calls(FileOperation::kReadFile), 0);
}

// A valid state file reached through a file link is refused with ErrReparsePoint.
TEST(StoreTest, LinkAsStateFileIsRefused) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->SaveIfAbsent(kBackground, MustEnrollment(1)).has_value());
  // A valid state reached through a link is still refused.
  const std::filesystem::path real = machine.Host(R"(C:\ProgramData\Quenlor\Talvane\real.dpapi)");
  // The real state is moved aside and the link takes its name.
  std::filesystem::rename(machine.Host(kStatePath), real);
  std::error_code linked;
  std::filesystem::create_symlink(real, machine.Host(kStatePath), linked);
  if (linked) GTEST_SKIP() << "no file links on this host: " << linked.message();
  // Told as a reparse point, not as a damaged file.
  ExpectEveryOperationFails(*store, ErrReparsePoint, "link");
}

// Keeps where the store's buffers are while it works, to check that they are
// zeroed once used. The buffers belong to the store and are still allocated
// when the checks run (they are made while the state is being written).
struct Watch {
  // The plaintext buffer handed to Protect, kept as a view and checked later.
  std::span<const std::uint8_t> plaintext;
  // The last buffer handed to Write, which is the protected copy.
  std::span<const std::uint8_t> written;
  // An owned copy taken at Protect time, so the content can still be checked after the store
  // zeroes its buffer.
  std::string plaintextCopy;
  // Counts the Flush calls that ran the zeroing checks.
  int checks = 0;

  static bool AllZero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
  }
};

// Passes both calls through to the real protection, noting on Protect where the plaintext is and
// what it held.
class WatchingProtection : public windows::DataProtection {
 public:
  WatchingProtection(windows::DataProtection& inner, Watch& watch) : inner_(inner), watch_(watch) {}
  Result<std::vector<std::uint8_t>> Protect(std::span<const std::uint8_t> plaintext,
                                            std::optional<std::string_view> description,
                                            windows::ProtectionScope scope) override {
    watch_.plaintext = plaintext;
    // Copied before delegating, since the view's contents are expected to be zeroed later.
    watch_.plaintextCopy.assign(plaintext.begin(), plaintext.end());
    return inner_.Protect(plaintext, description, scope);
  }
  Result<windows::Unprotected> Unprotect(std::span<const std::uint8_t> blob) override {
    return inner_.Unprotect(blob);
  }

 private:
  windows::DataProtection& inner_;
  Watch& watch_;
};

// Passes writes through, noting the data given to Write, and checks both noted buffers when Flush
// is called.
class WatchingFile : public windows::WritableFile {
 public:
  WatchingFile(std::unique_ptr<windows::WritableFile> inner, Watch& watch)
      : inner_(std::move(inner)), watch_(watch) {}
  // Keeps only the last Write, so a store that writes in several pieces would have only its final
  // piece checked.
  Result<void> Write(std::span<const std::uint8_t> data) override {
    watch_.written = data;
    return inner_->Write(data);
  }
  // Flush comes after the data is handed over, so by then the store's buffers are expected to be
  // all zero.
  Result<void> Flush() override {
    // Both buffers are no longer needed once the data is in the file.
    EXPECT_FALSE(watch_.plaintext.empty());
    EXPECT_FALSE(watch_.written.empty());
    EXPECT_TRUE(Watch::AllZero(watch_.plaintext)) << "plaintext still holds the state";
    EXPECT_TRUE(Watch::AllZero(watch_.written)) << "protected copy not zeroed";
    ++watch_.checks;
    return inner_->Flush();
  }
  Result<void> Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<windows::WritableFile> inner_;
  Watch& watch_;
};

// Hands the store WatchingFile objects instead of plain files, so every write goes through the
// checks.
class WatchingFiles : public windows::SimFiles {
 public:
  WatchingFiles(std::filesystem::path root, Watch& watch)
      : SimFiles(std::move(root)), watch_(watch) {}
  Result<std::unique_ptr<windows::WritableFile>> CreateExclusive(std::string_view path) override {
    Result<std::unique_ptr<windows::WritableFile>> file = SimFiles::CreateExclusive(path);
    if (!file) return file;
    // The explicit conversion to the base unique_ptr lets the result convert to the Result type.
    return std::unique_ptr<windows::WritableFile>(
        std::make_unique<WatchingFile>(std::move(*file), watch_));
  }

 private:
  Watch& watch_;
};

// Each of the three writes must pass the zeroing check at Flush, and the protected text must
// really have held the secrets.
TEST(StoreTest, PlaintextAndProtectedCopyAreZeroedOnceUsed) {
  TestMachine machine;
  Watch watch;
  WatchingFiles files(machine.MachineRoot(), watch);
  WatchingProtection protection(machine.protection(), watch);
  Result<std::shared_ptr<Store>> store = New(files, protection, kRoot);
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  const meshprofile::Enrollment e = MustEnrollment(1);
  const std::string id = e.Profile().ID;

  ASSERT_TRUE((*store)->SaveIfAbsent(kBackground, e).has_value());
  ASSERT_TRUE((*store)->SetNetworkKey(kBackground, id, TestNetworkKey(1)).has_value());
  ASSERT_TRUE(
      (*store)->Checkpoints(id)->Save(kBackground, TestCheckpoint(1, "r", true)).has_value());
  // One check per write: the save, the key and the checkpoint.
  EXPECT_EQ(watch.checks, 3);
  // What was protected really held the secrets.
  EXPECT_NE(watch.plaintextCopy.find(TestNetworkKey(1)), std::string::npos);
  EXPECT_NE(watch.plaintextCopy.find(e.Token()), std::string::npos);
  // The last plaintext protected is exactly what the file decrypts to now.
  EXPECT_EQ(watch.plaintextCopy, machine.StatePlaintext());
}

// Threads that each change only their own mesh must not overwrite each other's changes in the
// shared state file.
TEST(StoreTest, ConcurrentOperationsLoseNothing) {
  TestMachine machine;
  const std::shared_ptr<Store> store = machine.MustNew();
  ASSERT_NE(store, nullptr);
  constexpr std::uint32_t kMeshes = 4;
  constexpr int kRounds = 6;
  std::vector<std::string> ids;
  for (std::uint32_t i = 0; i < kMeshes; ++i) {
    ASSERT_TRUE(store->SaveIfAbsent(kBackground, MustEnrollment(i)).has_value());
    ids.push_back(MustEnrollment(i).Profile().ID);
  }
  std::vector<std::thread> threads;
  for (std::uint32_t i = 0; i < kMeshes; ++i) {
    // Each thread does six rounds, each saving a checkpoint and then setting a key, so the writes
    // of all four threads interleave.
    threads.emplace_back([&, i] {
      for (int round = 1; round <= kRounds; ++round) {
        const std::string revision = "r" + std::to_string(round);
        EXPECT_TRUE(store->Checkpoints(ids[i])
                        ->Save(kBackground, TestCheckpoint(i, revision, false))
                        .has_value());
        EXPECT_TRUE(
            store->SetNetworkKey(kBackground, ids[i], TestNetworkKey(i * 100 + round)).has_value());
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // Each mesh must end with its sixth-round checkpoint and key; any lost write would leave an
  // older value.
  for (std::uint32_t i = 0; i < kMeshes; ++i) {
    EXPECT_EQ(store->Checkpoints(ids[i])->Load(kBackground).value_or(checkpoint::Checkpoint{}),
              TestCheckpoint(i, "r" + std::to_string(kRounds), false));
    EXPECT_EQ(store->NetworkKey(kBackground, ids[i]).value_or(NetworkKeyLookup()).Key,
              TestNetworkKey(i * 100 + kRounds));
  }
}

}  // namespace
}  // namespace tvn::windowsstate
