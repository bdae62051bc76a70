// The STUN messages the mesh uses (RFC 5389 subset): the header, Binding
// messages, XOR-MAPPED-ADDRESS, FINGERPRINT and the relay tag attribute.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/udp_addr.h"

namespace tvn::rendezvous {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

inline constexpr std::uint16_t kMethodBinding = 0x001;

inline constexpr std::uint16_t kAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kAttrUsername = 0x0006;
inline constexpr std::uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kAttrErrorCode = 0x0009;
inline constexpr std::uint16_t kAttrXORMappedAddress = 0x0020;
inline constexpr std::uint16_t kAttrSoftware = 0x8022;
inline constexpr std::uint16_t kAttrFingerprint = 0x8028;
// Marks the answers of a relay-capable mesh responder; comprehension-optional.
inline constexpr std::uint16_t kAttrRelayTag = 0xC057;
inline constexpr std::string_view kRelayTagValue = "tvn-relay-v1";

// Every decoding failure wraps this error.
inline const Error kErrMalformedMessage = Error::New("malformed STUN message");
inline const Error kErrAttributeNotFound = Error::New("STUN attribute not found");
inline const Error kErrFingerprintMismatch = Error::New("STUN fingerprint mismatch");

using TransactionID = std::array<std::uint8_t, 12>;

enum class MessageClass : std::uint8_t {
  kRequest = 0,
  kIndication = 1,
  kSuccessResponse = 2,
  kErrorResponse = 3,
};

// A message type: a 12-bit method and a class, interleaved on the wire as
// M11-M7, C1, M6-M4, C0, M3-M0.
struct MessageType {
  std::uint16_t method = 0;
  MessageClass message_class = MessageClass::kRequest;

  constexpr std::uint16_t Value() const {
    const unsigned m = method & 0x0FFFu;
    const unsigned c = static_cast<unsigned>(message_class);
    return static_cast<std::uint16_t>((m & 0x000Fu) | ((c & 1u) << 4) | ((m & 0x0070u) << 1) |
                                      ((c & 2u) << 7) | ((m & 0x0F80u) << 2));
  }
  // The two top bits of `value` are ignored.
  static constexpr MessageType FromValue(std::uint16_t value) {
    const unsigned v = value;
    return {.method = static_cast<std::uint16_t>((v & 0x000Fu) | ((v >> 1) & 0x0070u) |
                                                 ((v >> 2) & 0x0F80u)),
            .message_class = static_cast<MessageClass>(((v >> 4) & 1u) | ((v >> 7) & 2u))};
  }

  bool operator==(const MessageType&) const = default;
};

inline constexpr MessageType kBindingRequest{kMethodBinding, MessageClass::kRequest};
inline constexpr MessageType kBindingIndication{kMethodBinding, MessageClass::kIndication};
inline constexpr MessageType kBindingSuccessResponse{kMethodBinding,
                                                     MessageClass::kSuccessResponse};
inline constexpr MessageType kBindingErrorResponse{kMethodBinding, MessageClass::kErrorResponse};

struct Attribute {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> value{};  // without padding

  bool operator==(const Attribute&) const = default;
};

// A decoded message. `raw` keeps the datagram, for the fingerprint check.
struct Message {
  MessageType type{};
  TransactionID transaction_id{};
  std::vector<Attribute> attributes{};  // in wire order, unknown types included
  std::vector<std::uint8_t> raw{};

  // The first attribute of `type`, or null.
  const Attribute* Find(std::uint16_t type) const;
};

// At least a header's worth of bytes with the magic cookie in bytes 4 to 7.
bool HasMagicCookie(std::span<const std::uint8_t> datagram);

// Decodes one datagram. Refuses (wrapping kErrMalformedMessage) anything
// that is not a well-formed message: shorter than the header, top two bits
// set, no magic cookie, a length that is not a multiple of 4 or differs from
// the datagram's, an attribute (or its padding) running past the end, and a
// FINGERPRINT attribute that is not last or not 4 bytes long. Attribute
// values are not checked here, nor is the fingerprint.
Result<Message> DecodeMessage(std::span<const std::uint8_t> datagram);

// Success when the message's FINGERPRINT attribute holds the CRC-32 of the
// bytes before it, XOR 0x5354554E. Fails wrapping kErrAttributeNotFound
// without that attribute, kErrFingerprintMismatch when it is wrong.
Result<void> CheckFingerprint(const Message& message);

// The address of the first XOR-MAPPED-ADDRESS attribute: IPv4 or IPv6 as
// the attribute's family says (an IPv4-mapped IPv6 address stays IPv6),
// with its port (0 is returned as it is). Fails wrapping
// kErrAttributeNotFound without one, kErrMalformedMessage when its value is
// not a valid encoding.
Result<net::UDPAddr> XORMappedAddress(const Message& message);

// The first relay tag attribute holds exactly "tvn-relay-v1".
bool HasRelayTag(const Message& message);

// The XOR-MAPPED-ADDRESS attribute of `address` in a message with this
// transaction ID: IPv4 family for IPv4 and IPv4-mapped addresses, IPv6
// otherwise; a zone is not carried. `address.ip` must be valid.
Attribute XORMappedAddressAttribute(const TransactionID& id, const net::UDPAddr& address);
Attribute RelayTagAttribute();

// Encodes a message: the header, the attributes in order (each padded to 4
// bytes with zeros), then FINGERPRINT when `fingerprint` is set. Fails when
// an attribute or the message is too long for its 16-bit length.
Result<std::vector<std::uint8_t>> EncodeMessage(MessageType type, const TransactionID& id,
                                                std::span<const Attribute> attributes,
                                                bool fingerprint);

// A Binding request with FINGERPRINT (28 bytes).
std::vector<std::uint8_t> EncodeBindingRequest(const TransactionID& id);

// A Binding success response: XOR-MAPPED-ADDRESS of `mapped`, the relay tag
// when `relay_tag` is set, FINGERPRINT. 40 bytes for an IPv4 address, 52 for
// IPv6; 16 more with the relay tag.
std::vector<std::uint8_t> EncodeBindingSuccessResponse(const TransactionID& id,
                                                       const net::UDPAddr& mapped, bool relay_tag);

// A fresh transaction ID from the secure random source.
Result<TransactionID> NewTransactionID();

}  // namespace tvn::rendezvous
