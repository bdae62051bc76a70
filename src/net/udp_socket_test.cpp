/*
 * Exercises UDP sockets over the loopback: datagram exchange on each family, dual-stack listeners
 * reporting IPv4 peers as IPv4, single-family and named binds, listen and send error texts, read
 * deadlines set before and during a receive, Close() ending a waiting receive, sending while
 * another thread receives, port-unreachable replies not breaking receives, and truncation. IPv6
 * cases are skipped where no ::1 socket can be opened. Receives use a five-second deadline, so a
 * lost datagram fails the test instead of hanging it.
 */
#include "net/udp_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"

namespace tvn::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Copies the characters of a text as bytes, for payloads.
std::vector<std::uint8_t> Bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The address a peer on the loopback of `family` reaches `socket` at.
UDPAddr LoopbackOf(const UDPSocket& socket, IPFamily family) {
  return {.ip = family == IPFamily::kIPv4 ? IPAddr::From4({127, 0, 0, 1}) : *IPAddr::Parse("::1"),
          .port = socket.LocalAddr().port};
}

// A receive that gives up after a few seconds instead of hanging the test.
Result<Datagram> ReceiveSoon(UDPSocket& socket, std::span<std::uint8_t> buffer) {
  // The deadline stays on the socket afterwards, so a later direct ReceiveFrom in the same test
  // inherits it unless it sets its own.
  if (Result<void> set = socket.SetReadDeadline(Clock::now() + std::chrono::seconds(5)); !set)
    return set.error();
  return socket.ReceiveFrom(buffer);
}

std::unique_ptr<UDPSocket> MustListen(std::string_view address) {
  Result<std::unique_ptr<UDPSocket>> socket = ListenUDP(address);
  // EXPECT rather than ASSERT, because gtest's ASSERT can only return from void functions; callers
  // check the pointer.
  EXPECT_TRUE(socket.has_value()) << address << ": " << socket.error().Text();
  return socket ? std::move(*socket) : nullptr;
}

bool HaveIPv6Loopback() {
  // Binding ::1 fails where the system has no IPv6 loopback; the probe socket closes as the result
  // goes out of scope.
  Result<std::unique_ptr<UDPSocket>> socket = ListenUDP("[::1]:0");
  return socket.has_value();
}

TEST(UDPSocketTest, ExchangesDatagramsOnLoopback) {
  struct Case {
    std::string listen;
    IPFamily family;
  };
  const Case cases[] = {{"127.0.0.1:0", IPFamily::kIPv4}, {"[::1]:0", IPFamily::kIPv6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    if (c.family == IPFamily::kIPv6 && !HaveIPv6Loopback()) {
      std::printf("skipping %s: no IPv6 loopback here\n", c.listen.c_str());
      continue;
    }
    std::unique_ptr<UDPSocket> a = MustListen(c.listen);
    // Both bind port 0, so each gets its own free port.
    std::unique_ptr<UDPSocket> b = MustListen(c.listen);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->LocalAddr().port, 0);
    // A socket bound to a loopback address reports that address, not a wildcard.
    EXPECT_EQ(a->LocalAddr().ip, LoopbackOf(*a, c.family).ip);

    const std::vector<std::uint8_t> ping = Bytes("ping");
    ASSERT_TRUE(a->SendTo(ping, b->LocalAddr()).has_value());
    std::uint8_t buffer[64];
    Result<Datagram> got = ReceiveSoon(*b, buffer);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(std::string(buffer, buffer + got->size), "ping");
    EXPECT_FALSE(got->truncated);
    // The source must equal the sender's bound address exactly, port included.
    EXPECT_EQ(got->source, a->LocalAddr());

    // An empty datagram is a datagram too.
    ASSERT_TRUE(b->SendTo({}, got->source).has_value());
    // The reply goes to got->source, which must be a usable destination as reported.
    got = ReceiveSoon(*a, buffer);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->size, 0u);
    EXPECT_EQ(got->source, b->LocalAddr());
  }
}

