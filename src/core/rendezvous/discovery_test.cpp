/*
 * Tests STUN discovery and relay probing against loopback servers. `ScriptedServer` runs a UDP
 * socket on its own thread, records each Binding request it decodes, and lets a per-test script
 * decide what to send back. Helpers build answers, corrupt fingerprints and render results as
 * strings, so each outcome is compared as text. The cases cover the public-address filter, refused
 * URIs, resend timing, context limits, how answers are judged, stray datagrams, source ports of
 * either family, the mesh `BindingServer`, and the order and cap of `DiscoverFirst`.
 */
#include "core/rendezvous/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/hostport.h"
#include "core/rendezvous/binding_server.h"
#include "core/rendezvous/election.h"
#include "core/rendezvous/stun.h"
#include "core/rendezvous/stun_uri.h"
#include "net/udp_socket.h"

namespace tvn::rendezvous {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A bad literal records a test failure and yields a default IPAddr, so the test goes on.
net::UDPAddr Addr(std::string_view ip, std::uint16_t port) {
  Result<IPAddr> parsed = IPAddr::Parse(ip);
  EXPECT_TRUE(parsed.has_value()) << ip;
  return {.ip = parsed.value_or(IPAddr()), .port = port};
}

// IPv6 cases run only when a socket can listen on [::1].
bool HaveIPv6Loopback() {
  return net::ListenUDP("[::1]:0").has_value();
}

std::string URIOf(const net::UDPAddr& address) {
  return "stun:" + address.String();
}

// Success and failure both become strings, so one EXPECT_EQ checks either outcome.
std::string ErrorText(const Result<net::UDPAddr>& result) {
  return result ? "success: " + result->String() : result.error().Text();
}

std::string ErrorText(const Result<void>& result) {
  return result ? "success" : result.error().Text();
}

// A STUN server run by the test: for every request it receives, the script
// decides what to send back and from where.
class ScriptedServer {
 public:
  using Script =
      std::function<void(const Message& request, const net::UDPAddr& from, net::UDPSocket& conn)>;

