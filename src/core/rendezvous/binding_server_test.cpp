/*
 * Tests the mesh STUN responder at three levels: bindingResponseWithOptions alone on crafted
 * packets and sources, BindingServer::allow on a socketless server driven by a fake clock, and
 * Serve on real loopback sockets or on a scripted socket. RequestOfSize builds requests of exact
 * byte sizes so the receive-buffer and answer-growth limits can be hit precisely. Served runs
 * Serve on its own thread and cancels and joins it when the test ends. The clock tests lean on the
 * rule in allow that a window ends once exactly kSourceWindowLength has passed since its first
 * request, so they step to one nanosecond before that instant and then onto it.
 */
#include "core/rendezvous/binding_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "core/rendezvous/stun.h"
#include "net/udp_socket.h"

namespace tvn::rendezvous {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// A literal that fails to parse fails the test but still yields an address (a default IPAddr), so
// the test runs on and fails at its own checks.
net::UDPAddr Addr(std::string_view ip, std::uint16_t port) {
  Result<IPAddr> parsed = IPAddr::Parse(ip);
  EXPECT_TRUE(parsed.has_value()) << ip;
  return {.ip = parsed.value_or(IPAddr()), .port = port};
}

// Byte i is seed + 17·i, wrapping at 256, so different seeds give different IDs; ID(3) starts 3,
// 20, 37.
TransactionID ID(std::uint8_t seed) {
  TransactionID id;
  for (std::size_t i = 0; i < id.size(); ++i)
    id[i] = static_cast<std::uint8_t>(seed + i * 17);
  return id;
}

// A Binding request of exactly `size` bytes (a multiple of 4, at least 20),
// padded with a comprehension-optional SOFTWARE attribute and no FINGERPRINT.
std::vector<std::uint8_t> RequestOfSize(const TransactionID& id, std::size_t size) {
  std::vector<Attribute> attributes;
  // The SOFTWARE value takes what is left after the 20-byte header and the 4-byte attribute
  // header: size 24 gives an empty value, size 1200 a value of 1176 bytes. At size 20 no attribute
  // is added. STUN pads attribute values to 4 bytes, so a size that is not a multiple of 4 would
  // fail the size check below.
  if (size > kHeaderSize)
    attributes.push_back(
        {.type = kAttrSoftware, .value = std::vector<std::uint8_t>(size - kHeaderSize - 4, 'x')});
  // false leaves FINGERPRINT out, so the encoded size is exactly the size asked for.
  Result<std::vector<std::uint8_t>> encoded = EncodeMessage(kBindingRequest, id, attributes, false);
  EXPECT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->size(), size);
  return encoded.value_or(std::vector<std::uint8_t>{});
}

// A header-only message of any type, with FINGERPRINT, used for the message types the responder
// must not answer.
std::vector<std::uint8_t> Encode(MessageType type, const TransactionID& id) {
  Result<std::vector<std::uint8_t>> encoded = EncodeMessage(type, id, {}, true);
  EXPECT_TRUE(encoded.has_value());
  return encoded.value_or(std::vector<std::uint8_t>{});
}

// ---------------------------------------------------------------------------
// Answers

