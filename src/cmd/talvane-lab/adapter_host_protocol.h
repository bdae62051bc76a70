// The messages between the lab's stand-ins for wireguard.dll and
// iphlpapi.dll (Windows, under Wine) and the adapter host (native, in the
// same network namespace), over one TCP loopback connection per loaded DLL.
//
// A frame is a little-endian u32 body length, at most kMaxFrameBody, then
// the body. A request body is a u8 operation and its fields; an answer body
// is a u32 Windows error code (0 on success) and, on success, the
// operation's results. Fields are little-endian u8/u16/u32/u64, addresses
// as a u16 family (2 or 23) and 16 bytes (IPv4 in the first four), and
// byte strings as a u32 length and the bytes. Nothing follows the last
// field. This file is built by both trees: it uses nothing of either
// system.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"

namespace tvn::lab {

// Configurations of large meshes run to a few hundred kilobytes.
inline constexpr std::uint32_t kMaxFrameBody = 4u << 20;
// Adapter names as WireGuardNT bounds them, in UTF-8.
inline constexpr std::uint32_t kMaxAdapterNameBytes = 512;

enum class HostOperation : std::uint8_t {
  kCreateAdapter = 1,     // name, tunnel type -> handle u64, LUID u64
  kOpenAdapter = 2,       // name -> handle u64, LUID u64
  kCloseAdapter = 3,      // handle
  kSetAdapterState = 4,   // handle, state u32 (0 down, 1 up)
  kGetAdapterState = 5,   // handle -> state u32
  kSetConfiguration = 6,  // handle, configuration bytes
  kGetConfiguration = 7,  // handle -> configuration bytes
  kDriverVersion = 8,     // -> version u32
  kAddAddress = 9,        // LUID, address, prefix length u8
  kDeleteAddress = 10,    // LUID, address
  kListAddresses = 11,    // family u16 (0 = both) -> count u32, (LUID, address, length u8)...
  kAddRoute = 12,         // LUID, destination, length u8, next hop, metric u32
  kDeleteRoute = 13,      // LUID, destination, length u8, next hop
  kListRoutes = 14,    // family u16 -> count u32, (LUID, destination, length, next hop, metric)...
  kGetInterface = 15,  // LUID, family u16 -> MTU u32; ERROR_NOT_FOUND without the family
  kSetInterface = 16,  // LUID, family u16, MTU u32
};

// Appends the fields of one message body.
class MessageWriter {
 public:
  MessageWriter& U8(std::uint8_t value);
  MessageWriter& U16(std::uint16_t value);
  MessageWriter& U32(std::uint32_t value);
  MessageWriter& U64(std::uint64_t value);
  MessageWriter& Bytes(std::span<const std::uint8_t> bytes);
  MessageWriter& Text(std::string_view text);
  MessageWriter& Address(const IPAddr& address);
  // The body with its length in front. The caller zeroes it when it carries
  // keys.
  std::vector<std::uint8_t> Frame() const;
  std::vector<std::uint8_t>& Body() { return body_; }

 private:
  std::vector<std::uint8_t> body_;
};

// Reads the fields of one message body; every read after a failed one fails.
class MessageReader {
 public:
  explicit MessageReader(std::span<const std::uint8_t> body) : rest_(body) {}
  std::optional<std::uint8_t> U8();
  std::optional<std::uint16_t> U16();
  std::optional<std::uint32_t> U32();
  std::optional<std::uint64_t> U64();
  // At most `limit` bytes.
  std::optional<std::span<const std::uint8_t>> Bytes(std::uint32_t limit);
  std::optional<std::string> Text(std::uint32_t limit);
  // A family of 2 or 23 and its address; anything else fails.
  std::optional<IPAddr> Address();
  // Whether every field was read and nothing is left.
  bool Done() const { return ok_ && rest_.empty(); }

 private:
  std::optional<std::span<const std::uint8_t>> take(std::size_t count);
  std::span<const std::uint8_t> rest_;
  bool ok_ = true;
};

// The body length of a frame header; nothing when it exceeds kMaxFrameBody.
std::optional<std::uint32_t> FrameBodyLength(std::span<const std::uint8_t, 4> header);

// Windows' address family numbers.
inline constexpr std::uint16_t kFamilyIPv4 = 2;
inline constexpr std::uint16_t kFamilyIPv6 = 23;

}  // namespace tvn::lab