TEST(UDPSocketTest, DualStackListenerReportsIPv4PeersAsIPv4) {
  std::unique_ptr<UDPSocket> server = MustListen(":0");
  ASSERT_TRUE(server);
  const UDPAddr local = server->LocalAddr();
  // ":0" gives a dual-stack socket, or an IPv4 one where the system lacks IPv6, so either wildcard
  // is accepted.
  EXPECT_TRUE(local.ip == IPAddr::From16({}) || local.ip == IPAddr::From4({})) << local.String();
  EXPECT_NE(local.port, 0);

  std::vector<IPFamily> families = {IPFamily::kIPv4};
  // The IPv6 round runs only when the listener is IPv6 and ::1 exists.
  if (local.ip.Is6() && HaveIPv6Loopback()) families.push_back(IPFamily::kIPv6);
  for (const IPFamily family : families) {
    std::unique_ptr<UDPSocket> client =
        MustListen(family == IPFamily::kIPv4 ? "127.0.0.1:0" : "[::1]:0");
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->SendTo(Bytes("hello"), LoopbackOf(*server, family)).has_value());
    std::uint8_t buffer[64];
    Result<Datagram> got = ReceiveSoon(*server, buffer);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->source, client->LocalAddr());
    EXPECT_EQ(got->source.ip.Is4(), family == IPFamily::kIPv4) << got->source.String();

    // The reply goes back to the address as reported.
    ASSERT_TRUE(server->SendTo(Bytes("back"), got->source).has_value());
    got = ReceiveSoon(*client, buffer);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(std::string(buffer, buffer + got->size), "back");
    // Only the port is checked, since the reply's source address depends on the family used.
    EXPECT_EQ(got->source.port, local.port);
  }
}

TEST(UDPSocketTest, SingleFamilyListeners) {
  std::unique_ptr<UDPSocket> v4 = MustListen("0.0.0.0:0");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->LocalAddr().ip, IPAddr::From4({0, 0, 0, 0}));

  Result<std::unique_ptr<UDPSocket>> bound4 = BindUDP(IPFamily::kIPv4, 0);
  ASSERT_TRUE(bound4.has_value()) << bound4.error().Text();
  EXPECT_EQ((*bound4)->LocalAddr().ip, IPAddr::From4({0, 0, 0, 0}));

  // An IPv4-mapped address binds an IPv4 socket.
  std::unique_ptr<UDPSocket> mapped = MustListen("[::ffff:127.0.0.1]:0");
  ASSERT_TRUE(mapped);
  // The bound address is reported unmapped, as IPv4.
  EXPECT_EQ(mapped->LocalAddr().ip, IPAddr::From4({127, 0, 0, 1}));

  // A host name binds the address it resolves to.
  std::unique_ptr<UDPSocket> named = MustListen("localhost:0");
  ASSERT_TRUE(named);
  // The name binds its resolved IPv4 address, not a wildcard.
  EXPECT_EQ(named->LocalAddr().ip, IPAddr::From4({127, 0, 0, 1}));

  if (!HaveIPv6Loopback()) {
    std::printf("skipping the IPv6 listeners: no IPv6 loopback here\n");
    return;
  }
  Result<std::unique_ptr<UDPSocket>> bound6 = BindUDP(IPFamily::kIPv6, 0);
  ASSERT_TRUE(bound6.has_value()) << bound6.error().Text();
  // The IPv6 wildcard is reported as ::.
  EXPECT_EQ((*bound6)->LocalAddr().ip, IPAddr::From16({}));

  // "[::]" takes IPv6 traffic only: a datagram sent to 127.0.0.1 on its port
  // does not reach it, one sent to ::1 does.
  std::unique_ptr<UDPSocket> v6 = MustListen("[::]:0");
  std::unique_ptr<UDPSocket> client4 = MustListen("127.0.0.1:0");
  std::unique_ptr<UDPSocket> client6 = MustListen("[::1]:0");
  ASSERT_TRUE(v6 && client4 && client6);
  EXPECT_EQ(v6->LocalAddr().ip, IPAddr::From16({}));
  ASSERT_TRUE(client4->SendTo(Bytes("v4"), LoopbackOf(*v6, IPFamily::kIPv4)).has_value());
  ASSERT_TRUE(client6->SendTo(Bytes("v6"), LoopbackOf(*v6, IPFamily::kIPv6)).has_value());
  std::uint8_t buffer[16];
  // Only the v6 datagram is delivered; the IPv4 one never reaches the IPv6-only socket, which the
  // timeout below confirms.
  Result<Datagram> got = ReceiveSoon(*v6, buffer);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(std::string(buffer, buffer + got->size), "v6");
  ASSERT_TRUE(v6->SetReadDeadline(Clock::now() + milliseconds(200)).has_value());
  got = v6->ReceiveFrom(buffer);
  ASSERT_FALSE(got.has_value());
  // The error wraps kErrTimeout under a read udp prefix, so it is matched with Is() rather than by
  // text.
  EXPECT_TRUE(got.error().Is(kErrTimeout)) << got.error().Text();
}