TEST(BindingResponse, AnswersRequestsWithTheSourceAddressInOrder) {
  // The expected sizes add up as 20 header + 12 XOR-MAPPED-ADDRESS for IPv4 (24 for IPv6) + 8
  // FINGERPRINT, giving 40 or 52; a relay-capable answer is 16 bytes longer.
  struct Case {
    std::string name;
    net::UDPAddr source;
    net::UDPAddr mapped;  // what XOR-MAPPED-ADDRESS must decode to
    std::size_t size_without_tag;
  };
  // The mapped column shows that an IPv4-mapped IPv6 source is reported as plain IPv4 and that an
  // IPv6 zone is dropped from the answer.
  const Case cases[] = {
      {"IPv4", Addr("198.51.100.7", 40000), Addr("198.51.100.7", 40000), 40},
      {"IPv4-mapped IPv6", Addr("::ffff:198.51.100.7", 1), Addr("198.51.100.7", 1), 40},
      {"IPv6", Addr("2001:db8::5", 65535), Addr("2001:db8::5", 65535), 52},
      {"IPv6 with zone", Addr("fe80::1%eth0", 3478), Addr("fe80::1", 3478), 52},
      {"IPv4 loopback", Addr("127.0.0.1", 5), Addr("127.0.0.1", 5), 40},
  };
  const TransactionID id = ID(3);
  // The smallest request there is: a bare 20-byte header.
  const std::vector<std::uint8_t> request = RequestOfSize(id, 20);
  for (const Case& c : cases) {
    for (const bool relay : {false, true}) {
      SCOPED_TRACE(c.name + (relay ? " relay" : " plain"));
      const std::optional<std::vector<std::uint8_t>> answer =
          bindingResponseWithOptions(request, c.source, relay);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->size(), c.size_without_tag + (relay ? 16 : 0));
      // Even the bare 20-byte request stays within the bound; the largest answer here, 68 bytes
      // for IPv6 with the relay tag, is below 20 + 64.
      EXPECT_LE(answer->size(), request.size() + kMaxAnswerGrowth);

      const Result<Message> decoded = DecodeMessage(*answer);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
      EXPECT_EQ(decoded->type, kBindingSuccessResponse);
      EXPECT_EQ(decoded->transaction_id, id);
      std::vector<std::uint16_t> order;
      for (const Attribute& attribute : decoded->attributes)
        order.push_back(attribute.type);
      // FINGERPRINT must come last because it covers every byte before it; the relay tag sits
      // between it and the mapped address.
      const std::vector<std::uint16_t> expected =
          relay ? std::vector<std::uint16_t>{kAttrXORMappedAddress, kAttrRelayTag, kAttrFingerprint}
                : std::vector<std::uint16_t>{kAttrXORMappedAddress, kAttrFingerprint};
      EXPECT_EQ(order, expected);
      EXPECT_TRUE(CheckFingerprint(*decoded).has_value());
      EXPECT_EQ(HasRelayTag(*decoded), relay);
      const Result<net::UDPAddr> mapped = XORMappedAddress(*decoded);
      ASSERT_TRUE(mapped.has_value());
      EXPECT_EQ(*mapped, c.mapped) << mapped->String();
    }
  }
}

