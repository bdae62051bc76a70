/*
 * Checks ReadPEHeader against images that Image builds byte by byte. Image writes "MZ", e_lfanew,
 * the PE signature, the machine and the characteristics at the offsets a linker uses. One test
 * reads well-formed images, including headers far into the data and data that ends exactly at the
 * COFF header. The other test feeds in truncated, damaged and non-PE inputs and expects each one
 * to be refused.
 */
#include "base/pe_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tvn {
namespace {

// The leading bytes of an image as a linker lays them out: the DOS header
// with e_lfanew, a stub, then "PE\0\0" and the COFF header.
std::vector<std::uint8_t> Image(std::uint16_t machine, std::uint16_t characteristics,
                                std::uint32_t lfanew = 0x80, std::size_t size = 0x200) {
  // Stub bytes are 0xCC rather than zero, so no field that Image leaves unwritten reads as zero by
  // chance.
  std::vector<std::uint8_t> bytes(size, 0xCC);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  auto put16 = [&](std::size_t at, std::uint16_t value) {
    // A value that would not fit entirely inside the buffer is dropped. Small `size` arguments
    // therefore yield images cut short in the middle of a header.
    if (at + 1 >= bytes.size()) return;
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
  };
  // e_lfanew is a 32-bit little-endian value at 0x3C, written here as two 16-bit halves.
  put16(0x3C, static_cast<std::uint16_t>(lfanew));
  put16(0x3E, static_cast<std::uint16_t>(lfanew >> 16));
  const char signature[4] = {'P', 'E', 0, 0};
  for (std::size_t i = 0; i < 4 && lfanew + i < bytes.size(); ++i)
    bytes[lfanew + i] = signature[i];
  // The COFF header starts right after the four signature bytes. Machine is its first field and
  // characteristics sits 18 bytes in.
  put16(lfanew + 4, machine);
  put16(lfanew + 4 + 2, 6);  // number of sections: read past, never trusted
  put16(lfanew + 4 + 18, characteristics);
  return bytes;
}

TEST(PEImageTest, ReadsMachineAndCharacteristics) {
  const struct {
    std::string name;
    std::vector<std::uint8_t> image;
    PEHeader want;
  } cases[] = {
      {"x86-64 DLL", Image(0x8664, 0x2022), {0x8664, 0x2022}},
      {"i386 DLL", Image(0x014c, 0x2102), {kPEMachineI386, 0x2102}},
      {"ARM64 DLL", Image(0xAA64, 0x2022), {kPEMachineARM64, 0x2022}},
      {"x86-64 program", Image(0x8664, 0x0022), {kPEMachineAMD64, 0x0022}},
      {"headers far into the file", Image(0x8664, 0x2022, 0x1000, 0x2000), {0x8664, 0x2022}},
      // The COFF header ends exactly where the data ends.
      {"nothing after the COFF header", Image(0x8664, 0x2000, 0x80, 0x80 + 24), {0x8664, 0x2000}},
  };
  for (const auto& c : cases) {
    Result<PEHeader> header = ReadPEHeader(c.image);
    ASSERT_TRUE(header) << c.name << ": " << header.error().Text();
    EXPECT_EQ(*header, c.want) << c.name;
  }
  // 0x2022 has the 0x2000 DLL bit set and 0x0022 does not, so masking separates a library from a
  // program.
  EXPECT_NE(ReadPEHeader(Image(0x8664, 0x2022))->characteristics & kPECharacteristicDLL, 0);
  EXPECT_EQ(ReadPEHeader(Image(0x8664, 0x0022))->characteristics & kPECharacteristicDLL, 0);
}

TEST(PEImageTest, RefusesWhatIsNoImageOrLiesBeyondTheData) {
  std::vector<std::uint8_t> noMZ = Image(0x8664, 0x2022);
  noMZ[0] = 'Z';
  std::vector<std::uint8_t> badSignature = Image(0x8664, 0x2022);
  // Turns the signature's last byte from 0 into 1, so it reads "PE\0\x01".
  badSignature[0x80 + 3] = 1;
  // Starts with 'T' rather than "MZ", so it is refused at the first check.
  const std::string text = "This is a text file, not a library, and long enough for a header...";
  const struct {
    std::string name;
    std::vector<std::uint8_t> image;
  } cases[] = {
      {"empty", {}},
      {"shorter than the DOS header", std::vector<std::uint8_t>{'M', 'Z', 0, 0}},
      {"63 bytes", Image(0x8664, 0x2022, 0x20, 63)},
      {"no MZ", noMZ},
      {"text", std::vector<std::uint8_t>(text.begin(), text.end())},
      {"PE signature damaged", badSignature},
      {"COFF header cut by one byte", Image(0x8664, 0x2022, 0x80, 0x80 + 23)},
      {"e_lfanew beyond the data", Image(0x8664, 0x2022, 0x1000, 0x200)},
      {"e_lfanew near 4 GiB", Image(0x8664, 0x2022, 0xFFFFFFF0u, 0x200)},
      {"e_lfanew overwritten by the signature", Image(0x8664, 0x2022, 0x3C, 0x200)},
  };
  for (const auto& c : cases) {
    Result<PEHeader> header = ReadPEHeader(c.image);
    // The machine is printed only when a bad input was accepted anyway.
    EXPECT_FALSE(header) << c.name << ": machine " << (header ? header->machine : 0);
  }
}

}  // namespace
}  // namespace tvn
