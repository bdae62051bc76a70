// The behaviours every DataProtection implementation shares, written once:
// each test file that includes this instantiates DataProtectionBehaviourTest
// with a factory of its implementation.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/data_protection.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows::testing_dpapi {

// Copies the text's bytes into a vector, the form Protect and Unprotect take as a span.
inline std::vector<std::uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

using DataProtectionFactory = std::unique_ptr<DataProtection> (*)();

// The parameter is a factory; SetUp calls it, so each test gets a fresh DataProtection of its own.
class DataProtectionBehaviourTest : public ::testing::TestWithParam<DataProtectionFactory> {
 protected:
  void SetUp() override { protection_ = GetParam()(); }
  std::unique_ptr<DataProtection> protection_;
};

TEST_P(DataProtectionBehaviourTest, RoundTripsWithAndWithoutDescription) {
  struct Case {
    std::string plaintext;
    std::optional<std::string> description;
    std::optional<std::string> want;
  };
  // `want` is the description Unprotect should give back: an empty description is passed to
  // Protect but comes back absent, as with none at all. The binary plaintext is built with an
  // explicit length of 9 so its embedded zero bytes are kept, and the last case checks a non-ASCII
  // UTF-8 description.
  const Case cases[] = {
      {"{\"version\":1,\"enrollments\":{}}", "Talvane controller state v1",
       "Talvane controller state v1"},
      {"[Interface]\nPrivateKey = x\n", "tvn-0123456789", "tvn-0123456789"},
      {"no description", std::nullopt, std::nullopt},
      {"empty description", "", std::nullopt},
      {std::string("\0binary\xff\0", 9), "binary", "binary"},
      {std::string(100000, 'k'), "large", "large"},
      {"x", "description \xc3\xa9t\xc3\xa9 \xe2\x82\xac",
       "description \xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
  };
  // Every case runs under both scopes, so 7 cases make 14 round trips.
  for (const ProtectionScope scope : {ProtectionScope::kUser, ProtectionScope::kLocalMachine}) {
    for (const Case& c : cases) {
      // The string_view points into c.description, which lives for the whole iteration.
      const std::optional<std::string_view> description =
          c.description ? std::optional<std::string_view>(*c.description) : std::nullopt;
      auto blob = protection_->Protect(Bytes(c.plaintext), description, scope);
      ASSERT_TRUE(blob) << blob.error().Text();
      auto opened = protection_->Unprotect(*blob);
      ASSERT_TRUE(opened) << opened.error().Text();
      EXPECT_EQ(opened->plaintext.View(), c.plaintext) << c.plaintext.substr(0, 40);
      EXPECT_EQ(opened->description, c.want) << c.plaintext.substr(0, 40);
    }
  }
}

// Protecting the same secret twice must give different blobs, and no 8-byte window of the secret
// may appear in the blob. The secret has 61 characters, so the loop checks 54 windows, i from 0 to
// 53.
TEST_P(DataProtectionBehaviourTest, BlobHidesThePlaintextAndNeverRepeats) {
  const std::string secret = "wg-private-key:0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
  auto first = protection_->Protect(Bytes(secret), "d", ProtectionScope::kLocalMachine);
  auto second = protection_->Protect(Bytes(secret), "d", ProtectionScope::kLocalMachine);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  const std::string blob(first->begin(), first->end());
  for (std::size_t i = 0; i + 8 <= secret.size(); ++i)
    EXPECT_EQ(blob.find(secret.substr(i, 8)), std::string::npos) << secret.substr(i, 8);
}

TEST_P(DataProtectionBehaviourTest, DamagedBlobIsInvalidData) {
  auto blob = protection_->Protect(Bytes("state"), "Talvane controller state v1",
                                   ProtectionScope::kLocalMachine);
  ASSERT_TRUE(blob);
  // Bytes of the encrypted data and of its check, at the end of the blob.
  // (The fields in front of them are not all covered everywhere: Wine's
  // DPAPI opens a blob whose master key name, description or algorithm
  // fields were changed.)
  for (const std::size_t at : {blob->size() - 32, blob->size() - 16, blob->size() - 1}) {
    // Each try works on a fresh copy, so every Unprotect sees exactly one changed byte.
    std::vector<std::uint8_t> damaged = *blob;
    damaged[at] ^= 0x01;
    auto opened = protection_->Unprotect(damaged);
    ASSERT_FALSE(opened) << at;
    EXPECT_EQ(opened.error().Code(), kErrorInvalidData) << at << ": " << opened.error().Text();
  }
  // Text that was never a blob must fail with the same code as a damaged one.
  auto garbage = protection_->Unprotect(Bytes("not a protected blob at all, just some text"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Code(), kErrorInvalidData) << garbage.error().Text();
}

}  // namespace tvn::windows::testing_dpapi