TEST(BindingResponse, IgnoresEverythingButBindingRequestsFromRealSources) {
  const TransactionID id = ID(9);
  // Bytes 4 to 7 of the header hold the magic cookie, so flipping one bit of byte 7 keeps a
  // well-formed header that HasMagicCookie refuses.
  std::vector<std::uint8_t> wrong_cookie = RequestOfSize(id, 20);
  wrong_cookie[7] ^= 0x01;
  // Its header promises 4 bytes of attributes, but only 3 follow once the last byte is cut, so the
  // length field no longer matches.
  std::vector<std::uint8_t> bad_length = RequestOfSize(id, 24);
  bad_length.pop_back();
  const std::vector<std::uint8_t> request = RequestOfSize(id, 20);
  const std::string text = "GET / HTTP/1.1\r\nHost: stun\r\n\r\n";
  const net::UDPAddr good = Addr("198.51.100.7", 40000);

  // The first nine cases change the packet and keep a good source. The last six keep a valid
  // request and change only the source, each one a source that AnswerableSource refuses.
  const struct Case {
    std::string name;
    std::vector<std::uint8_t> packet;
    net::UDPAddr source;
  } cases[] = {
      {"success response", Encode(kBindingSuccessResponse, id), good},
      {"error response", Encode(kBindingErrorResponse, id), good},
      {"indication", Encode(kBindingIndication, id), good},
      {"another method's request", Encode({.method = 0x003}, id), good},
      {"non-STUN text", std::vector<std::uint8_t>(text.begin(), text.end()), good},
      {"empty", {}, good},
      {"19 bytes", std::vector<std::uint8_t>(request.begin(), request.end() - 1), good},
      {"wrong magic cookie", wrong_cookie, good},
      {"length not matching", bad_length, good},
      {"port 0", request, Addr("198.51.100.7", 0)},
      {"no address", request, net::UDPAddr{.ip = IPAddr(), .port = 1}},
      {"unspecified source", request, Addr("0.0.0.0", 1)},
      {"IPv4 broadcast source", request, Addr("255.255.255.255", 1)},
      {"IPv4 multicast source", request, Addr("224.0.0.1", 1)},
      {"IPv6 multicast source", request, Addr("ff02::1", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refusal must not depend on relayCapable, so both settings are checked.
    EXPECT_FALSE(bindingResponseWithOptions(c.packet, c.source, false).has_value());
    EXPECT_FALSE(bindingResponseWithOptions(c.packet, c.source, true).has_value());
  }
  // The same request from a real source is answered, so the refusals above
  // come from what was changed.
  EXPECT_TRUE(bindingResponseWithOptions(request, good, false).has_value());
}

// ---------------------------------------------------------------------------
// Rate windows

class FakeClock {
 public:
  // Time is kept as nanoseconds since the steady clock's epoch. It is atomic because a Served
  // thread reads it while the test thread advances it.
  SteadyClock Func() {
    return [this] { return SteadyTime(std::chrono::nanoseconds(nanos_.load())); };
  }
  void Advance(std::chrono::nanoseconds by) { nanos_ += by.count(); }

 private:
  // Far from zero so that "60 s ago" stays a valid time point.
  std::atomic<std::int64_t> nanos_{std::chrono::nanoseconds(24h).count()};
};

// With a null socket allow still works, which is all the rate tests need. BindingServer can be
// neither copied nor moved (it holds a mutex), so this builds the server in place as a returned
// prvalue.
BindingServer Unbound(FakeClock& clock) {
  return BindingServer(nullptr, false, clock.Func());
}

// Host n is 198.18.(n / 256).(n % 256), distinct for every n below 65536; Host(4096), the first
// host past a full table, is 198.18.16.0.
net::UDPAddr Host(std::size_t n, std::uint16_t port = 1000) {
  return {.ip = IPAddr::From4(
              {198, 18, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}),
          .port = port};
}

TEST(BindingServerAllow, LimitsEachHostPerFixedWindow) {
  FakeClock clock;
  BindingServer server = Unbound(clock);
  const net::UDPAddr a = Addr("203.0.113.1", 5000);
  // kSourceWindowLimit requests fill the window; the next one is refused.
  for (int i = 0; i < kSourceWindowLimit; ++i)
    ASSERT_TRUE(server.allow(a)) << "request " << i + 1;
  EXPECT_FALSE(server.allow(a));
  // Other ports of the host share its window; other hosts have their own.
  EXPECT_FALSE(server.allow(Addr("203.0.113.1", 5001)));
  EXPECT_TRUE(server.allow(Addr("203.0.113.2", 5000)));
  EXPECT_TRUE(server.allow(Addr("2001:db8::1", 5000)));

  // The window is fixed from its first request, not sliding.
  clock.Advance(kSourceWindowLength - 1ns);
  // At 60 s minus 1 ns, current - start is still below kSourceWindowLength, so the window is not
  // yet expired and stays full.
  EXPECT_FALSE(server.allow(a));
  // Now exactly 60 s have passed; allow's >= test treats the window as expired and restarts it
  // with a count of 0.
  clock.Advance(1ns);
  for (int i = 0; i < kSourceWindowLimit; ++i)
    ASSERT_TRUE(server.allow(a)) << "request " << i + 1 << " of the new window";
  EXPECT_FALSE(server.allow(a));
}

TEST(BindingServerAllow, FullTableRefusesNewHostsUntilWindowsAge) {
  FakeClock clock;
  BindingServer server = Unbound(clock);
  // Half the hosts arrive at t0 and half at t0 + 30 s, so the table fills to kMaxTrackedSources
  // while oldestStart stays at t0.
  constexpr std::size_t kHalf = kMaxTrackedSources / 2;
  for (std::size_t n = 0; n < kHalf; ++n)
    ASSERT_TRUE(server.allow(Host(n)));
  clock.Advance(30s);
  for (std::size_t n = kHalf; n < kMaxTrackedSources; ++n)
    ASSERT_TRUE(server.allow(Host(n)));

  const net::UDPAddr newcomer = Host(kMaxTrackedSources);
  // The table is full and its oldest window is only 30 s old, so allow refuses before scanning
  // anything.
  EXPECT_FALSE(server.allow(newcomer));
  // Hosts already tracked go on being answered.
  EXPECT_TRUE(server.allow(Host(0, 2000)));
  EXPECT_TRUE(server.allow(Host(kMaxTrackedSources - 1)));

  clock.Advance(30s - 1ns);
  EXPECT_FALSE(server.allow(newcomer));
  // The first half's windows are a minute old now and make room; the second
  // half's are not and stay, so exactly the first half's room is free.
  clock.Advance(1ns);
  // At 60 s the shortcut no longer applies: the scan erases the 2048 windows from t0, resets
  // oldestStart to the 30 s mark, and the newcomer takes one of the freed places.
  EXPECT_TRUE(server.allow(newcomer));
  for (std::size_t n = 1; n < kHalf; ++n)
    ASSERT_TRUE(server.allow(Host(kMaxTrackedSources + n))) << n;
  // The table is full again and oldestStart (30 s) is only 30 s old, so this host is refused
  // without a scan.
  EXPECT_FALSE(server.allow(Host(kMaxTrackedSources + kHalf)));
  // Host 0's request at 30 s did not move its window's start, so it was
  // cleaned out with the first half and is a newcomer at a full table now.
  EXPECT_FALSE(server.allow(Host(0)));
  EXPECT_TRUE(server.allow(Host(kMaxTrackedSources - 1)));

  // At 90 s the second half's windows end as well.
  clock.Advance(30s - 1ns);
  EXPECT_FALSE(server.allow(Host(kMaxTrackedSources + kHalf)));
  clock.Advance(1ns);
  // At 90 s the windows from 30 s are a minute old and are erased; those opened at 60 s stay.
  EXPECT_TRUE(server.allow(Host(kMaxTrackedSources + kHalf)));
}

// ---------------------------------------------------------------------------
// Serving on a real socket

class Client {
 public:
  // Binds a socket of its own, so the responder sees this socket's address as the request source.
  explicit Client(std::string_view address) {
    Result<std::unique_ptr<net::UDPSocket>> socket = net::ListenUDP(address);
    EXPECT_TRUE(socket.has_value()) << socket.error().Text();
    if (socket) socket_ = std::move(*socket);
  }
  bool ok() const { return socket_ != nullptr; }
  net::UDPSocket& socket() { return *socket_; }

  void Send(std::span<const std::uint8_t> data, const net::UDPAddr& to) {
    const Result<void> sent = socket_->SendTo(data, to);
    EXPECT_TRUE(sent.has_value()) << sent.error().Text();
  }

  // The next datagram within `wait`, or nothing.
  std::optional<std::vector<std::uint8_t>> Receive(std::chrono::milliseconds wait = 5000ms) {
    // Every receive sets its own deadline, so a missing answer ends in a timeout error instead of
    // a read that blocks forever.
    EXPECT_TRUE(socket_->SetReadDeadline(std::chrono::steady_clock::now() + wait).has_value());
    std::uint8_t buffer[2048];
    const Result<net::Datagram> got = socket_->ReceiveFrom(buffer);
    if (!got) {
      // Any error other than the deadline passing fails the test.
      EXPECT_TRUE(got.error().Is(net::kErrTimeout)) << got.error().Text();
      return std::nullopt;
    }
    return std::vector<std::uint8_t>(buffer, buffer + got->size);
  }

  // Sends a request and returns the transaction ID of the first answer.
  std::optional<TransactionID> Exchange(const std::vector<std::uint8_t>& request,
                                        const net::UDPAddr& to,
                                        std::chrono::milliseconds wait = 5000ms) {
    // Only the first datagram back is decoded; on loopback nothing is reordered, so callers can
    // compare its transaction ID with the request's.
    Send(request, to);
    const std::optional<std::vector<std::uint8_t>> answer = Receive(wait);
    if (!answer) return std::nullopt;
    const Result<Message> decoded = DecodeMessage(*answer);
    EXPECT_TRUE(decoded.has_value());
    if (!decoded) return std::nullopt;
    return decoded->transaction_id;
  }

 private:
  std::unique_ptr<net::UDPSocket> socket_;
};

// A responder serving on its own thread until the test ends.
class Served {
 public:
  // Passing a clock switches to NewBindingServerWithClock so a test can step rate windows forward
  // while the server serves.
  Served(std::string_view address, bool relay, FakeClock* clock = nullptr) {
    Result<std::unique_ptr<BindingServer>> server =
        clock ? NewBindingServerWithClock(address, relay, clock->Func())
              : NewBindingServerWithOptions(address, relay);
    EXPECT_TRUE(server.has_value()) << server.error().Text();
    if (!server) return;
    server_ = std::move(*server);
    // The thread captures this, so a Served must stay where it is built; result_ is read only
    // after the thread has joined.
    thread_ = std::thread([this] { result_ = server_->Serve(ctx_.context); });
  }
  ~Served() { Stop(); }

  bool ok() const { return server_ != nullptr; }
  BindingServer& server() { return *server_; }
  // The loopback address of the same family that reaches the server.
  net::UDPAddr Target(std::string_view loopback = "127.0.0.1") const {
    // Only the port of the bound address is used: a server listening on ":0" may report a wildcard
    // address, which a client cannot send to, so the given loopback address takes its place.
    return {.ip = *IPAddr::Parse(loopback), .port = server_->LocalAddr().port};
  }

  // Ends the context and returns Serve's result and how long it took.
  std::pair<Result<void>, std::chrono::nanoseconds> Stop() {
    // Stop may run twice (once from a test, once from the destructor); the second time the thread
    // is not joinable and the stored result is returned again.
    const auto start = std::chrono::steady_clock::now();
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
    return {result_, std::chrono::steady_clock::now() - start};
  }

  // Waits without ending the context, for a Serve that ends because the socket was closed.
  void Join() { thread_.join(); }
  const Result<void>& result() const { return result_; }

 private:
  CancelContext ctx_ = WithCancel(Context::Background());
  std::unique_ptr<BindingServer> server_;
  std::thread thread_;
  Result<void> result_;
};

// Probes whether this host can bind the IPv6 loopback at all.
bool HaveIPv6Loopback() {
  return net::ListenUDP("[::1]:0").has_value();
}

TEST(BindingServerServe, AnswersOnLoopbackWithTheClientsAddress) {
  const struct Case {
    std::string name;
    std::string listen;
    std::string client;
    std::string loopback;
    bool relay;
    std::size_t answer_size;  // for a 20-byte request
  } cases[] = {
      {"IPv4", "127.0.0.1:0", "127.0.0.1:0", "127.0.0.1", false, 40},
      {"IPv4 relay", "127.0.0.1:0", "127.0.0.1:0", "127.0.0.1", true, 56},
      // The controller's ":3478" form: IPv4 clients still get IPv4 answers.
      {"dual stack, IPv4 client", ":0", "127.0.0.1:0", "127.0.0.1", false, 40},
      {"IPv6", "[::1]:0", "[::1]:0", "::1", false, 52},
      {"IPv6 relay", "[::1]:0", "[::1]:0", "::1", true, 68},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.loopback == "::1" && !HaveIPv6Loopback()) {
      std::printf("skipping %s: no IPv6 loopback here\n", c.name.c_str());
      continue;
    }
    Served served(c.listen, c.relay);
    Client client(c.client);
    ASSERT_TRUE(served.ok() && client.ok());
    const TransactionID id = ID(1);
    client.Send(RequestOfSize(id, 20), served.Target(c.loopback));
    const std::optional<std::vector<std::uint8_t>> answer = client.Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->size(), c.answer_size);
    const Result<Message> decoded = DecodeMessage(*answer);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->transaction_id, id);
    EXPECT_EQ(HasRelayTag(*decoded), c.relay);
    const Result<net::UDPAddr> mapped = XORMappedAddress(*decoded);
    ASSERT_TRUE(mapped.has_value());
    // On loopback the client's bound address is the source the responder sees, so the answer must
    // report it unchanged.
    EXPECT_EQ(*mapped, client.socket().LocalAddr());
  }
}

