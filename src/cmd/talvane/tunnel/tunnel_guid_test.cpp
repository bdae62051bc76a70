/*
 * Checks fixedTunnelGuid against known text vectors and an exact field layout, and checks that it
 * is stable, distinct and correctly stamped across names that are close to one another.
 */
#include "cmd/talvane/tunnel/tunnel_guid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace tvn::program {
namespace {

// The GUID in its registry text form, Data1 to Data4.
std::string Text(const windows::Guid& guid) {
  // The text form has 36 characters, so with its terminator it fits in 40.
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(guid.data1), static_cast<unsigned>(guid.data2),
                static_cast<unsigned>(guid.data3), guid.data4[0], guid.data4[1], guid.data4[2],
                guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
  return text;
}

// Computed apart from this code with Python:
//   d = bytearray(hashlib.sha256(b"talvane/tunnel-adapter-guid/v1\0" + name).digest()[:16])
//   d[6] = d[6] & 0x0f | 0x80; d[8] = d[8] & 0x3f | 0x80; str(uuid.UUID(bytes=bytes(d)))
TEST(FixedTunnelGuidTest, MatchesIndependentlyComputedVectors) {
  const struct {
    std::string_view name;
    std::string_view guid;
  } cases[] = {
      {"tvn-0123456789", "b230dfce-c10c-8fe9-a836-8986769053f0"},
      {"tvn-abcdef0123", "9b92bf58-a5a0-8fb6-a2d0-2cd7ba928b84"},
      {"a", "735c4a65-600b-8356-9123-ce5198cc0e3c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Text(fixedTunnelGuid(c.name)), c.guid) << c.name;
}

TEST(FixedTunnelGuidTest, FieldsHoldTheBytesInTextOrder) {
  const windows::Guid guid = fixedTunnelGuid("tvn-0123456789");
  // The fields spell out the first vector group by group, which shows that data1 to data3 take
  // their bytes big-endian.
  EXPECT_EQ(guid,
            (windows::Guid{
                0xb230dfce, 0xc10c, 0x8fe9, {0xa8, 0x36, 0x89, 0x86, 0x76, 0x90, 0x53, 0xf0}}));
}

TEST(FixedTunnelGuidTest, DependsOnTheNameAloneAndCarriesVersionAndVariant) {
  // The names differ by one digit, by its position, by case, by length and entirely, so a
  // collision or case folding would show up as a repeat.
  const std::string names[] = {"tvn-0000000000", "tvn-0000000001", "tvn-1000000000",
                               "TVN-0000000000", "tvn-000000000",  "x"};
  std::set<std::string> seen;
  for (const std::string& name : names) {
    const windows::Guid guid = fixedTunnelGuid(name);
    // A fresh copy must give the same GUID: the result depends only on the characters.
    EXPECT_EQ(guid, fixedTunnelGuid(std::string(name))) << name;
    EXPECT_TRUE(seen.insert(Text(guid)).second) << name << " repeats " << Text(guid);
    // Reads back the version nibble that was stamped in, which must be 8.
    EXPECT_EQ(guid.data3 >> 12, 8) << name;
    // Reads the variant bits, binary 10, which equal 2.
    EXPECT_EQ(guid.data4[0] >> 6, 2) << name;
  }
}

}  // namespace
}  // namespace tvn::program
