// The behaviours every Registry implementation shares, written once: each
// test file that includes this instantiates RegistryBehaviourTest with a
// factory of its implementation. The values it writes have names of their
// own and are deleted when each test ends, so that it can run against a real
// user's Run key.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/registry.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows::testing_registry {

struct RegistryUnderTest {
  std::unique_ptr<Registry> registry;
  // Stores a REG_DWORD value in the Run key the way another program would.
  std::function<void(std::string_view name, std::uint32_t value)> put_dword;
};

// Success, or the error's text as the failure message.
inline ::testing::AssertionResult Succeeds(const Result<void>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error().Text();
}

using RegistryFactory = RegistryUnderTest (*)();

class RegistryBehaviourTest : public ::testing::TestWithParam<RegistryFactory> {
 protected:
  void SetUp() override {
    under_test_ = GetParam()();
    Result<std::unique_ptr<RunKey>> key = under_test_.registry->CreateRunKey();
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    key_ = std::move(*key);
  }
  void TearDown() override {
    if (key_ == nullptr) return;
    // Values a test left behind; most are gone already (code 2).
    for (const std::string& name : names_)
      key_->DeleteValue(name).IgnoreError();
  }

  // A value name no other program uses; deleted when the test ends.
  std::string Name(std::string_view suffix) {
    names_.push_back("TalvaneRegistryTest-" + std::string(suffix));
    return names_.back();
  }

  RegistryUnderTest under_test_;
  std::unique_ptr<RunKey> key_;

 private:
  std::vector<std::string> names_;
};

TEST_P(RegistryBehaviourTest, StringValuesRoundTripAndOverwrite) {
  const struct {
    std::string_view suffix;
    std::string data;
  } cases[] = {
      {"command", R"("C:\Program Files\Quenlor\Talvane\talvane.exe" menu-bar)"},
      {"empty", ""},
      {"unicode", "Mesh \xc2\xb7 Z\xc3\xbcrich \xe2\x9c\x93 \xf0\x9f\x94\x91"},
      {"long", std::string(5000, 'x') + "end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    const std::string name = Name(c.suffix);
    ASSERT_TRUE(Succeeds(key_->SetString(name, "first")));
    ASSERT_TRUE(Succeeds(key_->SetString(name, c.data)));
    EXPECT_EQ(key_->ReadString(name), c.data);
  }
}

TEST_P(RegistryBehaviourTest, KeysOpenedSeparatelySeeTheSameValues) {
  const std::string name = Name("shared");
  ASSERT_TRUE(Succeeds(key_->SetString(name, "one")));
  Result<std::unique_ptr<RunKey>> opened = under_test_.registry->OpenRunKey();
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ((*opened)->ReadString(name), "one");
  ASSERT_TRUE(Succeeds((*opened)->SetString(name, "two")));
  EXPECT_EQ(key_->ReadString(name), "two");
}

TEST_P(RegistryBehaviourTest, NamesMatchWithoutRegardToCase) {
  const std::string name = Name("Case");
  ASSERT_TRUE(Succeeds(key_->SetString(name, "value")));
  std::string upper = name;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  EXPECT_EQ(key_->ReadString(upper), "value");
  ASSERT_TRUE(Succeeds(key_->SetString(upper, "again")));
  EXPECT_EQ(key_->ReadString(name), "again");
  ASSERT_TRUE(Succeeds(key_->DeleteValue(upper)));
  const Result<std::string> read = key_->ReadString(name);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Code(), kErrorFileNotFound);
}

TEST_P(RegistryBehaviourTest, DeletedOrMissingValuesGiveCodeTwo) {
  const std::string name = Name("deleted");
  ASSERT_TRUE(Succeeds(key_->SetString(name, "gone soon")));
  ASSERT_TRUE(Succeeds(key_->DeleteValue(name)));
  for (const std::string& missing : {name, Name("never-written")}) {
    SCOPED_TRACE(missing);
    const Result<std::string> read = key_->ReadString(missing);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Code(), kErrorFileNotFound) << read.error().Text();
    // Deleting again is not quietly done: the caller sees code 2.
    const Result<void> deleted = key_->DeleteValue(missing);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().Code(), kErrorFileNotFound) << deleted.error().Text();
  }
}

TEST_P(RegistryBehaviourTest, AValueOfAnotherTypeIsNotReadAsTextButCanBeDeleted) {
  const std::string name = Name("dword");
  under_test_.put_dword(name, 7);
  const Result<std::string> read = key_->ReadString(name);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Code(), kErrorUnsupportedType) << read.error().Text();
  // Setting it makes it a string.
  ASSERT_TRUE(Succeeds(key_->SetString(name, "now text")));
  EXPECT_EQ(key_->ReadString(name), "now text");
  EXPECT_TRUE(Succeeds(key_->DeleteValue(name)));
}

TEST_P(RegistryBehaviourTest, AZeroCharacterIsRefusedAndStoresNothing) {
  const std::string name = Name("zero");
  const std::string with_zero("before\0after", 12);
  const Result<void> data = key_->SetString(name, with_zero);
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().Code(), kErrorInvalidParameter);
  EXPECT_EQ(key_->ReadString(name).error().Code(), kErrorFileNotFound);

  const Result<void> named = key_->SetString(name + std::string(1, '\0') + "x", "data");
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().Code(), kErrorInvalidParameter);
  EXPECT_EQ(key_->ReadString(name).error().Code(), kErrorFileNotFound);
}

}  // namespace tvn::windows::testing_registry
