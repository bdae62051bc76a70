/*
 * Tests SimDataProtection by running the shared data-protection behaviour suite on machines with
 * fresh random keys, then checking what only the simulation promises. A blob must fail to open
 * after any change to any single byte, after being cut short and after being lengthened. A blob
 * must open on a machine built with the same key and fail on any other key with code 13 and the
 * Windows message text. The scope byte and the plain description must sit at their places in the
 * blob layout.
 */
#include "platform/windows/sim/sim_data_protection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/windows/data_protection_behaviour_test.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

using testing_dpapi::Bytes;
using testing_dpapi::DataProtectionBehaviourTest;

// The unary plus turns the capture-free lambda into a plain function pointer for the parameter
// list, so each test built from this suite gets its own machine with a fresh random key.
INSTANTIATE_TEST_SUITE_P(Sim, DataProtectionBehaviourTest,
                         ::testing::Values(+[]() -> std::unique_ptr<DataProtection> {
                           return std::make_unique<SimDataProtection>();
                         }));

// Every byte of the key is `fill`, so Key(1) used twice gives two objects that are the same
// machine, and Key(1) and Key(2) give different machines.
std::array<std::uint8_t, kSimMachineKeySize> Key(std::uint8_t fill) {
  std::array<std::uint8_t, kSimMachineKeySize> key;
  key.fill(fill);
  return key;
}

TEST(SimDataProtectionTest, EverySingleByteChangeIsRefused) {
  SimDataProtection machine(Key(7));
  for (const std::optional<std::string_view> description :
       {std::optional<std::string_view>(), std::optional<std::string_view>("tvn-0123456789")}) {
    // The loop runs once with no description and once with one, so both header layouts, with and
    // without the length and text, are damaged byte by byte.
    auto blob = machine.Protect(Bytes("PrivateKey = x"), description, ProtectionScope::kUser);
    ASSERT_TRUE(blob);
    for (std::size_t i = 0; i < blob->size(); ++i) {
      // The three masks flip the lowest bit, the highest bit and every bit, so each byte of the
      // header, nonce, ciphertext and tag is changed in three ways.
      for (const std::uint8_t flip : {0x01, 0x80, 0xff}) {
        std::vector<std::uint8_t> damaged = *blob;
        damaged[i] ^= flip;
        auto opened = machine.Unprotect(damaged);
        ASSERT_FALSE(opened) << "byte " << i << " flip " << int(flip);
        EXPECT_EQ(opened.error().Code(), kErrorInvalidData);
      }
    }
    // Cut short or lengthened.
    for (std::size_t size = 0; size < blob->size(); ++size) {
      // Every strict prefix is tried, from the empty span up to one byte short, and each must be
      // refused; only failure is checked here, not the error code.
      EXPECT_FALSE(machine.Unprotect(std::span(*blob).first(size))) << size;
    }
    std::vector<std::uint8_t> longer = *blob;
    longer.push_back(0);
    EXPECT_FALSE(machine.Unprotect(longer));
  }
}

TEST(SimDataProtectionTest, MachinesOpenOnlyTheirOwnBlobs) {
  SimDataProtection first(Key(1));
  SimDataProtection sameMachine(Key(1));
  SimDataProtection second(Key(2));
  // This machine has a random key, so it stands for any unrelated machine and must refuse the blob
  // just like the Key(2) machine.
  SimDataProtection random;
  for (const ProtectionScope scope : {ProtectionScope::kUser, ProtectionScope::kLocalMachine}) {
    auto blob = first.Protect(Bytes("secret"), "desc", scope);
    ASSERT_TRUE(blob);
    auto again = sameMachine.Unprotect(*blob);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->plaintext.View(), "secret");
    for (SimDataProtection* other : {&second, &random}) {
      auto refused = other->Unprotect(*blob);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().Code(), kErrorInvalidData);
      EXPECT_EQ(refused.error().Text(), "CryptUnprotectData: The data is invalid.");
    }
  }
}

TEST(SimDataProtectionTest, ScopeAndDescriptionAreKeptInTheBlob) {
  SimDataProtection machine(Key(3));
  auto user = machine.Protect(Bytes("x"), "d", ProtectionScope::kUser);
  auto local = machine.Protect(Bytes("x"), "d", ProtectionScope::kLocalMachine);
  ASSERT_TRUE(user && local);
  // Equal sizes show that both scopes use the same layout and differ only in the value of the
  // scope byte.
  ASSERT_EQ(user->size(), local->size());
  // Scope byte after the magic and the version.
  EXPECT_EQ((*user)[4], 0);
  // Index 4 follows the three magic bytes at 0 to 2 and the version byte at 3.
  EXPECT_EQ((*local)[4], 1);
  // The description is readable in the clear, as DPAPI's is.
  const std::string blobText(user->begin(), user->end());
  // The needle is the description flag 1, the little-endian u32 length 1 and the text "d". The
  // count of 6 is needed because the literal holds NUL bytes, and a search for a NUL-terminated
  // string would stop at the first of them.
  EXPECT_NE(blobText.find("\x01\x01\x00\x00\x00"
                          "d",
                          0, 6),
            std::string::npos);
}

}  // namespace
}  // namespace tvn::windows