TEST(UDPSocketTest, ListenErrors) {
  std::unique_ptr<UDPSocket> taken = MustListen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  // The taken socket stays open for the whole test so that its port remains busy.
  const std::string taken_port = std::to_string(taken->LocalAddr().port);

  struct Case {
    std::string address;
    std::string prefix;
  };
  // Only prefixes are compared because bind and lookup failures end with the system's message; an
  // empty port is quoted as "" and the listen address is repeated before each reason.
  const Case cases[] = {
      {"127.0.0.1", "listen udp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:65536", "listen udp 127.0.0.1:65536: invalid port \"65536\""},
      {"127.0.0.1:-1", "listen udp 127.0.0.1:-1: invalid port \"-1\""},
      {"127.0.0.1:", "listen udp 127.0.0.1:: invalid port \"\""},
      {"127.0.0.1:" + taken_port, "listen udp 127.0.0.1:" + taken_port + ": bind: "},
      {"nonexistent.invalid:0", "listen udp nonexistent.invalid:0: lookup nonexistent.invalid: "},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<UDPSocket>> socket = ListenUDP(c.address);
    ASSERT_FALSE(socket.has_value()) << c.address;
    EXPECT_EQ(socket.error().Text().substr(0, c.prefix.size()), c.prefix) << socket.error().Text();
  }

  // Discovery on a port that is busy fails to bind.
  Result<std::unique_ptr<UDPSocket>> busy = BindUDP(IPFamily::kIPv4, taken->LocalAddr().port);
  ASSERT_FALSE(busy.has_value());
  const std::string busy_prefix = "listen udp 0.0.0.0:" + taken_port + ": bind: ";
  EXPECT_EQ(busy.error().Text().substr(0, busy_prefix.size()), busy_prefix) << busy.error().Text();
}

TEST(UDPSocketTest, ReadDeadline) {
  std::unique_ptr<UDPSocket> socket = MustListen("127.0.0.1:0");
  std::unique_ptr<UDPSocket> peer = MustListen("127.0.0.1:0");
  ASSERT_TRUE(socket && peer);
  std::uint8_t buffer[16];

  // A deadline in the future ends a receive that gets nothing, on time.
  const Clock::time_point start = Clock::now();
  // With nothing sent, the receive must end in kErrTimeout no earlier than 250 ms, because the
  // poll wait rounds up, and well before 1.5 s.
  ASSERT_TRUE(socket->SetReadDeadline(start + milliseconds(250)).has_value());
  Result<Datagram> got = socket->ReceiveFrom(buffer);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrTimeout));
  EXPECT_EQ(got.error().Text(), "read udp " + socket->LocalAddr().String() + ": i/o timeout");
  EXPECT_GE(elapsed, milliseconds(250));
  EXPECT_LT(elapsed, milliseconds(1500));

  // A deadline that has passed fails at once, even with a datagram waiting;
  // removing the deadline lets it through.
  ASSERT_TRUE(peer->SendTo(Bytes("queued"), socket->LocalAddr()).has_value());
  // Gives the datagram time to arrive, so the refusal below comes from the deadline and not from
  // an empty queue.
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(socket->SetReadDeadline(Clock::now() - milliseconds(1)).has_value());
  got = socket->ReceiveFrom(buffer);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrTimeout));
  ASSERT_TRUE(socket->SetReadDeadline(std::nullopt).has_value());
  got = socket->ReceiveFrom(buffer);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(std::string(buffer, buffer + got->size), "queued");

  // A deadline set while a receive waits applies to that receive.
  std::thread setter([&] {
    // By now the receive waits in poll with no deadline; setting one wakes it, and it times out
    // about 100 ms later.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(socket->SetReadDeadline(Clock::now() + milliseconds(100)).has_value());
  });
  const Clock::time_point waiting = Clock::now();
  got = socket->ReceiveFrom(buffer);
  const auto waited = Clock::now() - waiting;
  setter.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrTimeout)) << got.error().Text();
  // A generous bound: without the wake-up the receive would have no deadline and never end.
  EXPECT_LT(waited, milliseconds(2000));
}

