#include "base/base64.h"

#include <array>
#include <cstddef>

#include "base/format.h"

namespace tvn {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = MakeDecodeTable();

Error IllegalAt(std::size_t position) {
  return Error::Wrapping(Format("illegal base64 data at input byte %d", position),
                         {kErrIllegalBase64});
}

std::uint8_t DecodeChar(char c) {
  return kDecodeTable[static_cast<unsigned char>(c)];
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v =
        std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | std::uint32_t{data[i + 2]};
    out += kAlphabet[v >> 18 & 0x3f];
    out += kAlphabet[v >> 12 & 0x3f];
    out += kAlphabet[v >> 6 & 0x3f];
    out += kAlphabet[v & 0x3f];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
  out += kAlphabet[v >> 18 & 0x3f];
  out += kAlphabet[v >> 12 & 0x3f];
  out += rest == 2 ? kAlphabet[v >> 6 & 0x3f] : kPad;
  out += kPad;
  return out;
}

// Works one quantum of four characters at a time, the way Go's decoder does,
// so that each failure is reported at the same position.
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::size_t si = 0;
  while (si < text.size()) {
    std::array<std::uint8_t, 4> quantum{};
    std::size_t count = 4;  // significant characters in this quantum
    bool trailing = false;  // something follows the padding
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == text.size()) {
        // The text ends inside a quantum without its padding.
        return IllegalAt(si - j);
      }
      const char c = text[si++];
      const std::uint8_t value = DecodeChar(c);
      if (value != kInvalid) {
        quantum[j] = value;
        continue;
      }
      if (c != kPad || j < 2) return IllegalAt(si - 1);
      if (j == 2) {
        // "==" is the only padding after two characters.
        if (si == text.size()) return IllegalAt(text.size());
        if (text[si] != kPad) return IllegalAt(si - 1);
        ++si;
      }
      trailing = si < text.size();
      count = j;
      break;
    }

    const std::uint32_t v = std::uint32_t{quantum[0]} << 18 | std::uint32_t{quantum[1]} << 12 |
                            std::uint32_t{quantum[2]} << 6 | std::uint32_t{quantum[3]};
    const std::uint8_t b0 = v >> 16 & 0xff;
    const std::uint8_t b1 = v >> 8 & 0xff;
    const std::uint8_t b2 = v & 0xff;
    // The spare bits of the last character are checked before the trailing
    // data, and reported at the first padding character.
    if (count == 3 && b2 != 0) return IllegalAt(si - 1);
    if (count == 2 && (b1 != 0 || b2 != 0)) return IllegalAt(si - 2);
    if (trailing) return IllegalAt(si);

    out.push_back(b0);
    if (count >= 3) out.push_back(b1);
    if (count == 4) out.push_back(b2);
  }
  return out;
}

}  // namespace tvn
