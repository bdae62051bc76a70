/*
 * Encodes and decodes STUN messages. Decoding checks the header and the length, walks
 * 4-byte-padded attributes and keeps the raw bytes. CheckFingerprint uses those raw bytes to
 * verify the trailing CRC. Encoding writes the header, the padded attributes and the final length,
 * then appends FINGERPRINT computed over everything before it. XOR-MAPPED-ADDRESS is read and
 * written by XORing port and address with the cookie and transaction ID. The relay tag is a fixed
 * attribute value that is matched byte for byte.
 */
#include "core/rendezvous/stun.h"

#include <zlib.h>

#include <algorithm>

#include "base/format.h"
#include "base/random.h"

namespace tvn::rendezvous {
namespace {

constexpr std::uint32_t kFingerprintXOR = 0x5354554E;
constexpr std::size_t kAttributeHeaderSize = 4;
constexpr std::size_t kFingerprintAttributeSize = kAttributeHeaderSize + 4;
constexpr std::uint8_t kFamilyIPv4 = 0x01;
constexpr std::uint8_t kFamilyIPv6 = 0x02;

// Big-endian reads with no bounds check; callers must ensure at+1 or at+3 is in range.
std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t Read32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

void Append16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void Append32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  Append16(out, static_cast<std::uint16_t>(value >> 16));
  Append16(out, static_cast<std::uint16_t>(value));
}

void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8, 0 stays 0.
constexpr std::size_t Padded(std::size_t length) {
  return (length + 3) & ~std::size_t{3};
}

// CRC-32 of the bytes before the FINGERPRINT attribute, XORed with kFingerprintXOR.
std::uint32_t Fingerprint(std::span<const std::uint8_t> bytes) {
  // zlib takes at most 4 GiB per call; a STUN message is below 64 KiB.
  const uLong crc = crc32(0L, bytes.data(), static_cast<uInt>(bytes.size()));
  return static_cast<std::uint32_t>(crc) ^ kFingerprintXOR;
}

// The 16 bytes the address is XORed with: the cookie, then the transaction ID.
std::array<std::uint8_t, 16> XORPad(const TransactionID& id) {
  // IPv4 uses only the first four pad bytes (the cookie); IPv6 uses all sixteen.
  std::array<std::uint8_t, 16> pad = {0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), pad.begin() + 4);
  return pad;
}

// Wraps kErrMalformedMessage with %w so callers can still match that error.
Error Malformed(std::string_view reason) {
  return Errorf("%w: %s", kErrMalformedMessage, reason);
}

}  // namespace

// Returns the first attribute of the type; later duplicates are ignored.
const Attribute* Message::Find(std::uint16_t wanted) const {
  const auto found = std::find_if(attributes.begin(), attributes.end(),
                                  [wanted](const Attribute& a) { return a.type == wanted; });
  return found == attributes.end() ? nullptr : &*found;
}

// Checks size and cookie only, without decoding the rest.
bool HasMagicCookie(std::span<const std::uint8_t> datagram) {
  return datagram.size() >= kHeaderSize && Read32(datagram, 4) == kMagicCookie;
}

