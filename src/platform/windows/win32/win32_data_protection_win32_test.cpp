/*
 * Runs the shared DataProtection behaviour suite against the real DPAPI, then adds two checks of
 * its own. One shows that a description given to Protect appears as UTF-16 text inside the blob.
 * The other shows that blobs of the simulated implementation and of DPAPI are each refused by the
 * other with kErrorInvalidData.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/data_protection_behaviour_test.h"
#include "platform/windows/sim/sim_data_protection.h"
#include "platform/windows/win32/win32_data_protection.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

using testing_dpapi::Bytes;
using testing_dpapi::DataProtectionBehaviourTest;

INSTANTIATE_TEST_SUITE_P(Win32, DataProtectionBehaviourTest,
                         ::testing::Values(+[]() -> std::unique_ptr<DataProtection> {
                           return std::make_unique<Win32DataProtection>();
                         }));

// Widens ASCII to UTF-16LE bytes by following each character with a zero byte, so "ab" becomes
// "a\0b\0"; it is only right for ASCII input.
std::string Utf16Bytes(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(Win32DataProtectionTest, DescriptionTravelsInTheClear) {
  Win32DataProtection dpapi;
  auto blob = dpapi.Protect(Bytes("config"), "tvn-0123456789", ProtectionScope::kUser);
  ASSERT_TRUE(blob) << blob.error().Text();
  const std::string text(blob->begin(), blob->end());
  EXPECT_NE(text.find(Utf16Bytes("tvn-0123456789")), std::string::npos);
}

TEST(Win32DataProtectionTest, OtherFormatsAreInvalidData) {
  // A blob of the simulated machine is no DPAPI blob.
  SimDataProtection sim;
  auto simBlob = sim.Protect(Bytes("state"), "d", ProtectionScope::kLocalMachine);
  ASSERT_TRUE(simBlob);
  Win32DataProtection dpapi;
  // An empty blob is refused the same way as the foreign one.
  for (const std::vector<std::uint8_t>& blob : {*simBlob, std::vector<std::uint8_t>{}}) {
    auto opened = dpapi.Unprotect(blob);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Code(), kErrorInvalidData) << opened.error().Text();
    EXPECT_EQ(opened.error().Text(), "CryptUnprotectData: The data is invalid.");
  }
  // And the other way round.
  auto real = dpapi.Protect(Bytes("state"), "d", ProtectionScope::kLocalMachine);
  ASSERT_TRUE(real);
  auto refused = sim.Unprotect(*real);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), kErrorInvalidData);
}

}  // namespace
}  // namespace tvn::windows
