// For tests of the tunnel backend and what is built on it: a simulated
// machine holding one tunnel's protected configuration, a tunnel controller
// that runs whatever that configuration says (as the tunnel service would),
// with faults and drift to order, and a store wrapper that lets a test step
// in between the backend's store calls.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/ip_prefix.h"
#include "base/secret.h"
#include "core/peer/peer.h"
#include "core/peer/snapshot.h"
#include "platform/windows/config_store.h"
#include "platform/windows/sim_config_store_test.h"
#include "platform/windows/tunnel_config_text.h"
#include "platform/windowsbackend/backend.h"
#include "platform/windowsbackend/native_config_store.h"
#include "platform/windowsbackend/options.h"
#include "platform/windowsbackend/tunnel_config_store.h"
#include "platform/windowsbackend/tunnel_controller.h"

namespace tvn::windowsbackend::testing_backend {

inline constexpr std::string_view kTunnelName = "tvn-0123456789";
inline constexpr std::uint16_t kListenPort = 51820;

inline std::string Base64OfHex(std::string_view hex) {
  Result<std::vector<std::uint8_t>> bytes = HexDecode(hex);
  return Base64Encode(bytes.value_or(std::vector<std::uint8_t>()));
}

// RFC 7748, section 6.1: Alice's key pair is the tunnel's, Bob's is another
// machine's.
inline const std::string kPrivateKey =
    Base64OfHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
inline const std::string kPublicKey =
    Base64OfHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
inline const std::string kOtherPrivateKey =
    Base64OfHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
inline const std::string kOtherPublicKey =
    Base64OfHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

// A distinct, never all-zero key for each number; `fill` tells families of
// keys apart (peer keys, Network Keys).
inline std::string TestKey(std::size_t n, std::uint8_t fill = 0x5a) {
  std::vector<std::uint8_t> bytes(32, fill);
  bytes[0] = static_cast<std::uint8_t>(n);
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  return Base64Encode(bytes);
}
inline std::string NetworkKey(std::size_t n) {
  return TestKey(n, 0xc3);
}

inline IPPrefix P(std::string_view text) {
  return IPPrefix::Parse(text).value_or(IPPrefix());
}

// The n-th /32 of 10.64.0.0/10, away from the tunnel's own addresses.
inline IPPrefix HostRoute(std::size_t n) {
  return P(Format("10.%d.%d.%d/32", 64 + ((n >> 16) & 0x3f), (n >> 8) & 0xff, n & 0xff));
}

// A remote peer numbered `n` owning `routes` host routes from HostRoute(first).
inline peer::Peer RemotePeer(std::size_t n, std::size_t first, std::size_t routes = 1) {
  peer::Peer p;
  p.PublicKey = TestKey(n);
  for (std::size_t i = 0; i < routes; ++i)
    p.AllowedIPs.push_back(HostRoute(first + i));
  std::sort(p.AllowedIPs.begin(), p.AllowedIPs.end(), peer::PrefixLess);
  return p;
}

// 4096 peers holding 8192 allowed IPs: an IPv4 /32 and an IPv6 /128 each.
// `generation` changes every key and every route, so two generations share
// nothing.
inline std::vector<peer::Peer> LimitPeers(std::size_t generation) {
  std::vector<peer::Peer> peers;
  for (std::size_t n = 0; n < 4096; ++n) {
    const std::size_t id = generation * 4096 + n;
    peer::Peer p;
    p.PublicKey = TestKey(id, static_cast<std::uint8_t>(0x11 + generation));
    p.AllowedIPs = {HostRoute(id), P(Format("fd00::%x:%x/128", (id >> 16) & 0xffff, id & 0xffff))};
    if (n % 3 == 0) p.Endpoint = Format("192.0.2.%d:%d", 1 + n % 250, 40000 + n);
    if (n % 5 == 0) p.PersistentKeepalive = static_cast<std::uint16_t>(15 + n % 10);
    peers.push_back(std::move(p));
  }
  return peers;
}

// The peer the tunnel's machine advertises.
inline peer::Peer LocalPeer() {
  peer::Peer p;
  p.PublicKey = kPublicKey;
  p.AllowedIPs = {P("10.0.0.1/32"), P("fd00::1/128")};
  return p;
}

// The mesh policy the local and remote peers above lie in.
inline std::vector<IPPrefix> MeshPolicy() {
  return {P("10.0.0.0/8"), P("fd00::/64")};
}

inline Options TestOptions(std::string networkKey = "") {
  Options options;
  options.TunnelName = std::string(kTunnelName);
  options.AdvertisedPeer = LocalPeer();
  options.NetworkKey = std::move(networkKey);
  return options;
}

// A snapshot as the engine hands it over: checked, sorted and digested.
inline peer::Snapshot SnapshotOf(std::span<const peer::Peer> peers) {
  return peer::PrepareSnapshot(peers, peer::Peer(), {}, false).value_or(peer::Snapshot());
}

// The [Interface] section of the tunnel, with `extra` lines at its end.
inline std::string InterfaceText(std::uint16_t listenPort = kListenPort,
                                 std::string_view extra = "") {
  return "[Interface]\nPrivateKey = " + kPrivateKey +
         "\nListenPort = " + std::to_string(listenPort) +
         "\nAddress = 10.0.0.1/32, fd00::1/128\nDNS = 192.0.2.53\n" + std::string(extra);
}

// One [Peer] section for `p`.
inline std::string PeerText(const peer::Peer& p) {
  std::string text = "\n[Peer]\nPublicKey = " + p.PublicKey +
                     "\nAllowedIPs = " + peer::joinPrefixes(p.AllowedIPs) + "\n";
  if (!p.PresharedKey.empty()) text += "PresharedKey = " + p.PresharedKey + "\n";
  if (!p.Endpoint.empty()) text += "Endpoint = " + p.Endpoint + "\n";
  if (p.PersistentKeepalive) text += Format("PersistentKeepalive = %d\n", *p.PersistentKeepalive);
  return text;
}

// The peers as the driver reports them once it runs them: endpoints are not
// part of what is read back.
inline std::vector<livePeerState> LivePeersOf(std::span<const peer::Peer> peers) {
  std::vector<livePeerState> live;
  for (const peer::Peer& p : peers) {
    livePeerState state;
    state.publicKey = p.PublicKey;
    if (!p.PresharedKey.empty()) {
      Result<std::vector<std::uint8_t>> bytes = Base64Decode(p.PresharedKey);
      if (bytes && bytes->size() == 32)
        std::copy(bytes->begin(), bytes->end(), state.presharedKey.MutableBytes().begin());
      if (bytes) SecureZero(*bytes);
      state.hasPresharedKey = true;
    }
    state.allowedIPs = p.AllowedIPs;
    state.persistentKeepalive = p.PersistentKeepalive.value_or(0);
    live.push_back(std::move(state));
  }
  return live;
}

inline liveTunnelState LiveStateOf(const tunnelConfig& config) {
  liveTunnelState state;
  state.publicKey = config.publicKey;
  state.listenPort = config.listenPort;
  state.hasListenPort = true;
  state.peers = LivePeersOf(config.peers);
  return state;
}

// What the driver of the machine runs for the tunnel: nothing while the
// tunnel service is stopped. Shared by every controller of the machine, as
// the driver outlives the backends built over it.
struct FakeTunnel {
  std::mutex mu;
  std::optional<liveTunnelState> running;
};

// A tunnel controller over the machine's configuration store. Restart stops
// the tunnel and starts it from the stored configuration, read through a
// store of its own as the tunnel service would read it; LiveState reports
// what runs. Faults and drift are ordered per call.
class FakeController final : public tunnelController {
 public:
  using Change = std::function<void(liveTunnelState&)>;