  // If listening fails, socket_ stays null: ok() is false, no thread starts, and the destructor
  // does nothing.
  explicit ScriptedServer(Script script, std::string_view listen = "127.0.0.1:0")
      : script_(std::move(script)) {
    Result<std::unique_ptr<net::UDPSocket>> socket = net::ListenUDP(listen);
    EXPECT_TRUE(socket.has_value()) << socket.error().Text();
    if (!socket) return;
    socket_ = std::move(*socket);
    // The thread starts only after socket_ is set, because Run reads it.
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() {
    if (!socket_) return;
    // Closing the socket makes ReceiveFrom in Run fail, so Run returns and the join can finish.
    socket_->Close();
    thread_.join();
  }

  bool ok() const { return socket_ != nullptr; }
  net::UDPAddr Address() const { return socket_->LocalAddr(); }
  std::string URI() const { return URIOf(Address()); }

  struct Seen {
    Message request;
    net::UDPAddr from;
  };
  // Returns a copy taken under the lock, because the server thread keeps appending.
  std::vector<Seen> Requests() {
    const std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Only decoded Binding requests are recorded and scripted. Everything else is dropped.
  void Run() {
    std::uint8_t buffer[2048];
    for (;;) {
      const Result<net::Datagram> got = socket_->ReceiveFrom(buffer);
      if (!got) return;
      const Result<Message> request = DecodeMessage(std::span(buffer, got->size));
      if (!request || request->type != kBindingRequest) continue;
      {
        const std::lock_guard lock(mu_);
        // The request is recorded before the script runs, so even a silent server's requests can
        // be counted.
        seen_.push_back({*request, got->source});
      }
      // Scripts run on the server thread, one request at a time.
      script_(*request, got->source, *socket_);
    }
  }

  Script script_;
  std::unique_ptr<net::UDPSocket> socket_;
  std::thread thread_;
  // Guards seen_ between the server thread and Requests.
  std::mutex mu_;
  std::vector<Seen> seen_;
};

std::vector<std::uint8_t> Encode(MessageType type, const TransactionID& id,
                                 const std::vector<Attribute>& attributes, bool fingerprint) {
  Result<std::vector<std::uint8_t>> encoded = EncodeMessage(type, id, attributes, fingerprint);
  EXPECT_TRUE(encoded.has_value());
  return encoded.value_or(std::vector<std::uint8_t>{});
}

std::vector<std::uint8_t> Answer(const TransactionID& id, const net::UDPAddr& mapped,
                                 bool relay_tag) {
  return EncodeBindingSuccessResponse(id, mapped, relay_tag);
}

std::vector<std::uint8_t> WithBadFingerprint(std::vector<std::uint8_t> message) {
  // Flips the low bit of the final byte, which the tests rely on lying in the FINGERPRINT value.
  message.back() ^= 0x01;
  return message;
}

void MustSend(net::UDPSocket& conn, std::span<const std::uint8_t> data, const net::UDPAddr& to) {
  const Result<void> sent = conn.SendTo(data, to);
  // The test may be over, and the server closed, while a script still sends.
  EXPECT_TRUE(sent.has_value() || sent.error().Is(net::kErrClosed)) << sent.error().Text();
}

// A server that answers every request with `mapped`.
ScriptedServer::Script AnswerWith(net::UDPAddr mapped, bool relay_tag) {
  return
      [mapped, relay_tag](const Message& request, const net::UDPAddr& from, net::UDPSocket& conn) {
        MustSend(conn, Answer(request.transaction_id, mapped, relay_tag), from);
      };
}

// A public IPv4 address, according to the cases below.
const net::UDPAddr kPublic = {.ip = IPAddr::From4({203, 0, 113, 7}), .port = 40000};

// ---------------------------------------------------------------------------

TEST(UsablePublicAddress, AcceptsOnlyPublicUnicast) {
  // IPv4-mapped forms are judged by their IPv4 address. Multicast and broadcast are refused.
  const struct {
    std::string ip;
    bool usable;
  } cases[] = {
      {"203.0.113.7", true},        {"8.8.8.8", true},
      {"2001:db8::1", true},        {"2a00:1450::1", true},
      {"10.0.0.5", false},          {"172.16.0.1", false},
      {"172.31.255.255", false},    {"192.168.1.2", false},
      {"fd00::1", false},           {"fc00::1", false},
      {"fe80::1", false},           {"169.254.1.1", false},
      {"127.0.0.1", false},         {"::1", false},
      {"0.0.0.0", false},           {"::", false},
      {"224.0.0.1", false},         {"ff02::1", false},
      {"255.255.255.255", false},   {"::ffff:10.0.0.5", false},
      {"::ffff:203.0.113.7", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(usablePublicAddress(*IPAddr::Parse(c.ip)), c.usable) << c.ip;
  // A default-constructed IPAddr is invalid, so it is refused.
  EXPECT_FALSE(usablePublicAddress(IPAddr()));
}

// Both discover and ProbeRelay must refuse each URI with the same text, before any network use.
TEST(Discover, RefusesURIsItCannotUse) {
  const struct {
    std::string uri;
    std::string error;
  } cases[] = {
      {"stuns:127.0.0.1", "invalid STUN URI"},
      {"turn:127.0.0.1", "invalid STUN URI"},
      {"turns:127.0.0.1:5349", "invalid STUN URI"},
      {"http://127.0.0.1:3478", "invalid STUN URI"},
      {"stun:", "invalid STUN URI"},
      {"", "invalid STUN URI"},
      {"stun:127.0.0.1:0", "invalid STUN URI"},
      {"stun:127.0.0.1?transport=tcp", "STUN server must use UDP"},
      {"stun:h?transport=tcp", "STUN server must use UDP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(ErrorText(discover(Context::Background(), c.uri, 0, false)), c.error);
    EXPECT_EQ(ErrorText(ProbeRelay(Context::Background(), c.uri)), c.error);
  }
}

TEST(Discover, ReportsResolveAndBindFailures) {
  // A .invalid host cannot resolve, so the error carries the "resolve" prefix.
  const Result<net::UDPAddr> unresolved =
      discover(Context::Background(), "stun:no-such-host.invalid", 0, false);
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_TRUE(unresolved.error().Text().starts_with("resolve STUN server: "))
      << unresolved.error().Text();

  // The source port is taken by another socket of the same family.
  Result<std::unique_ptr<net::UDPSocket>> holder = net::BindUDP(net::IPFamily::kIPv4, 0);
  ASSERT_TRUE(holder.has_value()) << holder.error().Text();
  const std::uint16_t taken = (*holder)->LocalAddr().port;
  // Binding the port held by `holder` fails, so the error carries the "bind" prefix.
  const Result<net::UDPAddr> unbound =
      discover(Context::Background(), "stun:127.0.0.1:3478", taken, false);
  ASSERT_FALSE(unbound.has_value());
  EXPECT_TRUE(unbound.error().Text().starts_with("bind STUN source port: "))
      << unbound.error().Text();
}

TEST(Discover, SilentServerCostsThreeWaitsWithOneTransaction) {
  ScriptedServer silent([](const Message&, const net::UDPAddr&, net::UDPSocket&) {});
  ASSERT_TRUE(silent.ok());
  const auto start = SteadyClock::now();
  const Result<net::UDPAddr> result = discover(Context::Background(), silent.URI(), 0, false);
  const auto took = SteadyClock::now() - start;
  EXPECT_EQ(ErrorText(result), "STUN request timed out");
  // The lower bound is the sum of the three waits, 300 + 600 + 1200 = 2100 ms. The upper bound
  // stays below the 3 s exchange limit.
  EXPECT_GE(took, 2100ms);
  EXPECT_LT(took, 2800ms);

  // Three identical Binding requests with FINGERPRINT, from one port.
  const std::vector<ScriptedServer::Seen> seen = silent.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const ScriptedServer::Seen& s : seen) {
    EXPECT_EQ(s.request.transaction_id, seen[0].request.transaction_id);
    EXPECT_EQ(s.from, seen[0].from);
    EXPECT_TRUE(CheckFingerprint(s.request).has_value());
    // A 20-byte header plus an 8-byte FINGERPRINT attribute, with no other attributes.
    EXPECT_EQ(s.request.raw.size(), 28u);
  }
}

TEST(Discover, ContextLimitsTheExchange) {
  ScriptedServer silent([](const Message&, const net::UDPAddr&, net::UDPSocket&) {});
  ASSERT_TRUE(silent.ok());

  // A probe's 1-second context: the third wait is cut at the context's
  // deadline, which is also the exchange's, so the exchange times out.
  {
    CancelContext ctx = WithTimeout(Context::Background(), kProbeTimeout);
    const auto start = SteadyClock::now();
    const Result<void> result = ProbeRelay(ctx.context, silent.URI());
    const auto took = SteadyClock::now() - start;
    EXPECT_EQ(ErrorText(result), "STUN request timed out");
    // The waits run 300 ms, then 600 ms, then the third is cut at about 1000 ms.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 1300ms);
  }
  // Cancelled while waiting: the wait ends at once with the context's error.
  {
    CancelContext ctx = WithCancel(Context::Background());
    // Cancels in the middle of the first 300 ms wait. The closer shuts the socket, and the receive
    // error maps to the context's error.
    std::thread canceller([&] {
      std::this_thread::sleep_for(150ms);
      ctx.cancel();
    });
    const auto start = SteadyClock::now();
    const Result<net::UDPAddr> result = discover(ctx.context, silent.URI(), 0, false);
    const auto took = SteadyClock::now() - start;
    canceller.join();
    EXPECT_EQ(ErrorText(result), "context canceled");
    EXPECT_LT(took, 280ms);  // before the first wait of 300 ms would have ended
  }
  // Ended before the first attempt: nothing is sent.
  {
    const std::size_t before = silent.Requests().size();
    CancelContext ctx = WithCancel(Context::Background());
    ctx.cancel();
    EXPECT_EQ(ErrorText(discover(ctx.context, silent.URI(), 0, false)), "context canceled");
    // Gives any stray request time to reach the server before counting.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(silent.Requests().size(), before);
  }
}

TEST(Discover, ResendsWhenAnAttemptGetsNoAnswer) {
  // Answers only the second copy of the request.
  std::atomic<int> count = 0;
  ScriptedServer late([&](const Message& request, const net::UDPAddr& from, net::UDPSocket& conn) {
    // The first copy goes unanswered, so success needs one resend. The elapsed time must then
    // exceed the first 300 ms wait.
    if (++count == 2) MustSend(conn, Answer(request.transaction_id, kPublic, false), from);
  });
  ASSERT_TRUE(late.ok());
  const auto start = SteadyClock::now();
  const Result<net::UDPAddr> result = discover(Context::Background(), late.URI(), 0, false);
  EXPECT_EQ(ErrorText(result), "success: 203.0.113.7:40000");
  EXPECT_GE(SteadyClock::now() - start, 300ms);
  // Success stops the loop, so no third copy is sent.
  EXPECT_EQ(late.Requests().size(), 2u);
}

TEST(Discover, WrongFingerprintEndsTheExchangeAtOnce) {
  // The right answer follows at once, but the bad one has already decided.
  ScriptedServer server([](const Message& request, const net::UDPAddr& from, net::UDPSocket& conn) {
    MustSend(conn, WithBadFingerprint(Answer(request.transaction_id, kPublic, true)), from);
    MustSend(conn, Answer(request.transaction_id, kPublic, true), from);
  });
  ASSERT_TRUE(server.ok());
  for (const bool probe : {false, true}) {
    const auto start = SteadyClock::now();
    const Result<net::UDPAddr> result = discover(Context::Background(), server.URI(), 0, probe);
    EXPECT_EQ(ErrorText(result), "invalid STUN fingerprint");
    // The bad answer decides the outcome well before the first resend at 300 ms.
    EXPECT_LT(SteadyClock::now() - start, 250ms);
  }
}

TEST(Discover, IgnoresStrayDatagrams) {
  // A second socket on another port: its answers fail the source check even though they are well
  // formed.
  Result<std::unique_ptr<net::UDPSocket>> other = net::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(other.has_value());
  net::UDPSocket& impostor = **other;
  ScriptedServer server(
      [&](const Message& request, const net::UDPAddr& from, net::UDPSocket& conn) {
        const TransactionID& id = request.transaction_id;
        TransactionID other_id = id;
        other_id[0] ^= 0xFF;
        const std::string junk = "junk";
        // A well-formed answer to this very transaction, from another sender.
        MustSend(impostor, Answer(id, Addr("198.51.100.66", 1), true), from);
        // From the server, but not the answer.
        MustSend(conn, Answer(other_id, Addr("198.51.100.67", 2), true), from);
        MustSend(conn, std::vector<std::uint8_t>(junk.begin(), junk.end()), from);
        MustSend(conn, Encode(kBindingRequest, id, {}, true), from);
        MustSend(conn, Encode(kBindingErrorResponse, id, {}, true), from);
        MustSend(conn, Encode(kBindingIndication, id, {}, true), from);
        std::vector<std::uint8_t> truncated = Answer(id, Addr("198.51.100.68", 3), true);
        truncated.resize(truncated.size() - 4);
        MustSend(conn, truncated, from);
        MustSend(conn, Answer(id, kPublic, true), from);
      });
  ASSERT_TRUE(server.ok());
  const Result<net::UDPAddr> result = discover(Context::Background(), server.URI(), 0, false);
  EXPECT_EQ(ErrorText(result), "success: 203.0.113.7:40000");
  // All strays and the real answer arrive within the first attempt, so one request suffices.
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Answers whose content decides the outcome, for a discovery and a probe.
TEST(Discover, JudgesTheAnswer) {
  using AttributesFor = std::function<std::vector<Attribute>(const TransactionID&)>;
  const auto mapped = [](std::string ip, std::uint16_t port, bool tag) -> AttributesFor {
    return [=](const TransactionID& id) {
      std::vector<Attribute> attributes = {XORMappedAddressAttribute(id, Addr(ip, port))};
      if (tag) attributes.push_back(RelayTagAttribute());
      return attributes;
    };
  };
  // Has only a plain MAPPED-ADDRESS, so the XOR-MAPPED-ADDRESS lookup fails.
  const AttributesFor tag_only = [](const TransactionID&) {
    return std::vector<Attribute>{RelayTagAttribute(),
                                  {kAttrMappedAddress, {0, 1, 0, 5, 1, 2, 3, 4}}};
  };
  // XORMappedAddress must fail on this attribute, so the error is the same as a missing one.
  const AttributesFor bad_family = [](const TransactionID&) {
    return std::vector<Attribute>{{kAttrXORMappedAddress, {0, 3, 0, 5, 1, 2, 3, 4}},
                                  RelayTagAttribute()};
  };
  // A relay tag with different contents does not make the server a relay.
  const AttributesFor other_tag = [](const TransactionID& id) {
    const std::string v2 = "tvn-relay-v2";
    return std::vector<Attribute>{XORMappedAddressAttribute(id, kPublic),
                                  {kAttrRelayTag, std::vector<std::uint8_t>(v2.begin(), v2.end())}};
  };
  const std::string kNonPublic = "STUN returned a non-public address";
  const std::string kNotRelay = "STUN server is not a TVN relay";
  // Each case is run as both a discovery and a probe. Probes accept private and loopback
  // addresses, and discoveries ignore the tag.
  const struct Case {
    std::string name;
    AttributesFor attributes;
    bool fingerprint;
    std::string discovered;  // discover's outcome
    std::string probed;      // a relay probe's outcome
  } cases[] = {
      {"public with tag", mapped("203.0.113.7", 40000, true), true, "success: 203.0.113.7:40000",
       "success: 203.0.113.7:40000"},
      {"public without tag", mapped("203.0.113.7", 40000, false), true,
       "success: 203.0.113.7:40000", kNotRelay},
      {"public without FINGERPRINT", mapped("203.0.113.7", 40000, true), false,
       "success: 203.0.113.7:40000", "success: 203.0.113.7:40000"},
      {"public IPv6", mapped("2001:db8::7", 1, false), true, "success: [2001:db8::7]:1", kNotRelay},
      {"IPv4-mapped becomes IPv4", mapped("::ffff:203.0.113.7", 65535, true), true,
       "success: 203.0.113.7:65535", "success: 203.0.113.7:65535"},
      {"10.0.0.5", mapped("10.0.0.5", 51820, true), true, kNonPublic, "success: 10.0.0.5:51820"},
      {"192.168.1.2", mapped("192.168.1.2", 51820, true), true, kNonPublic,
       "success: 192.168.1.2:51820"},
      {"fd00::1", mapped("fd00::1", 51820, true), true, kNonPublic, "success: [fd00::1]:51820"},
      {"fe80::1", mapped("fe80::1", 51820, true), true, kNonPublic, "success: [fe80::1]:51820"},
      {"127.0.0.1", mapped("127.0.0.1", 9, true), true, kNonPublic, "success: 127.0.0.1:9"},
      {"::ffff:192.168.1.2", mapped("::ffff:192.168.1.2", 9, true), true, kNonPublic,
       "success: 192.168.1.2:9"},
      {"port 0", mapped("203.0.113.7", 0, true), true, "invalid STUN mapped address",
       "invalid STUN mapped address"},
      {"only MAPPED-ADDRESS", tag_only, true, "missing STUN mapped address",
       "missing STUN mapped address"},
      {"unknown address family", bad_family, true, "missing STUN mapped address",
       "missing STUN mapped address"},
      {"another tag value", other_tag, true, "success: 203.0.113.7:40000", kNotRelay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case. The script captures `c` by reference, which stays valid while
    // the server lives.
    ScriptedServer server(
        [&](const Message& request, const net::UDPAddr& from, net::UDPSocket& conn) {
          MustSend(conn,
                   Encode(kBindingSuccessResponse, request.transaction_id,
                          c.attributes(request.transaction_id), c.fingerprint),
                   from);
        });
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(ErrorText(discover(Context::Background(), server.URI(), 0, false)), c.discovered);
    EXPECT_EQ(ErrorText(discover(Context::Background(), server.URI(), 0, true)), c.probed);
  }
}

TEST(Discover, FingerprintIsCheckedBeforeTheRelayTag) {
  ScriptedServer server([](const Message& request, const net::UDPAddr& from, net::UDPSocket& conn) {
    // The answer lacks the tag and has a bad fingerprint, so the fingerprint error must win.
    MustSend(conn, WithBadFingerprint(Answer(request.transaction_id, kPublic, false)), from);
  });
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(ErrorText(ProbeRelay(Context::Background(), server.URI())), "invalid STUN fingerprint");
}

TEST(Discover, SendsFromTheSourcePortToEitherFamily) {
  std::vector<std::string> loopbacks = {"127.0.0.1"};
  if (HaveIPv6Loopback()) loopbacks.push_back("::1");
  for (const std::string& loopback : loopbacks) {
    SCOPED_TRACE(loopback);
    const net::IPFamily family = loopback == "::1" ? net::IPFamily::kIPv6 : net::IPFamily::kIPv4;
    std::uint16_t port = 0;
    {
      // Takes a free port and releases it at the end of the block, so that discover can bind it.
      Result<std::unique_ptr<net::UDPSocket>> probe = net::BindUDP(family, 0);
      ASSERT_TRUE(probe.has_value());
      port = (*probe)->LocalAddr().port;
    }
    ScriptedServer server(AnswerWith(kPublic, false), JoinHostPort(loopback, "0"));
    ASSERT_TRUE(server.ok());
    const Result<net::UDPAddr> result = discover(Context::Background(), server.URI(), port, false);
    EXPECT_EQ(ErrorText(result), "success: 203.0.113.7:40000");
    const std::vector<ScriptedServer::Seen> seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    // The request must come from the chosen port, on the server's family.
    EXPECT_EQ(seen[0].from, Addr(loopback, port));
  }
}

TEST(Discover, AgainstTheMeshResponder) {
  std::vector<std::string> loopbacks = {"127.0.0.1"};
  if (HaveIPv6Loopback()) loopbacks.push_back("::1");
  for (const std::string& loopback : loopbacks) {
    for (const bool relay : {false, true}) {
      SCOPED_TRACE(loopback + (relay ? " relay" : " plain"));
      // Runs the mesh responder with the relay tag either off or on. Serve stops when ctx is
      // cancelled.
      Result<std::unique_ptr<BindingServer>> server =
          NewBindingServerWithOptions(JoinHostPort(loopback, "0"), relay);
      ASSERT_TRUE(server.has_value()) << server.error().Text();
      CancelContext ctx = WithCancel(Context::Background());
      Result<void> served;
      std::thread serving([&] { served = (*server)->Serve(ctx.context); });
      const std::string uri =
          URIOf({.ip = *IPAddr::Parse(loopback), .port = (*server)->LocalAddr().port});

      EXPECT_EQ(ErrorText(ProbeRelay(Context::Background(), uri)),
                relay ? "success" : "STUN server is not a TVN relay");
      // The responder reports the loopback source it saw, which a plain discovery refuses.
      EXPECT_EQ(ErrorText(discover(Context::Background(), uri, 0, false)),
                "STUN returned a non-public address");
      // A relay probe reports the loopback address the responder saw.
      if (relay) {
        const Result<net::UDPAddr> seen = discover(Context::Background(), uri, 0, true);
        ASSERT_TRUE(seen.has_value()) << seen.error().Text();
        EXPECT_EQ(seen->ip, *IPAddr::Parse(loopback));
      }
      ctx.cancel();
      serving.join();
      // Serve must end cleanly after the cancel.
      EXPECT_TRUE(served.has_value()) << served.error().Text();
    }
  }
}

TEST(ProbeRelay, FitsTheElectorsProbe) {
  // This compiles only if ProbeRelay's signature fits ProbeFunc.
  const ProbeFunc probe = ProbeRelay;
  // Answers with a private address, which a probe accepts.
  ScriptedServer relay(AnswerWith(Addr("10.1.2.3", 3478), true));
  ASSERT_TRUE(relay.ok());
  CancelContext ctx = WithTimeout(Context::Background(), kProbeTimeout);
  EXPECT_EQ(ErrorText(probe(ctx.context, relay.URI())), "success");
}

TEST(DiscoverFirst, EmptyListHasNoServer) {
  // With no URIs, nothing is tried, and the error is exactly kErrNoSTUNServer.
  const Result<DiscoveredEndpoint> result = DiscoverFirst(Context::Background(), {}, 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "no STUN server is reachable");
  EXPECT_TRUE(result.error().Is(kErrNoSTUNServer));
}

TEST(DiscoverFirst, ReturnsTheFirstServerThatWorks) {
  ScriptedServer good(AnswerWith(kPublic, false));
  ScriptedServer also_good(AnswerWith(Addr("198.51.100.1", 1), false));
  ASSERT_TRUE(good.ok() && also_good.ok());
  // The first URI fails at once without network use. The second answers, so the third is never
  // contacted.
  const std::vector<std::string> uris = {"stun:127.0.0.1?transport=tcp", good.URI(),
                                         also_good.URI()};
  const Result<DiscoveredEndpoint> result = DiscoverFirst(Context::Background(), uris, 0);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->address, kPublic);
  EXPECT_EQ(result->uri, good.URI());
  EXPECT_TRUE(also_good.Requests().empty());
}

TEST(DiscoverFirst, JoinsEveryFailureInListOrder) {
  ScriptedServer bad_fingerprint(
      [](const Message& request, const net::UDPAddr& from, net::UDPSocket& conn) {
        MustSend(conn, WithBadFingerprint(Answer(request.transaction_id, kPublic, false)), from);
      });
  ScriptedServer private_only(AnswerWith(Addr("192.168.1.2", 5), true));
  ASSERT_TRUE(bad_fingerprint.ok() && private_only.ok());
  // Each URI fails for a different reason, so the joined text shows the list order.
  const std::vector<std::string> uris = {"turn:127.0.0.1", private_only.URI(),
                                         "stun:h?transport=tcp", bad_fingerprint.URI()};
  const Result<DiscoveredEndpoint> result = DiscoverFirst(Context::Background(), uris, 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(),
            "no STUN server is reachable\n"
            "invalid STUN URI\n"
            "STUN returned a non-public address\n"
            "STUN server must use UDP\n"
            "invalid STUN fingerprint");
  EXPECT_TRUE(result.error().Is(kErrNoSTUNServer));
  // Is finds both the header error and an error nested in the joined failures.
  EXPECT_TRUE(result.error().Is(kErrInvalidSTUNURI));
}

TEST(DiscoverFirst, WalksNoMoreThanTheCap) {
  ScriptedServer good(AnswerWith(kPublic, false));
  ASSERT_TRUE(good.ok());
  // Servers that fail at once ahead of one that answers: the answering one
  // counts only while it is within the cap.
  for (const std::size_t ahead :
       {kMaxDiscoveryServers - 1, kMaxDiscoveryServers, kMaxDiscoveryServers + 20}) {
    std::vector<std::string> uris(ahead, "stun:127.0.0.1?transport=tcp");
    uris.push_back(good.URI());
    const Result<DiscoveredEndpoint> result = DiscoverFirst(Context::Background(), uris, 0);
    if (ahead < kMaxDiscoveryServers) {
      ASSERT_TRUE(result.has_value()) << ahead << ": " << result.error().Text();
      EXPECT_EQ(result->uri, good.URI());
      continue;
    }
    ASSERT_FALSE(result.has_value()) << ahead;
    std::string want(kErrNoSTUNServer.Text());
    // The error always lists exactly the cap's number of failures, however many URIs follow.
    for (std::size_t n = 0; n < kMaxDiscoveryServers; ++n)
      want += "\nSTUN server must use UDP";
    EXPECT_EQ(result.error().Text(), want) << ahead;
  }
  // Only the run with 7 ahead reaches the good server, so it sees one request in total.
  EXPECT_EQ(good.Requests().size(), 1u);
}

}  // namespace
}  // namespace tvn::rendezvous
