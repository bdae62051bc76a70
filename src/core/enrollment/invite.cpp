/*
 * Implements the mesh invite: parsing token text into 16 bytes, printing those bytes back,
 * generating new ones from a byte source, and comparing them. Bytes are zeroed in moved-from and
 * destroyed invites, and ZeroOnExit zeroes the scratch buffers that parsing and generation fill.
 * Generation fills all 16 bytes before forcing the version and variant bits. Parsing refuses any
 * result whose bits are not already right.
 */
#include "core/enrollment/invite.h"

#include <algorithm>
#include <ostream>

#include "base/random.h"
#include "base/secret.h"

namespace tvn::enrollment {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

std::uint8_t lowerHexValue(char c) {
  return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// Text offsets of the four hyphens in the 8-4-4-4-12 layout. Every other offset must hold a hex
// digit.
bool isHyphenPosition(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

// Zeroes a scratch buffer on every way out of a function.
class ZeroOnExit {
 public:
  explicit ZeroOnExit(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
  ZeroOnExit(const ZeroOnExit&) = delete;
  ZeroOnExit& operator=(const ZeroOnExit&) = delete;
  ~ZeroOnExit() { SecureZero(bytes_); }

 private:
  std::span<std::uint8_t> bytes_;
};

}  // namespace

Invite Invite::FromBytes(std::span<const std::uint8_t, kInviteSize> bytes) {
  Invite invite;
  std::copy(bytes.begin(), bytes.end(), invite.bytes_.begin());
  return invite;
}

// Copies first and then zeroes the source, so a moved-from invite equals the zero invite.
Invite::Invite(Invite&& other) noexcept : bytes_(other.bytes_) {
  SecureZero(other.bytes_);
}

Invite& Invite::operator=(Invite&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    SecureZero(other.bytes_);
  }
  return *this;
}

Invite::~Invite() {
  SecureZero(bytes_);
}

bool Invite::Valid() const {
  // The high nibble of byte 6 must be 4 and the top two bits of byte 8 must be 10. All other bits
  // are ignored.
  return (bytes_[6] & 0xF0) == 0x40 && (bytes_[8] & 0xC0) == 0x80;
}

std::string Invite::Reveal() const {
  std::string text;
  text.reserve(kInviteTextSize);
  for (std::size_t i = 0; i < kInviteSize; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, the same layout isHyphenPosition requires on input.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHexDigits[bytes_[i] >> 4]);
    text.push_back(kHexDigits[bytes_[i] & 0x0F]);
  }
  return text;
}

bool operator==(const Invite& a, const Invite& b) {
  return ConstantTimeEqual(a.bytes_, b.bytes_);
}

std::ostream& operator<<(std::ostream& out, const Invite& invite) {
  return out << invite.String();
}

Result<Invite> GenerateInvite() {
  return generateInvite([](std::span<std::uint8_t> out) -> Result<std::size_t> {
    if (Result<void> filled = SecureRandomFill(out); !filled) return filled.error();
    return out.size();
  });
}

Result<Invite> generateInvite(const ByteSource& source) {
  if (!source) return ErrInviteGeneration;
  std::array<std::uint8_t, kInviteSize> bytes{};
  const ZeroOnExit zero_bytes(bytes);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const std::span<std::uint8_t> rest = std::span(bytes).subspan(filled);
    Result<std::size_t> read = source(rest);
    // A zero count would repeat the loop without progress, and a count above the request would
    // move filled past the buffer. Both end generation.
    if (!read || *read == 0 || *read > rest.size()) return ErrInviteGeneration;
    filled += *read;
  }
  // Example: byte 6 of FF becomes 4F and byte 8 of FF becomes BF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Invite::FromBytes(bytes);
}

Result<Invite> ParseInvite(std::string_view text) {
  if (text.size() != kInviteTextSize) return ErrInvalidInvite;
  std::array<std::uint8_t, kInviteSize> bytes{};
  const ZeroOnExit zero_bytes(bytes);
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isHyphenPosition(i)) {
      if (c != '-') return ErrInvalidInvite;
      continue;
    }
    if (!isLowerHex(c)) return ErrInvalidInvite;
    const std::uint8_t value = lowerHexValue(c);
    std::uint8_t& byte = bytes[nibble / 2];
    // An even nibble sets the high half and clears the low half; an odd nibble ORs into the low
    // half. Example: "3f" gives 0x30, then 0x3F.
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
    ++nibble;
  }
  Invite invite = Invite::FromBytes(bytes);
  if (!invite.Valid()) return ErrInvalidInvite;
  return invite;
}

}  // namespace tvn::enrollment