  // What a Restart was given, as it was when the call began.
  struct Call {
    Context ctx;
    std::chrono::steady_clock::time_point at;
    bool live = false;  // the context had not ended
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };

  FakeController(windows::ConfigStore& configs, FakeTunnel& tunnel,
                 std::string name = std::string(kTunnelName))
      : service(std::move(name), configs), tunnel(tunnel) {}

  // The `nth` Restart from now (1: the next) stops the tunnel and fails
  // with `err` instead of starting it.
  void FailRestart(Error err, int nth = 1) { restartFaults.push_back({nth, std::move(err)}); }
  // The `nth` LiveState from now fails with `err`.
  void FailLiveState(Error err, int nth = 1) { liveFaults.push_back({nth, std::move(err)}); }
  // The `nth` Restart from now starts the tunnel and the driver then runs
  // the stored state changed by `change`.
  void DisturbStart(Change change, int nth = 1) {
    startChanges.push_back({nth, std::move(change)});
  }
  // Runs at the start of every Restart with the context it was given (to
  // cancel the caller, or to look around while the backend waits).
  void OnRestart(std::function<void(const Context&)> hook) { onRestart = std::move(hook); }

  std::vector<Call> Restarts() const {
    const std::lock_guard lock(callsMu);
    return restarts;
  }
  int LiveReads() const {
    const std::lock_guard lock(callsMu);
    return liveReads;
  }