TEST(BindingServerServe, AnswersOnlyBindingRequests) {
  Served served("127.0.0.1:0", false);
  Client client("127.0.0.1:0");
  ASSERT_TRUE(served.ok() && client.ok());
  std::vector<std::uint8_t> wrong_cookie = RequestOfSize(ID(5), 20);
  // Byte 4 is the first cookie byte, which the encoder sets to 0x21; it is replaced here by its
  // complement.
  wrong_cookie[4] = 0x21 ^ 0xFF;
  const std::string junk = "not a STUN message at all";
  const std::vector<std::vector<std::uint8_t>> ignored = {
      Encode(kBindingSuccessResponse, ID(2)),
      Encode(kBindingIndication, ID(3)),
      Encode(kBindingErrorResponse, ID(4)),
      wrong_cookie,
      std::vector<std::uint8_t>(junk.begin(), junk.end()),
  };
  // None of these may produce an answer; only the request after them should.
  for (const std::vector<std::uint8_t>& datagram : ignored)
    client.Send(datagram, served.Target());
  // Loopback keeps the order, so the first answer shows that nothing before
  // this request was answered.
  const std::optional<TransactionID> first =
      client.Exchange(EncodeBindingRequest(ID(6)), served.Target());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, ID(6));
}

TEST(BindingServerServe, DropsDatagramsThatFillTheBufferBeforeCountingThem) {
  Served served("127.0.0.1:0", false);
  Client client("127.0.0.1:0");
  ASSERT_TRUE(served.ok() && client.ok());

  // The largest request that fits is answered.
  std::optional<TransactionID> answered =
      client.Exchange(RequestOfSize(ID(10), 1200), served.Target());
  // 1200 bytes is below kBindingReceiveBufferSize (1201), so it passes the size check and is
  // answered.
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, ID(10));

  // A whole window's worth of oversized datagrams (a valid request with one
  // byte more, and one with four bytes more) must not use up the host's
  // window: if they were counted, the marker requests would stop being
  // answered before the end. Batches keep the socket buffer from overflowing.
  std::vector<std::uint8_t> one_more = RequestOfSize(ID(11), 1200);
  // At 1201 bytes this datagram fills the buffer and is dropped by the size check; the 1204-byte
  // one exceeds the buffer and arrives truncated.
  one_more.push_back(0);
  const std::vector<std::uint8_t> four_more = RequestOfSize(ID(12), 1204);
  constexpr int kBatch = 50;
  int sent = 0;
  // 600 / 50 gives 12 rounds, with markers ID(100) to ID(111). Only the markers and the first
  // request are counted, 13 of the 600 the window allows.
  for (std::uint8_t round = 0; sent < kSourceWindowLimit; ++round) {
    for (int i = 0; i < kBatch; ++i, ++sent)
      client.Send(i % 2 == 0 ? one_more : four_more, served.Target());
    const TransactionID marker = ID(static_cast<std::uint8_t>(100 + round));
    answered = client.Exchange(EncodeBindingRequest(marker), served.Target());
    ASSERT_TRUE(answered.has_value()) << "after " << sent << " oversized datagrams";
    EXPECT_EQ(*answered, marker);
  }
}

