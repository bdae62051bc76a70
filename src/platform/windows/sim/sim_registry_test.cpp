/*
 * Runs the shared registry behaviour suite against SimRegistry. It adds checks specific to the
 * simulation: a key missing until created, stale handles after delete and re-create, and one-shot
 * injected failures that change nothing. Each test builds its own SimRegistry, so no state carries
 * over between cases.
 */
#include "platform/windows/sim/sim_registry.h"

#include <gtest/gtest.h>

#include "platform/windows/registry_behaviour_test.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

using testing_registry::RegistryBehaviourTest;
using testing_registry::RegistryUnderTest;
using testing_registry::Succeeds;

// The unary plus turns the captureless lambda into a plain function pointer. The inner lambda
// captures the raw pointer taken before sim is moved, so it reaches the same SimRegistry that
// RegistryUnderTest now holds.
INSTANTIATE_TEST_SUITE_P(Sim, RegistryBehaviourTest, ::testing::Values(+[]() {
                           auto sim = std::make_unique<SimRegistry>();
                           SimRegistry* const raw = sim.get();
                           return RegistryUnderTest{
                               std::move(sim), [raw](std::string_view name, std::uint32_t value) {
                                 raw->PutDword(name, value);
                               }};
                         }));

TEST(SimRegistryTest, AMissingKeyIsCodeTwoUntilCreated) {
  SimRegistry registry;
  registry.RemoveRunKey();
  EXPECT_FALSE(registry.RunKeyExists());
  const Result<std::unique_ptr<RunKey>> opened = registry.OpenRunKey();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Code(), kErrorFileNotFound);
  // OpenRunKey on a missing key reports the error and must leave the key absent.
  EXPECT_FALSE(registry.RunKeyExists()) << "opening does not create";

  Result<std::unique_ptr<RunKey>> created = registry.CreateRunKey();
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_TRUE(registry.RunKeyExists());
  // Writing through the created handle works because it holds the new generation.
  ASSERT_TRUE(Succeeds((*created)->SetString("Talvane", "x")));
  EXPECT_EQ(registry.ValueCount(), 1u);
  // Creating an existing key keeps its values.
  Result<std::unique_ptr<RunKey>> again = registry.CreateRunKey();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->ReadString("Talvane"), "x");
}

// Walks the generation rule: the stale handle is opened at generation 1, removal moves the key to
// 2 and CreateRunKey to 3, so the stale handle never matches again.
TEST(SimRegistryTest, AKeyOpenedBeforeItWasDeletedFailsEvenAfterItIsCreatedAgain) {
  SimRegistry registry;
  Result<std::unique_ptr<RunKey>> stale = registry.OpenRunKey();
  ASSERT_TRUE(stale.has_value());
  ASSERT_TRUE(Succeeds((*stale)->SetString("Talvane", "x")));
  registry.RemoveRunKey();
  // Removal clears the values along with the key.
  EXPECT_EQ(registry.ValueCount(), 0u);
  Result<std::unique_ptr<RunKey>> fresh = registry.CreateRunKey();
  ASSERT_TRUE(fresh.has_value());

  EXPECT_EQ((*stale)->SetString("Talvane", "y").error().Code(), kErrorKeyDeleted);
  EXPECT_EQ((*stale)->ReadString("Talvane").error().Code(), kErrorKeyDeleted);
  EXPECT_EQ((*stale)->DeleteValue("Talvane").error().Code(), kErrorKeyDeleted);
  // The stale SetString wrote nothing.
  EXPECT_EQ(registry.ValueCount(), 0u);
  // The fresh handle works, but the value was cleared with the old key.
  EXPECT_EQ((*fresh)->ReadString("Talvane").error().Code(), kErrorFileNotFound);
}

TEST(SimRegistryTest, AnInjectedFailureHitsOneCallOfItsKindAndChangesNothing) {
  const struct {
    RegistryCall call;
    std::uint32_t code;
  } cases[] = {{RegistryCall::kOpen, kErrorAccessDenied},
               {RegistryCall::kSet, kErrorAccessDenied},
               {RegistryCall::kDelete, kErrorAccessDenied},
               {RegistryCall::kRead, kErrorNotEnoughMemory}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    SimRegistry registry;
    Result<std::unique_ptr<RunKey>> key = registry.CreateRunKey();
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(Succeeds((*key)->SetString("Talvane", "before")));
    // Armed after the setup calls so that it hits the call under test.
    registry.FailNext(c.call, c.code);

    Result<void> outcome;
    switch (c.call) {
      case RegistryCall::kOpen: {
        for (const bool create : {true, false}) {
          // The first failure was consumed by CreateRunKey, so OpenRunKey needs its own.
          if (!create) registry.FailNext(c.call, c.code);
          const auto opened = create ? registry.CreateRunKey() : registry.OpenRunKey();
          ASSERT_FALSE(opened.has_value());
          EXPECT_EQ(opened.error().Code(), c.code);
        }
        break;
      }
      case RegistryCall::kSet:
        outcome = (*key)->SetString("Talvane", "after");
        break;
      case RegistryCall::kDelete:
        outcome = (*key)->DeleteValue("Talvane");
        break;
      case RegistryCall::kRead:
        if (const Result<std::string> read = (*key)->ReadString("Talvane"); !read)
          outcome = read.error();
        break;
    }
    // The kOpen case already checked its errors inside the loop and leaves outcome unused.
    if (c.call != RegistryCall::kOpen) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().Code(), c.code) << outcome.error().Text();
    }
    // Nothing changed, and the next call of the kind works.
    EXPECT_EQ((*key)->ReadString("Talvane"), "before");
    // With the failure consumed, each call kind works again, including open, set and delete below.
    EXPECT_TRUE(registry.OpenRunKey().has_value());
    EXPECT_TRUE(Succeeds((*key)->SetString("Talvane", "later")));
    EXPECT_TRUE(Succeeds((*key)->DeleteValue("Talvane")));
  }
}

}  // namespace
}  // namespace tvn::windows
