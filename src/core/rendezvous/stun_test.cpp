/*
 * Exercises the STUN codec declared in stun.h against the RFC 5769 sample messages and against
 * messages it encodes itself. Most tests encode with EncodeMessage or the Binding helpers, decode
 * the bytes with DecodeMessage, and then read the result through Find, XORMappedAddress,
 * HasRelayTag and CheckFingerprint. Encoder and decoder are therefore checked against each other
 * as well as against fixed hex. Failures are told apart by the error they wrap
 * (kErrMalformedMessage, kErrAttributeNotFound, kErrFingerprintMismatch), not by their text. The
 * truncation and bit-flip tests walk every prefix and every bit of a few whole messages.
 */
#include "core/rendezvous/stun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"

namespace tvn::rendezvous {
namespace {

// Lets tests write hex with spaces for readability. A bad literal fails the current test through
// EXPECT_TRUE but still returns an empty vector, so the caller goes on and decodes zero bytes.
std::vector<std::uint8_t> FromHex(std::string text) {
  std::erase(text, ' ');
  Result<std::vector<std::uint8_t>> bytes = HexDecode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// Byte-for-byte view of an attribute value as a string, for comparing text attributes such as
// USERNAME and SOFTWARE.
std::string Text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// RFC 5769, section 2: the sample request and responses, which also carry
// attributes the mesh does not use (SOFTWARE, PRIORITY, ICE-CONTROLLED,
// USERNAME with non-zero padding, MESSAGE-INTEGRITY).
const std::string kRFC5769Request =
    "000100582112a442b7e7a701bc34d686fa87dfae"
    "802200105354554e207465737420636c69656e74"
    "002400046e0001ff"
    "80290008932ff9b151263b36"
    "000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
    "80280004e57a3bcf";
const std::string kRFC5769IPv4Response =
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96";
const std::string kRFC5769IPv6Response =
    "010100482112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
    "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004c8fb0b4c";
// The transaction ID in bytes 8 to 19 of all three sample headers; the IPv6 XOR-MAPPED-ADDRESS
// encoding depends on it, so re-encoding the samples needs this exact ID.
const TransactionID kRFC5769ID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                  0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// Dereferences the parse result without a check, so every literal passed in must be a valid
// address.
net::UDPAddr Addr(std::string_view ip, std::uint16_t port) {
  return {.ip = *IPAddr::Parse(ip), .port = port};
}

// The attribute types in wire order, so a test can check both which attributes were decoded and
// their order, unknown types included.
std::vector<std::uint16_t> TypesOf(const Message& message) {
  std::vector<std::uint16_t> types;
  for (const Attribute& a : message.attributes)
    types.push_back(a.type);
  return types;
}

// Checks the bit interleaving of Value and FromValue. Method 0x080 has only bit 7, which is in the
// M11-M7 group and moves up two places to 0x0200. Method 0x010 is in the M6-M4 group and moves up
// one to 0x0020. Method 0xFFF with class 3 sets all 14 bits, giving 0x3FFF.
TEST(STUNMessageTypeTest, Encoding) {
  struct Case {
    MessageType type;
    std::uint16_t value;
  };
  const Case cases[] = {
      {kBindingRequest, 0x0001},
      {kBindingIndication, 0x0011},
      {kBindingSuccessResponse, 0x0101},
      {kBindingErrorResponse, 0x0111},
      {{0x080, MessageClass::kRequest}, 0x0200},
      {{0x010, MessageClass::kRequest}, 0x0020},
      {{0xFFF, MessageClass::kErrorResponse}, 0x3FFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type.Value(), c.value) << c.value;
    EXPECT_EQ(MessageType::FromValue(c.value), c.type) << c.value;
  }
  // Every 14-bit type survives the round trip.
  for (unsigned v = 0; v < 0x4000; ++v) {
    // ASSERT stops at the first failure instead of reporting up to 16384 of them. Values from
    // 0x4000 up are left out because FromValue drops the two top bits, so they could not come back
    // unchanged.
    ASSERT_EQ(MessageType::FromValue(static_cast<std::uint16_t>(v)).Value(), v);
  }
}

// The sample request carries attributes the decoder does not interpret (0x0024, 0x8029). They must
// still appear in order, and its FINGERPRINT must verify against the raw bytes kept in
// Message::raw.
TEST(STUNDecodeTest, RFC5769Request) {
  Result<Message> message = DecodeMessage(FromHex(kRFC5769Request));
  ASSERT_TRUE(message.has_value()) << message.error().Text();
  EXPECT_EQ(message->type, kBindingRequest);
  EXPECT_EQ(message->transaction_id, kRFC5769ID);
  EXPECT_EQ(TypesOf(*message),
            (std::vector<std::uint16_t>{kAttrSoftware, 0x0024, 0x8029, kAttrUsername,
                                        kAttrMessageIntegrity, kAttrFingerprint}));
  // Values come without their padding, whatever the padding bytes hold.
  ASSERT_NE(message->Find(kAttrUsername), nullptr);
  EXPECT_EQ(Text(message->Find(kAttrUsername)->value), "evtj:h6vY");
  EXPECT_EQ(Text(message->Find(kAttrSoftware)->value), "STUN test client");
  EXPECT_TRUE(CheckFingerprint(*message).has_value());
  // A request has no XOR-MAPPED-ADDRESS, so the lookup reports the attribute as missing rather
  // than malformed.
  EXPECT_TRUE(XORMappedAddress(*message).error().Is(kErrAttributeNotFound));
  EXPECT_FALSE(HasRelayTag(*message));
}

// Decodes both sample responses and checks the mapped address, then re-encodes that address with
// the same transaction ID. The final comparison uses Attribute's defaulted ==, so type and
// unpadded value must match exactly.
TEST(STUNDecodeTest, RFC5769Responses) {
  struct Case {
    std::string hex;
    net::UDPAddr mapped;
  };
  const Case cases[] = {
      {kRFC5769IPv4Response, Addr("192.0.2.1", 32853)},
      {kRFC5769IPv6Response, Addr("2001:db8:1234:5678:11:2233:4455:6677", 32853)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapped.String());
    Result<Message> message = DecodeMessage(FromHex(c.hex));
    ASSERT_TRUE(message.has_value()) << message.error().Text();
    EXPECT_EQ(message->type, kBindingSuccessResponse);
    EXPECT_EQ(message->transaction_id, kRFC5769ID);
    EXPECT_EQ(Text(message->Find(kAttrSoftware)->value), "test vector");
    Result<net::UDPAddr> mapped = XORMappedAddress(*message);
    ASSERT_TRUE(mapped.has_value()) << mapped.error().Text();
    EXPECT_EQ(*mapped, c.mapped);
    EXPECT_TRUE(CheckFingerprint(*message).has_value());

    // Our encoding of the same address is the sample's attribute, byte for byte.
    const Attribute encoded = XORMappedAddressAttribute(kRFC5769ID, c.mapped);
    EXPECT_EQ(encoded, *message->Find(kAttrXORMappedAddress));
  }
}

// 28 bytes: the 20-byte header plus the 8-byte FINGERPRINT attribute (4 bytes of attribute header,
// 4 of CRC), hence the length field of 8.
TEST(STUNEncodeTest, BindingRequest) {
  const std::vector<std::uint8_t> request = EncodeBindingRequest(kRFC5769ID);
  // Header with length 8, then FINGERPRINT: CRC-32 of the header XOR 0x5354554e.
  EXPECT_EQ(HexEncode(request),
            "000100082112a442b7e7a701bc34d686fa87dfae"
            "80280004fdf6ae02");
  Result<Message> decoded = DecodeMessage(request);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(decoded->type, kBindingRequest);
  EXPECT_TRUE(CheckFingerprint(*decoded).has_value());
}

// Sizes follow from the attributes. The header is 20 bytes, XOR-MAPPED-ADDRESS is 4 + 8 for IPv4
// or 4 + 20 for IPv6, FINGERPRINT is 8 and the relay tag 4 + 12. That gives 40, 52, 56 and 68.
TEST(STUNEncodeTest, BindingSuccessResponse) {
  EXPECT_EQ(HexEncode(EncodeBindingSuccessResponse(kRFC5769ID, Addr("192.0.2.1", 32853), false)),
            "010100142112a442b7e7a701bc34d686fa87dfae"
            "002000080001a147e112a643"
            "802800047d281f59");

  struct Case {
    net::UDPAddr mapped;
    bool relay_tag;
    std::size_t size;
    net::UDPAddr decoded;  // an IPv4-mapped source is answered as IPv4
  };
  // The IPv4-mapped source is encoded with the IPv4 family, so it takes 40 bytes and decodes as a
  // plain IPv4 address. The fe80::1%3 case loses its zone because the attribute carries none.
  const Case cases[] = {
      {Addr("203.0.113.7", 1), false, 40, Addr("203.0.113.7", 1)},
      {Addr("203.0.113.7", 65535), true, 56, Addr("203.0.113.7", 65535)},
      {Addr("::ffff:203.0.113.7", 3478), false, 40, Addr("203.0.113.7", 3478)},
      {Addr("2001:db8::1", 51820), false, 52, Addr("2001:db8::1", 51820)},
      {Addr("2001:db8::1", 51820), true, 68, Addr("2001:db8::1", 51820)},
      {Addr("fe80::1%3", 9), false, 52, Addr("fe80::1", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapped.String());
    // A fresh random ID per case exercises the address XOR with transaction IDs other than the
    // sample's.
    const TransactionID id = *NewTransactionID();
    const std::vector<std::uint8_t> response =
        EncodeBindingSuccessResponse(id, c.mapped, c.relay_tag);
    EXPECT_EQ(response.size(), c.size);
    Result<Message> message = DecodeMessage(response);
    ASSERT_TRUE(message.has_value()) << message.error().Text();
    EXPECT_EQ(message->type, kBindingSuccessResponse);
    EXPECT_EQ(message->transaction_id, id);
    std::vector<std::uint16_t> want = {kAttrXORMappedAddress, kAttrFingerprint};
    // The relay tag sits between XOR-MAPPED-ADDRESS and FINGERPRINT, which stays last.
    if (c.relay_tag) want.insert(want.begin() + 1, kAttrRelayTag);
    EXPECT_EQ(TypesOf(*message), want);
    EXPECT_EQ(HasRelayTag(*message), c.relay_tag);
    EXPECT_EQ(XORMappedAddress(*message).value(), c.decoded);
    EXPECT_TRUE(CheckFingerprint(*message).has_value());
  }
}

// The three attributes cover padding: a 5-byte value padded with three zeros to 8, an empty value
// with no padding, and a 1-byte value padded to 4. With their 4-byte headers the body is 12 + 4 +
// 8 = 24 bytes, the 0x0018 in the header.
TEST(STUNEncodeTest, PadsAttributesAndChecksLengths) {
  const std::vector<Attribute> attributes = {
      {.type = kAttrSoftware, .value = {'a', 'b', 'c', 'd', 'e'}},
      {.type = 0x7FFF, .value = {}},
      {.type = 0xC001, .value = {1}},
  };
  Result<std::vector<std::uint8_t>> encoded =
      EncodeMessage(kBindingIndication, kRFC5769ID, attributes, false);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
  EXPECT_EQ(HexEncode(*encoded),
            "001100182112a442b7e7a701bc34d686fa87dfae"
            "802200056162636465000000"
            "7fff0000"
            "c001000101000000");
  Result<Message> decoded = DecodeMessage(*encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  // Decoded values equal the originals, so padding was stripped and the unknown types were kept.
  EXPECT_EQ(decoded->attributes, attributes);
  // The message was encoded without FINGERPRINT, so the check reports the attribute missing.
  EXPECT_TRUE(CheckFingerprint(*decoded).error().Is(kErrAttributeNotFound));

  // 0x10000 bytes cannot fit the attribute's 16-bit length field.
  const std::vector<Attribute> too_long = {
      {.type = kAttrSoftware, .value = std::vector<std::uint8_t>(0x10000)}};
  EXPECT_FALSE(EncodeMessage(kBindingRequest, kRFC5769ID, too_long, true).has_value());
  // This value fits its own length field, but 4 + 0xFFF4 plus the 8-byte FINGERPRINT makes a body
  // of 0x10000, one past the message length field.
  const std::vector<Attribute> message_too_long = {
      {.type = kAttrSoftware, .value = std::vector<std::uint8_t>(0xFFF4)}};
  EXPECT_FALSE(EncodeMessage(kBindingRequest, kRFC5769ID, message_too_long, true).has_value());
  // 0xFFFC - 12 = 0xFFF0 bytes, and 4 + 0xFFF0 + 8 = 0xFFFC, the largest multiple of 4 that fits
  // in 16 bits. This is the longest message with FINGERPRINT, and it must still decode.
  const std::vector<Attribute> longest = {
      {.type = kAttrSoftware, .value = std::vector<std::uint8_t>(0xFFFC - 12)}};
  Result<std::vector<std::uint8_t>> largest =
      EncodeMessage(kBindingRequest, kRFC5769ID, longest, true);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->size(), 20u + 0xFFFC);
  EXPECT_TRUE(DecodeMessage(*largest).has_value());
}

// Unknown attributes from both type ranges (0x7FFE below 0x8000, 0xFFFE above it) pass through
// without failing the decode. Lookups of known types still find theirs after them.
TEST(STUNDecodeTest, SkipsUnknownAttributes) {
  const std::vector<Attribute> attributes = {
      {.type = 0x7FFE, .value = {9, 9, 9}},  // comprehension-required, unknown
      {.type = 0xFFFE, .value = {}},
      XORMappedAddressAttribute(kRFC5769ID, Addr("198.51.100.4", 40000)),
      RelayTagAttribute(),
  };
  Result<Message> message =
      DecodeMessage(*EncodeMessage(kBindingSuccessResponse, kRFC5769ID, attributes, true));
  ASSERT_TRUE(message.has_value()) << message.error().Text();
  EXPECT_EQ(XORMappedAddress(*message).value(), Addr("198.51.100.4", 40000));
  EXPECT_TRUE(HasRelayTag(*message));
  EXPECT_TRUE(CheckFingerprint(*message).has_value());
}

// Each case breaks one rule of DecodeMessage's contract. The shared string is 16 bytes of cookie
// and sample ID, and each case puts a 4-byte type and length in front of it.
TEST(STUNDecodeTest, RefusesMalformedMessages) {
  const std::string header = "2112a442b7e7a701bc34d686fa87dfae";  // cookie and ID
  struct Case {
    std::string name;
    std::string hex;
  };
  // "19 bytes" is 4 bytes plus 15 of the shared string. "attribute value past the end" declares 5
  // bytes, which need 8 padded bytes, but only 4 follow. "FINGERPRINT too short" has length 0 and
  // is followed by a further attribute, so it is neither 4 bytes long nor last.
  const Case cases[] = {
      {"empty", ""},
      {"19 bytes", "00010000" + header.substr(0, 30)},
      {"top bits set", "c0010000" + header},
      {"top bit set", "80010000" + header},
      {"no magic cookie", "00010000" + std::string("2112a443") + header.substr(8)},
      {"length not a multiple of 4", "00010002" + header + "0000"},
      {"length beyond the datagram", "00010008" + header + "80220000"},
      {"bytes beyond the length", "00010000" + header + "80220000"},
      {"attribute value past the end", "00010008" + header + "8022000561626364"},
      {"attribute longer than the message", "00010004" + header + "8022ffff"},
      {"FINGERPRINT not last", "00010010" + header + "80280004fdf6ae02" + "80220000" + "80220000"},
      {"FINGERPRINT too long", "0001000c" + header + "8028000800000000" + "00000000"},
      {"FINGERPRINT too short", "00010008" + header + "8028000000000000"},
      {"two FINGERPRINTs", "00010010" + header + "80280004fdf6ae02" + "80280004fdf6ae02"},
  };
  for (const Case& c : cases) {
    Result<Message> message = DecodeMessage(FromHex(c.hex));
    ASSERT_FALSE(message.has_value()) << c.name;
    // The refusal must wrap kErrMalformedMessage, not merely fail.
    EXPECT_TRUE(message.error().Is(kErrMalformedMessage)) << c.name;
  }
}

// Every prefix of a valid message is refused. With the length field fixed
// up to the prefix, the attribute walk must stop safely (the sanitizers
// check the reads) and whatever decodes is a prefix of the original
// attributes.
TEST(STUNDecodeTest, TruncationsNeverReadPastTheEnd) {
  // Sample and locally encoded messages together cover padded text attributes, IPv4 and IPv6
  // addresses, and the relay tag.
  const std::vector<std::vector<std::uint8_t>> messages = {
      FromHex(kRFC5769Request),
      FromHex(kRFC5769IPv4Response),
      FromHex(kRFC5769IPv6Response),
      EncodeBindingRequest(kRFC5769ID),
      EncodeBindingSuccessResponse(kRFC5769ID, Addr("2001:db8::1", 3478), true),
  };
  for (const std::vector<std::uint8_t>& full : messages) {
    const Message original = DecodeMessage(full).value();
    for (std::size_t n = 0; n < full.size(); ++n) {
      // A copy of exactly n bytes, so that any read past it is caught.
      const std::vector<std::uint8_t> prefix(full.begin(), full.begin() + n);
      // A prefix that is not fixed up always fails. Below 20 bytes it has no header, and above
      // that its length field still counts the whole message.
      ASSERT_FALSE(DecodeMessage(prefix).has_value()) << n;
      if (n < kHeaderSize) continue;
      std::vector<std::uint8_t> fixed = prefix;
      // Rewrites the length field as n - 20 in big-endian; for n = 28 that is 0x0008. Lengths that
      // are not multiples of 4, or that cut an attribute, still fail and are checked as malformed.
      fixed[2] = static_cast<std::uint8_t>((n - kHeaderSize) >> 8);
      fixed[3] = static_cast<std::uint8_t>(n - kHeaderSize);
      Result<Message> decoded = DecodeMessage(fixed);
      if (!decoded) {
        EXPECT_TRUE(decoded.error().Is(kErrMalformedMessage));
        continue;
      }
      // A cut message can only decode if it ended on an attribute boundary, so its attributes must
      // match the original's first ones.
      ASSERT_LE(decoded->attributes.size(), original.attributes.size());
      for (std::size_t i = 0; i < decoded->attributes.size(); ++i)
        EXPECT_EQ(decoded->attributes[i], original.attributes[i]) << n;
      // FINGERPRINT is last, so no prefix keeps it.
      EXPECT_TRUE(CheckFingerprint(*decoded).error().Is(kErrAttributeNotFound)) << n;
    }
  }
}

// Flips each bit of a 56-byte tagged IPv4 response in turn, 448 flips in all. Flips that break the
// layout are refused by DecodeMessage and skipped; every other flip must make the fingerprint
// check fail.
TEST(STUNFingerprintTest, DetectsEveryFlippedBit) {
  const std::vector<std::uint8_t> response =
      EncodeBindingSuccessResponse(kRFC5769ID, Addr("192.0.2.1", 32853), true);
  // Counts the flips that reached the CRC comparison, so the test cannot pass just because most
  // flips were refused at decode.
  int checked = 0;
  for (std::size_t bit = 0; bit < response.size() * 8; ++bit) {
    std::vector<std::uint8_t> damaged = response;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    Result<Message> message = DecodeMessage(damaged);
    if (!message) continue;  // header or attribute layout broken instead
    Result<void> checked_fingerprint = CheckFingerprint(*message);
    ASSERT_FALSE(checked_fingerprint.has_value()) << "bit " << bit;
    // A flip that hits the FINGERPRINT attribute header leaves no
    // FINGERPRINT to check; every other flip is a mismatch.
    if (message->Find(kAttrFingerprint) != nullptr) {
      EXPECT_TRUE(checked_fingerprint.error().Is(kErrFingerprintMismatch)) << "bit " << bit;
      ++checked;
    }
  }
  // Most bits (every bit of the transaction ID, address, tag and CRC) decode.
  EXPECT_GT(checked, static_cast<int>(response.size() * 8 / 2));
}

// Each value gets past DecodeMessage, which does not look at attribute contents, and is refused
// only by XORMappedAddress. The length must be exactly 8 for family 1 and 20 for family 2, and
// family 3 is refused.
TEST(STUNXORMappedAddressTest, RefusesBadValues) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> value;
  };
  const Case cases[] = {
      {"empty", {}},
      {"three bytes", {0, 1, 0}},
      {"unknown family", {0, 3, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}},
      {"IPv4 family, IPv6 length", std::vector<std::uint8_t>{0, 1, 0, 0,  1,  2,  3,  4,  5,  6,
                                                             7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"IPv6 family, IPv4 length", {0, 2, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}},
      {"IPv4 with an extra byte", {0, 1, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0}},
  };
  for (const Case& c : cases) {
    const std::vector<Attribute> attributes = {{.type = kAttrXORMappedAddress, .value = c.value}};
    Result<Message> message =
        DecodeMessage(*EncodeMessage(kBindingSuccessResponse, kRFC5769ID, attributes, true));
    ASSERT_TRUE(message.has_value()) << c.name;
    Result<net::UDPAddr> mapped = XORMappedAddress(*message);
    ASSERT_FALSE(mapped.has_value()) << c.name;
    EXPECT_TRUE(mapped.error().Is(kErrMalformedMessage)) << c.name;
  }
  // Port 0 decodes; whether it is usable is the caller's call.
  const std::vector<Attribute> port_zero = {
      XORMappedAddressAttribute(kRFC5769ID, Addr("192.0.2.1", 0))};
  // Port 0 comes back unchanged rather than being refused.
  EXPECT_EQ(XORMappedAddress(*DecodeMessage(*EncodeMessage(kBindingSuccessResponse, kRFC5769ID,
                                                           port_zero, true)))
                .value(),
            Addr("192.0.2.1", 0));
}

// Only a value exactly equal to "tvn-relay-v1" counts; a longer, shorter, differing or empty value
// does not.
TEST(STUNRelayTagTest, ExactValueOnly) {
  struct Case {
    std::string value;
    bool tagged;
  };
  const Case cases[] = {{"tvn-relay-v1", true},
                        {"tvn-relay-v2", false},
                        {"tvn-relay-v1x", false},
                        {"tvn-relay-v", false},
                        {"", false}};
  for (const Case& c : cases) {
    const std::vector<Attribute> attributes = {
        {.type = kAttrRelayTag,
         .value = std::vector<std::uint8_t>(c.value.begin(), c.value.end())}};
    const Message message =
        *DecodeMessage(*EncodeMessage(kBindingSuccessResponse, kRFC5769ID, attributes, true));
    EXPECT_EQ(HasRelayTag(message), c.tagged) << c.value;
  }
  // 12 bytes, the length of kRelayTagValue, with no terminating zero.
  EXPECT_EQ(RelayTagAttribute().value.size(), 12u);
}

// HasMagicCookie needs the 20 bytes of a full header, not just the 8 that hold the cookie.
// Flipping a bit of byte 7 alters the cookie's last byte.
TEST(STUNMagicCookieTest, NeedsHeaderAndCookie) {
  const std::vector<std::uint8_t> request = EncodeBindingRequest(kRFC5769ID);
  EXPECT_TRUE(HasMagicCookie(request));
  EXPECT_TRUE(HasMagicCookie(std::span(request).first(20)));
  EXPECT_FALSE(HasMagicCookie(std::span(request).first(19)));
  std::vector<std::uint8_t> other = request;
  other[7] ^= 1;
  EXPECT_FALSE(HasMagicCookie(other));
}

// Two calls must give different IDs.
TEST(STUNTransactionIDTest, Fresh) {
  Result<TransactionID> a = NewTransactionID();
  Result<TransactionID> b = NewTransactionID();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, TransactionID{});
}

}  // namespace
}  // namespace tvn::rendezvous