TEST(BindingServerServe, RateLimitsAHostUntilItsWindowEnds) {
  FakeClock clock;
  Served served("127.0.0.1:0", false, &clock);
  Client client("127.0.0.1:0");
  Client same_host_other_port("127.0.0.1:0");
  ASSERT_TRUE(served.ok() && client.ok() && same_host_other_port.ok());

  // Non-STUN data passes the rate check and counts, answered or not.
  const std::vector<std::uint8_t> junk(32, 0xEE);
  // The junk datagram takes the first place in the window; the loop then uses the other 599, each
  // answered.
  client.Send(junk, served.Target());
  for (int i = 1; i < kSourceWindowLimit; ++i) {
    const TransactionID id = ID(static_cast<std::uint8_t>(i));
    const std::optional<TransactionID> answered =
        client.Exchange(EncodeBindingRequest(id), served.Target());
    ASSERT_TRUE(answered.has_value()) << "request " << i + 1;
    ASSERT_EQ(*answered, id);
  }
  // The 601st datagram from this host is refused; the short wait keeps the test fast, and silence
  // counts as refusal.
  EXPECT_FALSE(client.Exchange(EncodeBindingRequest(ID(7)), served.Target(), 300ms));
  // Another port of the same host shares the full window.
  EXPECT_FALSE(same_host_other_port.Exchange(EncodeBindingRequest(ID(8)), served.Target(), 300ms));

  // Advancing by exactly one window length is enough, since allow treats a window as ended when
  // the elapsed time reaches its length.
  clock.Advance(kSourceWindowLength);
  const std::optional<TransactionID> answered =
      same_host_other_port.Exchange(EncodeBindingRequest(ID(9)), served.Target());
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, ID(9));
}