Result<Message> DecodeMessage(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kHeaderSize) return Malformed("shorter than the header");
  const std::uint16_t type = Read16(datagram, 0);
  // The top two bits of the type must be zero.
  if ((type & 0xC000) != 0) return Malformed("the first two bits are not zero");
  if (Read32(datagram, 4) != kMagicCookie) return Malformed("no magic cookie");
  const std::size_t length = Read16(datagram, 2);
  if (length % 4 != 0) return Malformed("length is not a multiple of 4");
  // The length field must cover exactly the rest of the datagram: a length of 8 needs
  // kHeaderSize+8 bytes.
  if (kHeaderSize + length != datagram.size())
    return Malformed(Format("length %d does not match the %d bytes after the header", length,
                            datagram.size() - kHeaderSize));

  Message message;
  message.type = MessageType::FromValue(type);
  // The transaction ID is the bytes after the cookie, as many as TransactionID holds.
  std::copy_n(datagram.begin() + 8, message.transaction_id.size(), message.transaction_id.begin());
  std::size_t at = kHeaderSize;
  while (at < datagram.size()) {
    // at < size here, so the subtraction cannot wrap.
    if (datagram.size() - at < kAttributeHeaderSize)
      return Malformed("attribute header past the end");
    const std::uint16_t attribute_type = Read16(datagram, at);
    const std::size_t value_length = Read16(datagram, at + 2);
    const std::size_t value_at = at + kAttributeHeaderSize;
    // The padding must also fit: a 5-byte value needs 8 bytes left.
    if (datagram.size() - value_at < Padded(value_length))
      return Malformed(Format("attribute 0x%04x runs past the end", attribute_type));
    if (attribute_type == kAttrFingerprint) {
      if (value_length != 4) return Malformed("FINGERPRINT is not 4 bytes long");
      // FINGERPRINT's 4-byte value needs no padding, so it must end exactly at the datagram's end,
      // which also ends the loop.
      if (value_at + 4 != datagram.size())
        return Malformed("FINGERPRINT is not the last attribute");
    }
    const auto value = datagram.subspan(value_at, value_length);
    message.attributes.push_back(
        Attribute{.type = attribute_type, .value = {value.begin(), value.end()}});
    // Skip the value and its padding to reach the next attribute header.
    at = value_at + Padded(value_length);
  }
  // Kept for CheckFingerprint, which hashes the original bytes.
  message.raw.assign(datagram.begin(), datagram.end());
  return message;
}

Result<void> CheckFingerprint(const Message& message) {
  // Decoding only lets FINGERPRINT stand last, so it is the last 8 bytes.
  const std::span<const std::uint8_t> raw = message.raw;
  // Rechecks the trailing 8 bytes as a FINGERPRINT header of length 4, so a Message whose raw
  // bytes do not end that way is rejected.
  if (message.Find(kAttrFingerprint) == nullptr ||
      raw.size() < kHeaderSize + kFingerprintAttributeSize ||
      Read16(raw, raw.size() - 8) != kAttrFingerprint || Read16(raw, raw.size() - 6) != 4)
    return Errorf("FINGERPRINT: %w", kErrAttributeNotFound);
  // The CRC covers the header too, whose length field counts the FINGERPRINT attribute.
  if (Fingerprint(raw.first(raw.size() - kFingerprintAttributeSize)) != Read32(raw, raw.size() - 4))
    return kErrFingerprintMismatch;
  return {};
}

Result<net::UDPAddr> XORMappedAddress(const Message& message) {
  const Attribute* attribute = message.Find(kAttrXORMappedAddress);
  if (attribute == nullptr) return Errorf("XOR-MAPPED-ADDRESS: %w", kErrAttributeNotFound);
  const std::vector<std::uint8_t>& value = attribute->value;
  if (value.size() < 4) return Malformed("XOR-MAPPED-ADDRESS is too short");
  // value[0] is not examined.
  const std::uint8_t family = value[1];
  const std::size_t address_length = family == kFamilyIPv4   ? 4
                                     : family == kFamilyIPv6 ? 16
                                                             : std::size_t{0};
  if (address_length == 0)
    return Malformed(Format("XOR-MAPPED-ADDRESS has the unknown family %d", family));
  // IPv4 needs exactly 8 value bytes and IPv6 exactly 20.
  if (value.size() != 4 + address_length)
    return Malformed("XOR-MAPPED-ADDRESS has the wrong length for its family");

  const std::array<std::uint8_t, 16> pad = XORPad(message.transaction_id);
  // The port is XORed with the cookie's top 16 bits.
  const auto port = static_cast<std::uint16_t>(Read16(value, 2) ^ (kMagicCookie >> 16));
  if (family == kFamilyIPv4) {
    std::array<std::uint8_t, 4> bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = value[4 + i] ^ pad[i];
    return net::UDPAddr{.ip = IPAddr::From4(bytes), .port = port};
  }
  std::array<std::uint8_t, 16> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = value[4 + i] ^ pad[i];
  return net::UDPAddr{.ip = IPAddr::From16(bytes), .port = port};
}

bool HasRelayTag(const Message& message) {
  const Attribute* attribute = message.Find(kAttrRelayTag);
  return attribute != nullptr &&
         std::string_view(reinterpret_cast<const char*>(attribute->value.data()),
                          attribute->value.size()) == kRelayTagValue;
}