  Result<void> Restart(const Context& ctx) override {
    {
      const std::lock_guard lock(callsMu);
      restarts.push_back(
          {ctx, std::chrono::steady_clock::now(), ctx.Err().has_value(), ctx.Deadline()});
    }
    if (onRestart) onRestart(ctx);
    if (Result<void> live = ctx.Err(); !live) return live.error();
    setRunning(std::nullopt);
    if (std::optional<Error> fault = fire(restartFaults)) return *fault;
    Result<tunnelConfig> config = service.Load(ctx);
    if (!config) return Errorf("WireGuard tunnel service stopped: %w", config.error());
    liveTunnelState state = LiveStateOf(*config);
    for (auto& [remaining, change] : startChanges) {
      if (--remaining == 0) change(state);
    }
    std::erase_if(startChanges, [](const auto& entry) { return entry.first <= 0; });
    setRunning(std::move(state));
    return {};
  }

  Result<liveTunnelState> LiveState(const Context& ctx) override {
    {
      const std::lock_guard lock(callsMu);
      ++liveReads;
    }
    if (Result<void> live = ctx.Err(); !live) return live.error();
    if (std::optional<Error> fault = fire(liveFaults)) return *fault;
    const std::lock_guard lock(tunnel.mu);
    if (!tunnel.running) return Error::New("live WireGuardNT adapter is not up");
    return *tunnel.running;
  }

 private:
  using Fault = std::pair<int, Error>;

  static std::optional<Error> fire(std::vector<Fault>& faults) {
    std::optional<Error> fired;
    for (auto& [remaining, err] : faults) {
      if (--remaining == 0 && !fired) fired = err;
    }
    std::erase_if(faults, [](const Fault& fault) { return fault.first <= 0; });
    return fired;
  }

  void setRunning(std::optional<liveTunnelState> state) {
    const std::lock_guard lock(tunnel.mu);
    tunnel.running = std::move(state);
  }

  nativeConfigStore service;
  FakeTunnel& tunnel;
  std::vector<Fault> restartFaults;
  std::vector<Fault> liveFaults;
  std::vector<std::pair<int, Change>> startChanges;
  std::function<void(const Context&)> onRestart;
  mutable std::mutex callsMu;
  std::vector<Call> restarts;
  int liveReads = 0;
};

// A store that passes every call on, counting them, and lets a test act
// right after a save or make WithPeers fail.
class HookedStore final : public tunnelConfigStore {
 public:
  explicit HookedStore(std::unique_ptr<tunnelConfigStore> inner) : inner(std::move(inner)) {}

  // Runs once, after the next successful save, with that save's context.
  void AfterNextSave(std::function<void(const Context&)> hook) { afterSave = std::move(hook); }
  void FailNextWithPeers(Error err) { withPeersFault = std::move(err); }

  int Loads() const { return loads; }
  int Saves() const { return saves; }