TEST(BindingServerServe, EndsCleanlyAndPromptlyWhenTheContextEnds) {
  Served served("127.0.0.1:0", false);
  Client client("127.0.0.1:0");
  ASSERT_TRUE(served.ok() && client.ok());
  // Make sure the server is inside its read before the context ends.
  ASSERT_TRUE(client.Exchange(EncodeBindingRequest(ID(1)), served.Target()).has_value());
  const auto [result, took] = served.Stop();
  EXPECT_TRUE(result.has_value()) << result.error().Text();
  // Cancelling runs the AfterEnd callback, which closes the socket and unblocks the read; Serve
  // then sees the context done and returns without error.
  EXPECT_LT(took, 1s);
  // The socket is closed: nothing answers any more.
  EXPECT_FALSE(client.Exchange(EncodeBindingRequest(ID(2)), served.Target(), 200ms));
}

TEST(BindingServerServe, EndsCleanlyWhenClosedOrAlreadyCancelled) {
  {
    Served served("127.0.0.1:0", false);
    ASSERT_TRUE(served.ok());
    // Close makes the pending read fail with kErrClosed, which Serve treats as a clean end; Join
    // is used because the context never ends.
    served.server().Close();
    served.Join();
    EXPECT_TRUE(served.result().has_value()) << served.result().error().Text();
  }
  Result<std::unique_ptr<BindingServer>> server = NewBindingServerWithOptions("127.0.0.1:0", true);
  ASSERT_TRUE(server.has_value());
  CancelContext ctx = WithCancel(Context::Background());
  ctx.cancel();
  // With the context already over before Serve starts, Serve must still return without error
  // instead of blocking.
  const Result<void> result = (*server)->Serve(ctx.context);
  EXPECT_TRUE(result.has_value()) << result.error().Text();
}