Attribute XORMappedAddressAttribute(const TransactionID& id, const net::UDPAddr& address) {
  // The family is chosen from the unmapped address; for IPv4 only the last four of the 16 bytes
  // are written.
  const IPAddr ip = address.ip.Unmap();
  const std::array<std::uint8_t, 16> pad = XORPad(id);
  Attribute attribute{.type = kAttrXORMappedAddress};
  std::vector<std::uint8_t>& value = attribute.value;
  value.push_back(0);
  value.push_back(ip.Is4() ? kFamilyIPv4 : kFamilyIPv6);
  Append16(value, static_cast<std::uint16_t>(address.port ^ (kMagicCookie >> 16)));
  const std::span<const std::uint8_t> bytes =
      ip.Is4() ? std::span<const std::uint8_t>(ip.AsArray16()).last(4)
               : std::span<const std::uint8_t>(ip.AsArray16());
  for (std::size_t i = 0; i < bytes.size(); ++i)
    value.push_back(bytes[i] ^ pad[i]);
  return attribute;
}

Attribute RelayTagAttribute() {
  return Attribute{
      .type = kAttrRelayTag,
      .value = std::vector<std::uint8_t>(kRelayTagValue.begin(), kRelayTagValue.end())};
}

Result<std::vector<std::uint8_t>> EncodeMessage(MessageType type, const TransactionID& id,
                                                std::span<const Attribute> attributes,
                                                bool fingerprint) {
  std::vector<std::uint8_t> out;
  // Room for the header plus typical attributes.
  out.reserve(kHeaderSize + 64);
  Append16(out, type.Value());
  Append16(out, 0);  // length, filled in below
  Append32(out, kMagicCookie);
  out.insert(out.end(), id.begin(), id.end());
  for (const Attribute& attribute : attributes) {
    if (attribute.value.size() > 0xFFFF)
      return Errorf("STUN attribute 0x%04x is too long", attribute.type);
    Append16(out, attribute.type);
    Append16(out, static_cast<std::uint16_t>(attribute.value.size()));
    out.insert(out.end(), attribute.value.begin(), attribute.value.end());
    // Pad after each attribute: a 5-byte value gains 3 zero bytes.
    out.resize(kHeaderSize + Padded(out.size() - kHeaderSize), 0);
  }
  // The length includes the 8 FINGERPRINT bytes before the CRC is taken, so the hashed header
  // matches the final message.
  const std::size_t length =
      out.size() - kHeaderSize + (fingerprint ? kFingerprintAttributeSize : 0);
  // 0xFFFC is the largest multiple of 4 that fits in the 16-bit field.
  if (length > 0xFFFC) return Error::New("STUN message is too long");
  Put16(out, 2, static_cast<std::uint16_t>(length));
  if (fingerprint) {
    // The length field already counts the FINGERPRINT attribute.
    const std::uint32_t crc = Fingerprint(out);
    Append16(out, kAttrFingerprint);
    Append16(out, 4);
    Append32(out, crc);
  }
  return out;
}

std::vector<std::uint8_t> EncodeBindingRequest(const TransactionID& id) {
  // Cannot fail: no attribute besides FINGERPRINT.
  return *EncodeMessage(kBindingRequest, id, {}, true);
}

std::vector<std::uint8_t> EncodeBindingSuccessResponse(const TransactionID& id,
                                                       const net::UDPAddr& mapped, bool relay_tag) {
  std::vector<Attribute> attributes = {XORMappedAddressAttribute(id, mapped)};
  if (relay_tag) attributes.push_back(RelayTagAttribute());
  // Cannot fail: the attributes are a few bytes long.
  return *EncodeMessage(kBindingSuccessResponse, id, attributes, true);
}

Result<TransactionID> NewTransactionID() {
  TransactionID id;
  // A failed random fill is returned wrapped rather than an unfilled ID.
  if (Result<void> filled = SecureRandomFill(id); !filled)
    return Errorf("STUN transaction ID: %w", filled.error());
  return id;
}

}  // namespace tvn::rendezvous
