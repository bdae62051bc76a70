// The COFF file header of a Windows PE image: which machine the image is
// built for and whether it is a DLL. Read from the image's first bytes, every
// offset checked against what was read, so that any file can be given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace tvn {

inline constexpr std::uint16_t kPEMachineI386 = 0x014c;
inline constexpr std::uint16_t kPEMachineAMD64 = 0x8664;
inline constexpr std::uint16_t kPEMachineARM64 = 0xAA64;
inline constexpr std::uint16_t kPECharacteristicDLL = 0x2000;

// How many leading bytes of a file always suffice for ReadPEHeader when the
// image's headers sit where linkers put them (e_lfanew below this less 24).
inline constexpr std::size_t kPEHeaderReadLimit = 65536;

struct PEHeader {
  std::uint16_t machine = 0;
  std::uint16_t characteristics = 0;
  bool operator==(const PEHeader&) const = default;
};

// The header of the image whose first bytes are `image`: "MZ", e_lfanew at
// offset 0x3C, there "PE\0\0", then the 20-byte COFF header. An image whose
// headers lie beyond `image` is refused like one that is not a PE image.
Result<PEHeader> ReadPEHeader(std::span<const std::uint8_t> image);

}  // namespace tvn