TEST(BindingServerServe, WithoutSocketFailsAndCloseDoesNothing) {
  FakeClock clock;
  BindingServer server = Unbound(clock);
  // With no socket Close does nothing, and Serve reports the missing socket instead of using it.
  server.Close();
  const Result<void> result = server.Serve(Context::Background());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "mesh STUN server is uninitialized");
}

TEST(NewBindingServerWithOptions, ReportsListenFailures) {
  Client holder("127.0.0.1:0");
  ASSERT_TRUE(holder.ok());
  const std::string taken = holder.socket().LocalAddr().String();
  // A port already held by holder and an address with no port both fail inside ListenUDP, and the
  // error is wrapped with the listen prefix.
  for (const std::string& address : {taken, std::string("no-port-here")}) {
    SCOPED_TRACE(address);
    const Result<std::unique_ptr<BindingServer>> server =
        NewBindingServerWithOptions(address, false);
    ASSERT_FALSE(server.has_value());
    EXPECT_TRUE(server.error().Text().starts_with("listen for mesh STUN: listen udp "))
        << server.error().Text();
  }
}

}  // namespace
}  // namespace tvn::rendezvous

namespace tvn::rendezvous {
namespace {

// A socket fed by the test: datagrams come from a queue, sends to one
// address fail as an unroutable destination would, and a receive on an empty
// queue waits until the socket is closed.
class ScriptedSocket : public net::UDPSocket {
 public:
  net::UDPAddr LocalAddr() const override { return {}; }
  Result<void> SendTo(std::span<const std::uint8_t> data,
                      const net::UDPAddr& destination) override {
    const std::lock_guard lock(mu_);
    // This error is not kErrClosed and the context is still live, so Serve must skip this answer
    // and keep going.
    if (destination == unreachable) return Error::New("sendto: network is unreachable");
    sent_to.push_back(destination);
    static_cast<void>(data);
    return {};
  }
  Result<net::Datagram> ReceiveFrom(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    // Wakes on Push or Close; datagrams still queued are handed out even after Close.
    changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // The wrapped kErrClosed is matched with Is, as a real closed socket's error would be.
    if (queue_.empty()) return Errorf("read udp: %w", net::kErrClosed);
    auto [bytes, source] = std::move(queue_.front());
    queue_.erase(queue_.begin());
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return net::Datagram{.size = bytes.size(), .source = source};
  }
  // Deadlines are ignored; a receive waits until a Push or a Close.
  Result<void> SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {
    return {};
  }
  void Close() override {
    const std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }
  void Push(std::vector<std::uint8_t> bytes, net::UDPAddr source) {
    const std::lock_guard lock(mu_);
    queue_.emplace_back(std::move(bytes), source);
    changed_.notify_all();
  }
  bool Drained() {
    const std::lock_guard lock(mu_);
    return queue_.empty();
  }
  std::vector<net::UDPAddr> SentTo() {
    const std::lock_guard lock(mu_);
    return sent_to;
  }

