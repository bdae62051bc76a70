/*
 * Tests the adapter host's request checks and the wire protocol, with no data plane needed. The
 * first test sends a fresh AdapterHostSession requests that are each malformed or name something
 * unknown, then compares the u32 status at the front of each answer. The second test checks the
 * frame-length bound and round-trips every field type through MessageWriter, Frame and
 * MessageReader.
 */
#include "cmd/talvane-lab/adapter_host.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "cmd/talvane-lab/adapter_host_protocol.h"

namespace tvn::lab {
namespace {

// A missing or short status reads as 0xFFFFFFFF, which matches no expected code, so an answer
// without a status fails its case.
std::uint32_t statusOf(const std::vector<std::uint8_t>& answer) {
  MessageReader in(answer);
  return in.U32().value_or(0xFFFFFFFF);
}

// Starts a body with the operation byte. The cases chain fields onto it and take Body().
MessageWriter op(HostOperation operation) {
  MessageWriter out;
  out.U8(static_cast<std::uint8_t>(operation));
  return out;
}

// Every malformed request is refused before it reaches the driver or `ip`:
// none of these cases needs a data plane.
TEST(AdapterHostSession, RefusesMalformedRequests) {
  // These are the Windows codes ERROR_INVALID_PARAMETER, ERROR_INVALID_HANDLE and
  // ERROR_INVALID_FUNCTION.
  constexpr std::uint32_t kInvalidParameter = 87;
  constexpr std::uint32_t kInvalidHandle = 6;
  constexpr std::uint32_t kInvalidFunction = 1;
  const struct {
    const char* name;
    std::vector<std::uint8_t> request;
    std::uint32_t status;
  } cases[] = {
      {"empty", {}, kInvalidParameter},
      {"unknown operation", {0x7F}, kInvalidFunction},
      {"create without its type", op(HostOperation::kCreateAdapter).Text("tvn0").Body(),
       kInvalidParameter},
      {"create with a trailing byte",
       op(HostOperation::kCreateAdapter).Text("tvn0").Text("T").U8(0).Body(), kInvalidParameter},
      {"name longer than its bound",
       op(HostOperation::kCreateAdapter)
           .Text(std::string(kMaxAdapterNameBytes + 1, 'a'))
           .Text("T")
           .Body(),
       kInvalidParameter},
      {"string length past the body", op(HostOperation::kOpenAdapter).U32(1000).Body(),
       kInvalidParameter},
      {"name Linux cannot take", op(HostOperation::kCreateAdapter).Text("a/b").Text("T").Body(),
       kInvalidParameter},
      {"name too long for Linux",
       op(HostOperation::kCreateAdapter).Text("sixteen-letters!").Text("T").Body(),
       kInvalidParameter},
      {"empty tunnel type", op(HostOperation::kCreateAdapter).Text("tvn0").Text("").Body(),
       kInvalidParameter},
      {"close of an unknown handle", op(HostOperation::kCloseAdapter).U64(9).Body(),
       kInvalidHandle},
      {"state out of range", op(HostOperation::kSetAdapterState).U64(1).U32(2).Body(),
       kInvalidParameter},
      {"configuration of an unknown handle", op(HostOperation::kGetConfiguration).U64(1).Body(),
       kInvalidHandle},
      {"address of an unknown family",
       op(HostOperation::kAddAddress).U64(1).U16(99).U64(0).U64(0).U8(32).Body(),
       kInvalidParameter},
      {"address prefix too long",
       op(HostOperation::kAddAddress)
           .U64(1)
           .Address(IPAddr::Parse("10.0.0.1").value())
           .U8(33)
           .Body(),
       kInvalidParameter},
      {"route with host bits",
       op(HostOperation::kAddRoute)
           .U64(1)
           .Address(IPAddr::Parse("10.0.0.1").value())
           .U8(24)
           .Address(IPAddr::Parse("0.0.0.0").value())
           .U32(0)
           .Body(),
       kInvalidParameter},
      {"route with mixed families",
       op(HostOperation::kAddRoute)
           .U64(1)
           .Address(IPAddr::Parse("10.0.0.0").value())
           .U8(24)
           .Address(IPAddr::Parse("::").value())
           .U32(0)
           .Body(),
       kInvalidParameter},
      {"list of an unknown family", op(HostOperation::kListRoutes).U16(5).Body(),
       kInvalidParameter},
      {"interface row of both families", op(HostOperation::kGetInterface).U64(1).U16(0).Body(),
       kInvalidParameter},
      {"MTU under IPv6's least",
       op(HostOperation::kSetInterface).U64(1).U16(kFamilyIPv6).U32(1279).Body(),
       kInvalidParameter},
  };
  // All cases share one session over one host. No case creates an adapter, so handles 1 and 9 stay
  // unknown throughout. "state out of range" expects 87 rather than 6 for the unknown handle 1, so
  // the test requires the state range to be checked before the handle.
  AdapterHost host;
  AdapterHostSession session(host);
  for (const auto& c : cases)
    EXPECT_EQ(statusOf(session.Handle(c.request)), c.status) << c.name;
}

TEST(AdapterHostProtocol, BoundsFramesAndRoundTripsFields) {
  // 0x00400000 read little-endian is 4 << 20, the bound itself; the second header is one over it.
  const std::array<std::uint8_t, 4> largest = {0x00, 0x00, 0x40, 0x00};
  const std::array<std::uint8_t, 4> over = {0x01, 0x00, 0x40, 0x00};
  EXPECT_EQ(FrameBodyLength(largest), kMaxFrameBody);
  EXPECT_FALSE(FrameBodyLength(over));

  MessageWriter out;
  // The text holds a NUL, which shows that lengths, not terminators, delimit strings.
  out.U8(1).U16(0x0203).U32(0x04050607).U64(0x08090A0B0C0D0E0FULL).Text(std::string("a\0b", 3));
  out.Address(IPAddr::Parse("fd00::1").value()).Address(IPAddr::Parse("10.1.2.3").value());
  const std::vector<std::uint8_t> frame = out.Frame();
  ASSERT_EQ(frame.size(), 4 + out.Body().size());
  const std::span<const std::uint8_t> body = std::span(frame).subspan(4);
  MessageReader in(body);
  EXPECT_EQ(in.U8(), 1);
  EXPECT_EQ(in.U16(), 0x0203);
  EXPECT_EQ(in.U32(), 0x04050607u);
  EXPECT_EQ(in.U64(), 0x08090A0B0C0D0E0FULL);
  // A limit equal to the string's length is allowed.
  EXPECT_EQ(in.Text(3), std::string("a\0b", 3));
  EXPECT_EQ(in.Address(), IPAddr::Parse("fd00::1").value());
  EXPECT_EQ(in.Address(), IPAddr::Parse("10.1.2.3").value());
  EXPECT_TRUE(in.Done());
  // A read past the end fails and clears ok_, which turns Done false even though nothing remains.
  EXPECT_FALSE(in.U8());
  EXPECT_FALSE(in.Done());
}

}  // namespace
}  // namespace tvn::lab