TEST(UDPSocketTest, CloseEndsAWaitingReceive) {
  std::unique_ptr<UDPSocket> socket = MustListen("127.0.0.1:0");
  ASSERT_TRUE(socket);
  const UDPAddr local = socket->LocalAddr();

  std::atomic<bool> done = false;
  // Starts as a value, so the checks below show that the receiver replaced it with an error.
  Result<Datagram> got = Datagram{};
  Clock::time_point ended;
  std::thread receiver([&] {
    std::uint8_t buffer[16];
    got = socket->ReceiveFrom(buffer);
    ended = Clock::now();
    done = true;
  });
  std::this_thread::sleep_for(milliseconds(200));
  // The receiver must still be waiting after 200 ms, or the close would not be tested.
  EXPECT_FALSE(done.load());
  const Clock::time_point closed = Clock::now();
  socket->Close();
  receiver.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrClosed));
  EXPECT_EQ(got.error().Text(),
            "read udp " + local.String() + ": use of closed network connection");
  // Close() must end the wait through the pipe at once, not through some timeout.
  EXPECT_LT(ended - closed, milliseconds(500));

  // Everything fails the same way afterwards, and closing again is harmless.
  socket->Close();
  std::uint8_t buffer[16];
  EXPECT_TRUE(socket->ReceiveFrom(buffer).error().Is(kErrClosed));
  EXPECT_TRUE(socket->SendTo(Bytes("x"), local).error().Is(kErrClosed));
  EXPECT_TRUE(socket->SetReadDeadline(std::nullopt).error().Is(kErrClosed));
  // LocalAddr() still answers after the close, with the address stored at open.
  EXPECT_EQ(socket->LocalAddr(), local);
}

TEST(UDPSocketTest, SendsWhileAnotherThreadReceives) {
  std::unique_ptr<UDPSocket> socket = MustListen("127.0.0.1:0");
  ASSERT_TRUE(socket);
  constexpr int kCount = 200;
  std::atomic<int> received = 0;
  std::thread receiver([&] {
    std::uint8_t buffer[16];
    // The loop ends when Close() makes the receive fail with kErrClosed.
    while (socket->ReceiveFrom(buffer).has_value())
      ++received;
  });
  // The socket sends to itself while its receive waits in the other thread.
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(socket->SendTo(Bytes(std::to_string(i)), socket->LocalAddr()).has_value());
    // A short pause every 20 sends gives the receiver time to drain, so that no datagram is
    // dropped for lack of buffer space and the count can reach 200.
    if (i % 20 == 19) std::this_thread::sleep_for(milliseconds(5));
  }
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
  // Waits up to 10 s for all 200 datagrams, since closing earlier would end the receiver with some
  // still queued.
  while (received < kCount && Clock::now() < give_up)
    std::this_thread::sleep_for(milliseconds(5));
  socket->Close();
  receiver.join();
  // Each of the 200 datagrams was sent to the socket's own address and must be counted once.
  EXPECT_EQ(received.load(), kCount);
}