  net::UDPAddr unreachable;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::vector<std::pair<std::vector<std::uint8_t>, net::UDPAddr>> queue_;
  std::vector<net::UDPAddr> sent_to;
};

TEST(BindingServerServe, AnUnsendableAnswerDoesNotStopTheResponder) {
  auto owned = std::make_unique<ScriptedSocket>();
  ScriptedSocket& socket = *owned;
  socket.unreachable = Addr("198.51.100.9", 4000);
  // This source passes allow and AnswerableSource, so the responder builds an answer and only the
  // send fails.
  socket.Push(RequestOfSize(ID(1), 20), socket.unreachable);
  socket.Push(RequestOfSize(ID(2), 20), Addr("203.0.113.5", 5000));
  BindingServer server(std::move(owned), false, [] { return std::chrono::steady_clock::now(); });

  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<void> served;
  std::thread serving([&] { served = server.Serve(ctx); });
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Polls until the second request has been answered, or gives up after 5 s.
  while (socket.SentTo().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  // Cancelling closes the socket through the AfterEnd callback, so the waiting ReceiveFrom returns
  // and Serve ends.
  cancel();
  serving.join();
  EXPECT_TRUE(served.has_value()) << served.error().Text();
  // Only the second source got an answer, so the failed send cost that one answer and did not end
  // serving.
  EXPECT_EQ(socket.SentTo(), std::vector<net::UDPAddr>{Addr("203.0.113.5", 5000)});
  // Both queued datagrams were read, so the responder went past the failure.
  EXPECT_TRUE(socket.Drained());
}

}  // namespace
}  // namespace tvn::rendezvous
