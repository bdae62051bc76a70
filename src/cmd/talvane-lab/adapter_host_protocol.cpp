/*
 * Encodes and decodes the little-endian fields of adapter-host message bodies and checks frame
 * lengths. MessageWriter appends fields to one body vector, and Frame copies that body with a u32
 * length in front. MessageReader consumes a span from the front. Its ok_ flag is cleared by a
 * short field, an over-limit field or an unknown family, and once cleared every later read fails,
 * so a caller can read all fields and check once. FrameBodyLength is what the serving loop checks
 * before it allocates a body.
 */
#include "cmd/talvane-lab/adapter_host_protocol.h"

#include <algorithm>
#include <array>

namespace tvn::lab {
namespace {

// Little-endian: byte i holds bits 8i to 8i+7, so U16(0x0203) appends 03 then 02.
template <typename Int>
void put(std::vector<std::uint8_t>& out, Int value) {
  for (std::size_t i = 0; i < sizeof(Int); ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The inverse of put. The caller must pass at least sizeof(Int) bytes, which take guarantees
// before any call here.
template <typename Int>
Int get(std::span<const std::uint8_t> bytes) {
  Int value = 0;
  for (std::size_t i = 0; i < sizeof(Int); ++i)
    value |= static_cast<Int>(Int{bytes[i]} << (8 * i));
  return value;
}

}  // namespace

MessageWriter& MessageWriter::U8(std::uint8_t value) {
  body_.push_back(value);
  return *this;
}

MessageWriter& MessageWriter::U16(std::uint16_t value) {
  put(body_, value);
  return *this;
}

MessageWriter& MessageWriter::U32(std::uint32_t value) {
  put(body_, value);
  return *this;
}

MessageWriter& MessageWriter::U64(std::uint64_t value) {
  put(body_, value);
  return *this;
}

MessageWriter& MessageWriter::Bytes(std::span<const std::uint8_t> bytes) {
  // A u32 length comes first, then the raw bytes. Embedded NUL bytes pass through unchanged.
  put(body_, static_cast<std::uint32_t>(bytes.size()));
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  return *this;
}

MessageWriter& MessageWriter::Text(std::string_view text) {
  return Bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Always 18 bytes: the family, then the address padded with zeros to 16 bytes. An IPv4 address is
// therefore its four bytes followed by twelve zeros.
MessageWriter& MessageWriter::Address(const IPAddr& address) {
  U16(address.Is4() ? kFamilyIPv4 : kFamilyIPv6);
  std::array<std::uint8_t, 16> bytes{};
  const std::span<const std::uint8_t> given = address.Bytes();
  std::copy(given.begin(), given.end(), bytes.begin());
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  return *this;
}

std::vector<std::uint8_t> MessageWriter::Frame() const {
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + body_.size());
  // Frame only copies body_ and leaves it as it is, so a caller holding keys must zero both the
  // frame and Body().
  put(frame, static_cast<std::uint32_t>(body_.size()));
  frame.insert(frame.end(), body_.begin(), body_.end());
  return frame;
}

// The only place rest_ shrinks. A failure clears ok_ for good, so later reads fail even when bytes
// remain.
std::optional<std::span<const std::uint8_t>> MessageReader::take(std::size_t count) {
  if (!ok_ || rest_.size() < count) {
    ok_ = false;
    return std::nullopt;
  }
  const std::span<const std::uint8_t> taken = rest_.first(count);
  rest_ = rest_.subspan(count);
  return taken;
}

std::optional<std::uint8_t> MessageReader::U8() {
  const auto bytes = take(1);
  if (!bytes) return std::nullopt;
  return (*bytes)[0];
}

std::optional<std::uint16_t> MessageReader::U16() {
  const auto bytes = take(2);
  if (!bytes) return std::nullopt;
  return get<std::uint16_t>(*bytes);
}

std::optional<std::uint32_t> MessageReader::U32() {
  const auto bytes = take(4);
  if (!bytes) return std::nullopt;
  return get<std::uint32_t>(*bytes);
}

std::optional<std::uint64_t> MessageReader::U64() {
  const auto bytes = take(8);
  if (!bytes) return std::nullopt;
  return get<std::uint64_t>(*bytes);
}

std::optional<std::span<const std::uint8_t>> MessageReader::Bytes(std::uint32_t limit) {
  const std::optional<std::uint32_t> length = U32();
  if (!length) return std::nullopt;
  // A length over the limit is refused from the length field alone, before checking that many
  // bytes are present.
  if (*length > limit) {
    ok_ = false;
    return std::nullopt;
  }
  return take(*length);
}

std::optional<std::string> MessageReader::Text(std::uint32_t limit) {
  const auto bytes = Bytes(limit);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::optional<IPAddr> MessageReader::Address() {
  const std::optional<std::uint16_t> family = U16();
  // Both fields are read before either is checked. When U16 fails, take fails too because ok_ is
  // already cleared.
  const auto bytes = take(16);
  if (!family || !bytes) return std::nullopt;
  if (*family == kFamilyIPv4) {
    std::array<std::uint8_t, 4> v4{};
    // For IPv4 only the first four bytes are used, and the padding is not checked.
    std::copy_n(bytes->begin(), 4, v4.begin());
    return IPAddr::From4(v4);
  }
  if (*family == kFamilyIPv6) {
    std::array<std::uint8_t, 16> v6{};
    std::copy_n(bytes->begin(), 16, v6.begin());
    return IPAddr::From16(v6);
  }
  ok_ = false;
  return std::nullopt;
}

// Example: header 00 00 40 00 is 0x00400000, exactly kMaxFrameBody (4 << 20), and is accepted.
// Header 01 00 40 00 is one more and is refused.
std::optional<std::uint32_t> FrameBodyLength(std::span<const std::uint8_t, 4> header) {
  const std::uint32_t length = get<std::uint32_t>(header);
  if (length > kMaxFrameBody) return std::nullopt;
  return length;
}

}  // namespace tvn::lab