// A server keeps receiving after answering a client that has gone away:
// the "port unreachable" that comes back must not surface as a receive
// error (Winsock reports it as WSAECONNRESET unless told not to).
TEST(UDPSocketTest, UnreachablePeerDoesNotBreakReceiving) {
  std::unique_ptr<UDPSocket> server = MustListen(":0");
  std::unique_ptr<UDPSocket> gone = MustListen("127.0.0.1:0");
  std::unique_ptr<UDPSocket> client = MustListen("127.0.0.1:0");
  ASSERT_TRUE(server && gone && client);
  const UDPAddr gone_address = gone->LocalAddr();
  // After the close nothing listens on that port, so datagrams sent there draw a port-unreachable
  // reply.
  gone->Close();

  std::uint8_t buffer[16];
  for (int round = 0; round < 3; ++round) {
    // Three rounds, each of which must end in a timeout, not in an error caused by the unreachable
    // reply.
    ASSERT_TRUE(server->SendTo(Bytes("answer"), gone_address).has_value());
    ASSERT_TRUE(server->SetReadDeadline(Clock::now() + milliseconds(100)).has_value());
    Result<Datagram> got = server->ReceiveFrom(buffer);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kErrTimeout)) << got.error().Text();
  }
  ASSERT_TRUE(client->SendTo(Bytes("next"), LoopbackOf(*server, IPFamily::kIPv4)).has_value());
  Result<Datagram> got = ReceiveSoon(*server, buffer);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The listener still receives normally afterwards, from the right source.
  EXPECT_EQ(got->source, client->LocalAddr());
}

TEST(UDPSocketTest, ReportsTruncatedDatagrams) {
  std::unique_ptr<UDPSocket> socket = MustListen("127.0.0.1:0");
  std::unique_ptr<UDPSocket> peer = MustListen("127.0.0.1:0");
  ASSERT_TRUE(socket && peer);
  struct Case {
    std::size_t sent;
    std::size_t size;
    bool truncated;
  };
  const Case cases[] = {
      {1200, 1200, false}, {1201, 1201, false}, {1202, 1201, true}, {4000, 1201, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    std::vector<std::uint8_t> data(c.sent);
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(peer->SendTo(data, socket->LocalAddr()).has_value());
    // Guard bytes after the buffer must stay untouched.
    std::vector<std::uint8_t> buffer(1201 + 16, 0xEE);
    // Only the first 1201 bytes are passed, so the guard bytes lie just past what the receive may
    // write.
    Result<Datagram> got = ReceiveSoon(*socket, std::span(buffer).first(1201));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->size, c.size);
    EXPECT_EQ(got->truncated, c.truncated);
    EXPECT_EQ(got->source, peer->LocalAddr());
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.size, data.begin()));
    for (std::size_t i = 1201; i < buffer.size(); ++i)
      ASSERT_EQ(buffer[i], 0xEE);
  }
}

TEST(UDPSocketTest, SendErrors) {
  std::unique_ptr<UDPSocket> socket = MustListen("127.0.0.1:0");
  ASSERT_TRUE(socket);
  // A default UDPAddr has no valid IP, so ToSockAddr refuses it before any send; the destination
  // prints as invalid IP:0.
  Result<void> sent = socket->SendTo(Bytes("x"), UDPAddr{});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Text(),
            "write udp " + socket->LocalAddr().String() + "->invalid IP:0: invalid IP address");
  // An IPv6 destination cannot be reached from an IPv4 socket.
  sent = socket->SendTo(Bytes("x"), UDPAddr{.ip = *IPAddr::Parse("::1"), .port = 9});
  ASSERT_FALSE(sent.has_value());
  // ToSockAddr builds a sockaddr_in6 for ::1, which sendto on the IPv4 socket refuses; rfind at 0
  // checks the prefix, and the rest is the system's reason.
  EXPECT_EQ(
      sent.error().Text().rfind("write udp " + socket->LocalAddr().String() + "->[::1]:9: ", 0), 0u)
      << sent.error().Text();
}

}  // namespace
}  // namespace tvn::net
