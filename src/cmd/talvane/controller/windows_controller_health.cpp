// The controller's "health": what each mesh's last sync did, kept as the
// syncs end, and what its tunnel holds now, read from the driver. Any user at
// the console may ask, so a failure is told in a fixed public wording (the
// log has the whole text), and no secret leaves the driver's report.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "base/base64.h"
#include "base/context.h"
#include "base/hostport.h"
#include "base/secret.h"
#include "cmd/talvane/controller/windows_controller.h"
#include "platform/windows/adapter_config.h"
#include "platform/windowsstate/errors.h"

namespace tvn::program {
namespace {

// A failure's public wording, by the step of the sync its text begins with.
struct failureWording {
  std::string_view prefix;
  std::string_view wording;
};

constexpr std::string_view kUnreachable = "the coordination server could not be reached";
constexpr std::string_view kRefused = "the coordination server refused the registration";
constexpr std::string_view kInvalidAnswer = "the coordination server's answer was not valid";
constexpr std::string_view kTunnel = "the WireGuard tunnel could not be updated";
constexpr std::string_view kState = "the protected Windows client state could not be read or saved";
constexpr std::string_view kTimeout = "the sync did not finish in time";
constexpr std::string_view kOther = "the sync failed; controller.log has the details";

constexpr std::array<failureWording, 13> kFailureWordings{{
    {"loading protected Network Key", kState},
    {"registering: sending request", kUnreachable},
    {"registering: loading bearer token", kState},
    {"registering: server returned ", kRefused},
    {"registering: ", kInvalidAnswer},
    {"validating peer snapshot", kInvalidAnswer},
    {"server reused revision", kInvalidAnswer},
    {"applying WireGuard config", kTunnel},
    {"preparing Windows WireGuard tunnel", kTunnel},
    {"opening Windows WireGuard backend", kTunnel},
    {"WireGuard update succeeded, but", kState},
    {"persisting ", kState},
    {"reading client state", kState},
}};

std::string publicSyncFailure(const Error& error) {
  if (error.Is(kErrDeadlineExceeded) || error.Is(kErrCanceled)) return std::string(kTimeout);
  if (error.Is(windowsstate::ErrCorruptState)) return std::string(kState);
  const std::string& text = error.Text();
  for (const failureWording& known : kFailureWordings) {
    if (text.starts_with(known.prefix)) return std::string(known.wording);
  }
  return std::string(kOther);
}

// Windows counts handshake times in 100 ns units from 1601-01-01 UTC.
constexpr std::uint64_t kUnixEpochIn100ns = 116444736000000000ULL;
constexpr std::uint64_t kHundredNanosecondsPerSecond = 10000000ULL;

std::optional<std::uint64_t> handshakeAge(std::uint64_t lastHandshake, const Time& now) {
  if (lastHandshake == 0) return std::nullopt;
  const std::int64_t at = lastHandshake < kUnixEpochIn100ns
                              ? 0
                              : static_cast<std::int64_t>((lastHandshake - kUnixEpochIn100ns) /
                                                          kHundredNanosecondsPerSecond);
  // A handshake the clock puts in the future is taken as just made.
  return now.Unix() > at ? static_cast<std::uint64_t>(now.Unix() - at) : 0;
}

healthPeer healthPeerOf(const windows::AdapterPeer& reported, const Time& now) {
  healthPeer peer;
  peer.PublicKey = Base64Encode(reported.publicKey);
  if (const std::optional<IPAddr> address = reported.endpoint.Address())
    peer.Endpoint = JoinHostPort(address->String(), std::to_string(reported.endpoint.port));
  peer.AllowedIPCount = static_cast<std::uint32_t>(reported.allowedIPs.size());
  for (const windows::AdapterAllowedIP& allowed : reported.allowedIPs) {
    if (peer.AllowedIPs.size() == kHealthMaxAllowedIPs) break;
    if (const std::optional<IPPrefix> prefix = allowed.Prefix())
      peer.AllowedIPs.push_back(prefix->String());
  }
  peer.LastHandshakeAge = handshakeAge(reported.lastHandshake, now);
  peer.ReceivedBytes = reported.rxBytes;
  peer.SentBytes = reported.txBytes;
  return peer;
}

// Fills the tunnel's live state into `mesh`, listing at most `room` peers.
// A tunnel the driver does not know, or whose state it cannot report, is
// down: nothing is listed.
void readLiveTunnel(windows::WireGuardDriver& driver, std::string_view tunnel, const Time& now,
                    std::size_t& room, healthMesh& mesh) {
  Result<std::unique_ptr<windows::WireGuardAdapter>> adapter = driver.OpenAdapter(tunnel);
  if (!adapter) return;
  const Result<windows::AdapterState> state = (*adapter)->GetState();
  if (!state || *state != windows::AdapterState::kUp) return;
  Result<std::vector<std::uint8_t>> bytes = (*adapter)->GetConfiguration();
  if (!bytes) return;
  // The bytes hold the private and preshared keys: zeroed once read.
  const SecretBytes raw(std::move(*bytes));
  const Result<windows::AdapterConfiguration> reported =
      windows::DecodeAdapterConfiguration(raw.Data(), windows::AdapterDecoding::kLayoutOnly);
  if (!reported) return;
  mesh.TunnelUp = true;
  mesh.PeerCount = static_cast<std::uint32_t>(reported->peers.size());
  for (const windows::AdapterPeer& peer : reported->peers) {
    if (room == 0) break;
    if ((peer.flags & windows::kPeerHasPublicKey) == 0) continue;
    mesh.Peers.push_back(healthPeerOf(peer, now));
    --room;
  }
}

}  // namespace

void windowsController::recordSyncLocked(const meshprofile::Enrollment& enrollment,
                                         const Result<void>& outcome) {
  // A join whose settings differ from the live session's synced nothing.
  if (!outcome && outcome.error().Is(windowsstate::ErrDifferentSettings)) return;
  const std::string id = enrollment.Profile().ID;
  syncRecord record{.at = deps.now(),
                    .ok = outcome.has_value(),
                    .failure = outcome ? std::string() : publicSyncFailure(outcome.error()),
                    .relay = {},
                    .endpoint = enrollment.Config().Endpoint(),
                    .discovered = false};
  if (auto it = sessions.find(id); it != sessions.end()) {
    record.relay = it->second.appliedRelay;
    if (record.endpoint.empty() && !it->second.advertisedEndpoint.empty()) {
      record.endpoint = it->second.advertisedEndpoint;
      record.discovered = true;
    }
  }
  const std::lock_guard lock(healthMu);
  lastSyncs[id] = std::move(record);
}

std::optional<windowsController::syncRecord> windowsController::lastSync(
    const std::string& profileID) {
  const std::lock_guard lock(healthMu);
  auto it = lastSyncs.find(profileID);
  if (it == lastSyncs.end()) return std::nullopt;
  return it->second;
}

Result<program::healthState> windowsController::health(const Context& ctx) {
  Result<std::vector<meshprofile::Enrollment>> all = deps.store->LoadAll(ctx);
  if (!all) return all.error();
  std::map<std::string, bool> keys;
  for (const meshprofile::Enrollment& enrollment : *all) {
    const std::string id = enrollment.Profile().ID;
    Result<windowsstate::NetworkKeyLookup> key = deps.store->NetworkKey(ctx, id);
    if (!key) return key.error();
    keys[id] = key->Present;
  }
  // The menu's entries give each mesh's identifier and addresses, in the
  // menu's order; their Mesh Tokens are not needed here.
  Result<program::menuState> menu = buildMenuStateWithNetworkKeys(*all, keys);
  if (!menu) return menu.error();
  std::vector<menuMesh> entries = menu->Meshes ? std::move(*menu->Meshes) : std::vector<menuMesh>{};
  for (menuMesh& entry : entries)
    SecureZero(entry.Token);

  const Time now = deps.now();
  healthState state{.Version = kHealthStateVersion, .Meshes = {}};
  std::size_t room = kHealthMaxPeers;
  for (const menuMesh& entry : entries) {
    if (state.Meshes.size() == kHealthMaxMeshes) break;
    const auto enrollment = std::find_if(
        all->begin(), all->end(),
        [&entry](const meshprofile::Enrollment& e) { return e.Profile().ID == entry.ProfileID; });
    if (enrollment == all->end()) continue;
    healthMesh mesh;
    mesh.ProfileID = entry.ProfileID;
    mesh.MachineIdentifier = entry.MachineIdentifier;
    mesh.IPv4Address = entry.IPv4Address;
    mesh.IPv6Address = entry.IPv6Address;
    mesh.NetworkKeySet = entry.NetworkKeySet;
    mesh.Endpoint = enrollment->Config().Endpoint();
    if (const std::optional<syncRecord> last = lastSync(entry.ProfileID)) {
      mesh.LastSyncAt = FormatRFC3339(last->at.UTC()).value_or("");
      mesh.LastSync = last->ok ? kHealthSyncOK : kHealthSyncFailed;
      mesh.SyncError = last->failure;
      mesh.Relay = last->relay;
      if (mesh.Endpoint.empty()) {
        mesh.Endpoint = last->endpoint;
        mesh.EndpointDiscovered = last->discovered;
      }
    }
    readLiveTunnel(deps.driver, enrollment->InterfaceID(), now, room, mesh);
    state.Meshes.push_back(std::move(mesh));
  }
  if (Result<void> valid = state.validate(); !valid) return valid.error();
  return state;
}

}  // namespace tvn::program
