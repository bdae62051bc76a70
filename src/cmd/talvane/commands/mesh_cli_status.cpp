// The status command: how each joined mesh fares, as the controller reports
// it. Any user at the console may run it; it reads no secret and changes
// nothing.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/json_writer.h"
#include "cmd/talvane/commands/mesh_cli_exchange.h"
#include "cmd/talvane/commands/mesh_cli_windows.h"

namespace tvn::program {
namespace {

// Six columns per peer: key, endpoint, allowed IPs, handshake, received and sent; the same count
// sizes peerRow and the width array in alignedRows.
constexpr std::size_t kPeerColumns = 6;
using peerRow = std::array<std::string, kPeerColumns>;

// An empty age means no handshake was reported; otherwise it is whole seconds, so 42 prints "42 s
// ago".
std::string handshakeText(const std::optional<std::uint64_t>& age) {
  if (!age) return "never";
  return std::to_string(*age) + " s ago";
}

// Joins the listed IPs with ", ", then adds "+N more" when AllowedIPCount is above the list's
// size: four listed with a count of 10 gives the four and "+6 more". No IPs at all prints "-".
std::string allowedIPsText(const healthPeer& peer) {
  std::string text;
  for (const std::string& allowed : peer.AllowedIPs) {
    if (!text.empty()) text += ", ";
    text += allowed;
  }
  if (peer.AllowedIPCount > peer.AllowedIPs.size()) {
    if (!text.empty()) text += ", ";
    text += "+" + std::to_string(peer.AllowedIPCount - peer.AllowedIPs.size()) + " more";
  }
  return text.empty() ? "-" : text;
}

// The rows, each column as wide as its widest cell, two blanks apart; the
// last column is not padded.
std::string alignedRows(const std::vector<peerRow>& rows, std::string_view indent) {
  // First pass: each column's widest cell, the header row included since it is the first row.
  std::array<std::size_t, kPeerColumns> widths{};
  for (const peerRow& row : rows)
    for (std::size_t i = 0; i < kPeerColumns; ++i)
      widths[i] = std::max(widths[i], row[i].size());
  std::string out;
  for (const peerRow& row : rows) {
    std::string line(indent);
    for (std::size_t i = 0; i < kPeerColumns; ++i) {
      line += row[i];
      // Pads each cell but the last to its column's width plus two blanks: "PEER" in a column of
      // 44-character keys gets 42 blanks. The subtraction cannot go below zero, because widths[i]
      // is at least this cell's size.
      if (i + 1 < kPeerColumns) line.append(widths[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// An empty LastSync means no sync has been recorded; kHealthSyncOK means success, and any other
// value is shown as a failure with SyncError.
std::string lastSyncText(const healthMesh& mesh) {
  if (mesh.LastSync.empty()) return "not since the service started";
  if (mesh.LastSync == kHealthSyncOK) return "ok at " + mesh.LastSyncAt;
  return "failed at " + mesh.LastSyncAt + ": " + mesh.SyncError;
}

std::string meshText(const healthMesh& mesh, std::size_t index) {
  std::string out = "Mesh " + std::to_string(index) + ": " + mesh.ProfileID + "\n";
  // Each label is padded to 14 characters after a two-blank indent; the longest label here,
  // "Network Key:", has 12, so every value starts in the same column.
  const auto line = [&out](std::string_view name, const std::string& value) {
    out += "  ";
    out += name;
    out.append(14 - name.size(), ' ');
    out += value + "\n";
  };
  line("Machine:", mesh.MachineIdentifier);
  line("Addresses:", mesh.IPv4Address + ", " + mesh.IPv6Address);
  line("Endpoint:", mesh.Endpoint.empty()
                        ? std::string("none")
                        : mesh.Endpoint + (mesh.EndpointDiscovered ? " (discovered)" : ""));
  line("Relay:", mesh.Relay.empty() ? std::string("none") : mesh.Relay);
  line("Last sync:", lastSyncText(mesh));
  line("Network Key:", mesh.NetworkKeySet ? "Set" : "Not Set");
  // A down tunnel ends the block: no peer count and no table.
  if (!mesh.TunnelUp) {
    line("Tunnel:", "down");
    return out;
  }
  line("Tunnel:",
       "up, " + std::to_string(mesh.PeerCount) + (mesh.PeerCount == 1 ? " peer" : " peers"));
  // Up with no listed peers shows only the count, as in "up, 0 peers".
  if (mesh.Peers.empty()) return out;
  std::vector<peerRow> rows{{"PEER", "ENDPOINT", "ALLOWED IPS", "HANDSHAKE", "RECEIVED", "SENT"}};
  for (const healthPeer& peer : mesh.Peers)
    rows.push_back({peer.PublicKey, peer.Endpoint.empty() ? "-" : peer.Endpoint,
                    allowedIPsText(peer), handshakeText(peer.LastHandshakeAge),
                    std::to_string(peer.ReceivedBytes), std::to_string(peer.SentBytes)});
  out += alignedRows(rows, "  ");
  // PeerCount may exceed the listed peers: three counted and two listed adds "and 1 more".
  if (mesh.PeerCount > mesh.Peers.size())
    out += "  and " + std::to_string(mesh.PeerCount - mesh.Peers.size()) + " more\n";
  return out;
}

}  // namespace

// Meshes are numbered from 1 and separated by one blank line; the text ends with a line feed
// either way.
std::string formatWindowsHealthTable(const healthState& state) {
  if (state.Meshes.empty()) return "No joined meshes.\n";
  std::string out;
  for (std::size_t i = 0; i < state.Meshes.size(); ++i) {
    if (i > 0) out += "\n";
    out += meshText(state.Meshes[i], i + 1);
  }
  return out;
}

// Flags are checked before the controller is called; no elevation is asked for, and the reply must
// carry Health to be printed.
Result<void> runStatusCommand(std::span<const std::string> words, const meshCommandDeps& deps) {
  FlagSet flags("status", deps.err);
  bool json = false;
  flags.Bool("json", &json, false, "print the controller's record as JSON");
  if (Result<void> parsed =
          parseCommandFlags(flags, words, "status does not accept positional arguments");
      !parsed)
    return parsed;

  windowsPipeRequest request;
  request.Operation = "health";
  Result<windowsPipeResponse> response =
      exchangeWithController(deps, kMeshStatusTimeLimit, request);
  if (!response) return response.error();
  // Called as soon as the response is in, before anything is printed.
  zeroResponseTokens(*response);
  if (!response->Health) return Error::New("the Windows service could not complete the request");
  // -json writes the controller's health record as one JSON object and a line feed; the test
  // parses it back into an equal state.
  if (json) {
    JSONWriter writer;
    writeHealthStateJSON(writer, *response->Health);
    deps.out.Write(writer.Take() + "\n");
    return {};
  }
  deps.out.Write(formatWindowsHealthTable(*response->Health));
  return {};
}

}  // namespace tvn::program