  Result<tunnelConfig> Load(const Context& ctx) override {
    ++loads;
    return inner->Load(ctx);
  }
  Result<void> Save(const Context& ctx, const tunnelConfig& config) override {
    ++saves;
    Result<void> saved = inner->Save(ctx, config);
    if (saved && afterSave) std::exchange(afterSave, nullptr)(ctx);
    return saved;
  }
  Result<tunnelConfig> WithPeers(const tunnelConfig& config,
                                 std::span<const peer::Peer> peers) override {
    if (withPeersFault) return *std::exchange(withPeersFault, std::nullopt);
    return inner->WithPeers(config, peers);
  }

 private:
  std::unique_ptr<tunnelConfigStore> inner;
  std::function<void(const Context&)> afterSave;
  std::optional<Error> withPeersFault;
  int loads = 0;
  int saves = 0;
};

// One simulated machine with the tunnel's protected configuration and its
// driver, and a backend built over them. The backend's store goes through
// the machine's fault-injecting files; the controller and the checks of a
// test read through a store of their own.
class TunnelBench {
 public:
  TunnelBench() = default;
  TunnelBench(const TunnelBench&) = delete;
  TunnelBench& operator=(const TunnelBench&) = delete;

  windows::testing_config::SimConfigMachine& machine() { return machine_; }
  windows::ConfigStore& direct() { return direct_; }
  FakeTunnel& tunnel() { return tunnel_; }

  // Stores `text` as the tunnel's configuration, as another program would.
  Result<void> Plant(std::string_view text, std::string_view name = kTunnelName) {
    Result<windows::TunnelConfig> config = windows::ParseTunnelConfig(name, text);
    if (!config) return config.error();
    return direct_.Save(*config, /*overwrite=*/true);
  }

  // Changes the stored configuration behind the backend's back.
  Result<void> Rewrite(const std::function<void(windows::TunnelConfig&)>& change) {
    Result<windows::TunnelConfig> config = direct_.Load(kTunnelName);
    if (!config) return config.error();
    change(*config);
    return direct_.Save(*config, /*overwrite=*/true);
  }

  // The stored configuration as the mesh sees it, and its text.
  Result<tunnelConfig> Stored() {
    nativeConfigStore reader{std::string(kTunnelName), direct_};
    return reader.Load(Context::Background());
  }
  std::string StoredText() {
    Result<windows::TunnelConfig> config = direct_.Load(kTunnelName);
    if (!config) return "<" + config.error().Text() + ">";
    Result<SecretBytes> text = windows::RenderTunnelConfig(*config);
    return text ? std::string(text->View()) : "<" + text.error().Text() + ">";
  }

  std::optional<liveTunnelState> Running() {
    const std::lock_guard lock(tunnel_.mu);
    return tunnel_.running;
  }

  // Starts the tunnel from the stored configuration, as the service manager
  // does at boot.
  Result<void> Boot() {
    FakeController booter(direct_, tunnel_);
    return booter.Restart(Context::Background());
  }

  // A new backend over a fresh store wrapper and controller; the previous
  // backend, if any, is dropped first.
  Result<void> Build(Options options) {
    backend_.reset();
    store_ = nullptr;
    controller_ = nullptr;
    auto store = std::make_unique<HookedStore>(
        std::make_unique<nativeConfigStore>(std::string(kTunnelName), machine_.store()));
    auto controller = std::make_unique<FakeController>(direct_, tunnel_);
    HookedStore* storePtr = store.get();
    FakeController* controllerPtr = controller.get();
    Result<std::unique_ptr<Backend>> built =
        newBackend(std::move(store), std::move(controller), std::move(options));
    if (!built) return built.error();
    backend_ = std::move(*built);
    store_ = storePtr;
    controller_ = controllerPtr;
    return {};
  }

  Backend& backend() { return *backend_; }
  HookedStore& store() { return *store_; }
  FakeController& controller() { return *controller_; }

 private:
  windows::testing_config::SimConfigMachine machine_;
  windows::ConfigStore direct_{machine_.sim(), machine_.protection()};
  FakeTunnel tunnel_;
  std::unique_ptr<Backend> backend_;
  HookedStore* store_ = nullptr;
  FakeController* controller_ = nullptr;
};

}  // namespace tvn::windowsbackend::testing_backend
