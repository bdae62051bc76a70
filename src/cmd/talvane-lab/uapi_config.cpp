/*
 * Translates between the Windows adapter configuration structs and WireGuard's text control
 * protocol. RenderUAPISet turns an AdapterConfiguration into a "set=1" request, ParseUAPIGet turns
 * the answer to a get into an AdapterConfiguration, and CheckUAPISetAnswer checks the short answer
 * to a set. Key bytes pass through temporary hex or byte buffers that are zeroed once used, and a
 * request that fails part way is wiped before the error is returned. Parsing is strict: unknown
 * keys, repeated fields, out-of-range numbers, a missing errno line and data after the closing
 * blank line are all rejected.
 */
#include "cmd/talvane-lab/uapi_config.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "base/hostport.h"
#include "base/ip_addr.h"
#include "base/ip_prefix.h"
#include "base/secret.h"
#include "base/x25519.h"

namespace tvn::lab {
namespace {

using windows::AdapterAllowedIP;
using windows::AdapterConfiguration;
using windows::AdapterEndpoint;
using windows::AdapterPeer;
using windows::SecretKeyMaterial;

// Windows counts handshake times in 100 ns units from 1601-01-01; the text
// protocol in seconds and nanoseconds from 1970-01-01.
constexpr std::uint64_t kUnixEpochIn100ns = 116444736000000000ULL;

Error malformed(std::string_view what) {
  return Errorf("malformed WireGuard control answer: %s", what);
}

// Writes one "name=hex" line. The temporary hex copy is zeroed here, but the copy appended to out
// stays there until whoever holds out wipes it.
void appendKey(std::string& out, std::string_view name, std::span<const std::uint8_t> key) {
  out += name;
  out += '=';
  std::string hex = HexEncode(key);
  out += hex;
  SecureZero(hex);
  out += '\n';
}

// Fails when the endpoint's address is of neither family; otherwise joins the address and port
// into the text form used after "endpoint=".
Result<std::string> endpointText(const AdapterEndpoint& endpoint) {
  const std::optional<IPAddr> address = endpoint.Address();
  if (!address) return Error::New("endpoint of unknown address family");
  return JoinHostPort(address->String(), std::to_string(endpoint.port));
}

// A number as the driver prints it: decimal digits without sign or leading
// zeros, within the field's type.
template <typename Int>
std::optional<Int> parseNumber(std::string_view text) {
  // "0" is accepted but "07" and "" are not. Because Int is unsigned at every call here,
  // from_chars also rejects a leading '-'.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An overflow such as "65536" for uint16 gives a nonzero ec, and trailing text such as "12x"
  // leaves end short of the text's end; both give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The handshake time in Windows units, when it fits their 64 bits.
std::optional<std::uint64_t> handshakeIn100ns(std::uint64_t seconds, std::uint64_t nanos) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kPerSecond = 10000000ULL;
  // Both checks guard the 64-bit sum before it is computed. For example, seconds=1 and nanos=500
  // give 116444736000000000 + 10000000 + 5 = 116444736010000005. Anything below 100 ns is
  // truncated.
  if (seconds > (kMax - kUnixEpochIn100ns) / kPerSecond) return std::nullopt;
  const std::uint64_t whole = kUnixEpochIn100ns + seconds * kPerSecond;
  if (nanos / 100 > kMax - whole) return std::nullopt;
  return whole + nanos / 100;
}

Result<SecretKeyMaterial> parseKey(std::string_view hex) {
  Result<std::vector<std::uint8_t>> bytes = HexDecode(hex);
  // A decode failure or any length other than 32 bytes (64 hex digits) is rejected. The decoded
  // bytes are zeroed on both the failing and the succeeding path.
  if (!bytes || bytes->size() != 32) {
    if (bytes) SecureZero(*bytes);
    return malformed("key is not 32 hexadecimal bytes");
  }
  SecretKeyMaterial::Bytes32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  SecureZero(*bytes);
  SecretKeyMaterial material(key);
  SecureZero(key);
  return material;
}

// The host must be an IP literal, since a host name does not parse as an IPAddr. The port follows
// parseNumber's rules within 0..65535.
Result<AdapterEndpoint> parseEndpoint(std::string_view text) {
  Result<HostPort> split = SplitHostPort(text);
  if (!split) return malformed("endpoint");
  Result<IPAddr> address = IPAddr::Parse(split->host);
  const std::optional<std::uint16_t> port = parseNumber<std::uint16_t>(split->port);
  if (!address || !port) return malformed("endpoint");
  return AdapterEndpoint::From(*address, *port);
}

}  // namespace

Result<std::string> RenderUAPISet(const AdapterConfiguration& set) {
  // Each interface field is written only when its flag bit is set, so an empty flag word gives
  // just "set=1" and the closing blank line.
  std::string out = "set=1\n";
  const windows::AdapterInterface& iface = set.iface;
  if ((iface.flags & windows::kInterfaceHasPrivateKey) != 0)
    appendKey(out, "private_key", iface.privateKey.Bytes());
  if ((iface.flags & windows::kInterfaceHasListenPort) != 0)
    out += Format("listen_port=%d\n", iface.listenPort);
  if ((iface.flags & windows::kInterfaceReplacePeers) != 0) out += "replace_peers=true\n";
  for (const AdapterPeer& peer : set.peers) {
    // Every peer section opens with its public_key line, so a peer without one cannot be written,
    // and the partial request is wiped first.
    if ((peer.flags & windows::kPeerHasPublicKey) == 0) {
      SecureZero(out);
      return Error::New("peer without a public key");
    }
    appendKey(out, "public_key", peer.publicKey);
    // A removal writes no other field for that peer.
    if ((peer.flags & windows::kPeerRemove) != 0) {
      out += "remove=true\n";
      continue;
    }
    if ((peer.flags & windows::kPeerUpdateOnly) != 0) out += "update_only=true\n";
    if ((peer.flags & windows::kPeerHasPresharedKey) != 0)
      appendKey(out, "preshared_key", peer.presharedKey.Bytes());
    if ((peer.flags & windows::kPeerHasPersistentKeepalive) != 0)
      out += Format("persistent_keepalive_interval=%d\n", peer.persistentKeepalive);
    if ((peer.flags & windows::kPeerHasEndpoint) != 0) {
      Result<std::string> endpoint = endpointText(peer.endpoint);
      if (!endpoint) {
        SecureZero(out);
        return endpoint.error();
      }
      out += "endpoint=" + *endpoint + "\n";
    }
    if ((peer.flags & windows::kPeerReplaceAllowedIPs) != 0) out += "replace_allowed_ips=true\n";
    // Allowed IPs can only be added here: a removal flag, or a prefix that Prefix() cannot give,
    // aborts the whole request.
    for (const AdapterAllowedIP& allowed : peer.allowedIPs) {
      const std::optional<IPPrefix> prefix = allowed.Prefix();
      if ((allowed.flags & windows::kAllowedIPRemove) != 0 || !prefix) {
        SecureZero(out);
        return Error::New("allowed IP that the control protocol cannot express");
      }
      out += "allowed_ip=" + prefix->String() + "\n";
    }
  }
  // The blank line ends the request.
  out += '\n';
  return out;
}

// Lines are read until the first blank line. The listen port is flagged as present from the start
// because a get answer always stands for the whole device.
Result<AdapterConfiguration> ParseUAPIGet(std::string_view answer) {
  AdapterConfiguration report;
  report.iface.flags = windows::kInterfaceHasListenPort;
  AdapterPeer* peer = nullptr;
  std::optional<std::uint64_t> handshakeSeconds;
  std::uint64_t handshakeNanos = 0;
  bool sawErrno = false;
  bool ended = false;
  // Every field but allowed_ip appears at most once in its section: a second
  // one would silently overwrite what the first one said.
  std::vector<std::string_view> interfaceKeys;
  std::vector<std::string_view> peerKeys;
  std::set<IPPrefix> allowed;
  std::set<SecretKeyMaterial::Bytes32> publicKeys;
  // Returns true when key was already seen; otherwise records it, so the second occurrence of a
  // field is the one reported.
  const auto repeated = [](std::vector<std::string_view>& seen, std::string_view key) {
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return true;
    seen.push_back(key);
    return false;
  };
  // Folds the handshake time gathered for the current peer into that peer. A time of 0 s and 0 ns
  // means no handshake and leaves lastHandshake untouched. It runs before each new public_key and
  // once after the loop, and resets the per-peer state.
  const auto finishPeer = [&]() -> Result<void> {
    if (peer && handshakeSeconds && (*handshakeSeconds != 0 || handshakeNanos != 0)) {
      const std::optional<std::uint64_t> when = handshakeIn100ns(*handshakeSeconds, handshakeNanos);
      if (!when) return malformed("last_handshake_time_sec out of range");
      peer->lastHandshake = *when;
    }
    handshakeSeconds.reset();
    handshakeNanos = 0;
    peerKeys.clear();
    return {};
  };
  while (!answer.empty()) {
    const std::size_t end = answer.find('\n');
    // Every line, including the closing blank one, must end in '\n'.
    if (end == std::string_view::npos) return malformed("unterminated line");
    const std::string_view line = answer.substr(0, end);
    answer.remove_prefix(end + 1);
    if (line.empty()) {
      ended = true;
      break;
    }
    // The errno line must be the last line before the blank line.
    if (sawErrno) return malformed("line after the errno line");
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return malformed("line without '='");
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "errno") {
      const std::optional<std::uint32_t> code = parseNumber<std::uint32_t>(value);
      if (!code) return malformed("errno");
      // A nonzero errno from the driver becomes an error of its own, not a malformed answer.
      if (*code != 0) return Errorf("WireGuard control request failed with errno %d", *code);
      sawErrno = true;
      continue;
    }
    // Interface fields must all come before the first peer, and each at most once.
    if (key == "private_key" || key == "listen_port" || key == "fwmark") {
      if (peer != nullptr) return malformed(Format("%s after the first peer", key));
      if (repeated(interfaceKeys, key)) return malformed(Format("%s given twice", key));
    }
    if (key == "private_key") {
      Result<SecretKeyMaterial> key32 = parseKey(value);
      if (!key32) return key32.error();
      report.iface.privateKey = std::move(*key32);
      // An all-zero private key is taken to mean none is set: neither key flag is raised and no
      // public key is derived.
      if (!report.iface.privateKey.IsZero()) {
        Result<Key25519> publicKey = X25519BasePoint(report.iface.privateKey.Bytes());
        if (!publicKey) return publicKey.error();
        report.iface.publicKey = *publicKey;
        report.iface.flags |= windows::kInterfaceHasPrivateKey | windows::kInterfaceHasPublicKey;
      }
      continue;
    }
    if (key == "listen_port") {
      const std::optional<std::uint16_t> port = parseNumber<std::uint16_t>(value);
      if (!port) return malformed("listen_port");
      report.iface.listenPort = *port;
      continue;
    }
    if (key == "fwmark") {
      if (!parseNumber<std::uint32_t>(value)) return malformed("fwmark");
      continue;
    }
    if (key == "public_key") {
      if (Result<void> finished = finishPeer(); !finished) return finished.error();
      Result<SecretKeyMaterial> key32 = parseKey(value);
      if (!key32) return key32.error();
      // Duplicate peers are caught by comparing their key bytes against every earlier peer.
      if (!publicKeys.insert(key32->Bytes()).second) return malformed("peer given twice");
      report.peers.emplace_back();
      // peer always points at the last element of report.peers and is reassigned right after each
      // emplace_back, so growth of the vector never leaves it stale.
      peer = &report.peers.back();
      peer->flags = windows::kPeerHasPublicKey;
      peer->publicKey = key32->Bytes();
      continue;
    }
    // Every remaining key belongs to a peer section.
    if (peer == nullptr) return malformed("peer field before the first peer");
    if (key != "allowed_ip" && repeated(peerKeys, key))
      return malformed(Format("%s given twice", key));
    if (key == "preshared_key") {
      Result<SecretKeyMaterial> key32 = parseKey(value);
      if (!key32) return key32.error();
      peer->presharedKey = std::move(*key32);
      // As with the private key, an all-zero preshared key leaves the flag clear.
      if (!peer->presharedKey.IsZero()) peer->flags |= windows::kPeerHasPresharedKey;
    } else if (key == "endpoint") {
      Result<AdapterEndpoint> endpoint = parseEndpoint(value);
      if (!endpoint) return endpoint.error();
      peer->endpoint = *endpoint;
      peer->flags |= windows::kPeerHasEndpoint;
    } else if (key == "persistent_keepalive_interval") {
      const std::optional<std::uint16_t> interval = parseNumber<std::uint16_t>(value);
      if (!interval) return malformed("persistent_keepalive_interval");
      peer->persistentKeepalive = *interval;
      // An interval of 0 means keepalive is off, so the flag stays clear.
      if (*interval != 0) peer->flags |= windows::kPeerHasPersistentKeepalive;
    } else if (key == "allowed_ip") {
      // The set spans all peers, so the same prefix under two different peers is rejected too.
      Result<IPPrefix> prefix = IPPrefix::Parse(value);
      if (!prefix) return malformed("allowed_ip");
      // The driver routes a prefix to one peer only, and lists it once.
      if (!allowed.insert(*prefix).second)
        return malformed(Format("allowed_ip %s given twice", prefix->String()));
      peer->allowedIPs.push_back(AdapterAllowedIP::From(*prefix));
    } else if (key == "tx_bytes" || key == "rx_bytes") {
      const std::optional<std::uint64_t> count = parseNumber<std::uint64_t>(value);
      if (!count) return malformed(key);
      (key == "tx_bytes" ? peer->txBytes : peer->rxBytes) = *count;
    } else if (key == "last_handshake_time_sec") {
      // Kept aside until finishPeer, because the nanoseconds line may come after it.
      handshakeSeconds = parseNumber<std::uint64_t>(value);
      if (!handshakeSeconds) return malformed(key);
    } else if (key == "last_handshake_time_nsec") {
      const std::optional<std::uint64_t> nanos = parseNumber<std::uint64_t>(value);
      if (!nanos || *nanos >= 1000000000ULL) return malformed(key);
      handshakeNanos = *nanos;
    } else if (key == "protocol_version") {
      // Only protocol version 1 is accepted.
      if (value != "1") return malformed("protocol_version");
    } else {
      return malformed(Format("unknown key %q", key));
    }
  }
  // The last peer's handshake is folded in here, since no later public_key line triggers it.
  if (Result<void> finished = finishPeer(); !finished) return finished.error();
  if (!sawErrno) return malformed("no errno line");
  // Reaching the end of the text without a blank line means the answer was cut short.
  if (!ended) return malformed("no blank line after the errno line");
  if (!answer.empty()) return malformed("data after the blank line");
  return report;
}

// "errno=0\n" and "errno=0\n\n" both pass, "errno=0" without a newline is malformed, and
// "errno=5\n\n" returns the errno 5 failure.
Result<void> CheckUAPISetAnswer(std::string_view answer) {
  // One "errno=" line, then the blank line that ends the answer (which an
  // answer cut at its end may lack), and nothing more.
  if (!answer.starts_with("errno=")) return malformed("set answer");
  std::string_view rest = answer.substr(6);
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return malformed("set answer");
  const std::optional<std::uint32_t> code = parseNumber<std::uint32_t>(rest.substr(0, end));
  rest.remove_prefix(end + 1);
  if (!code || !(rest.empty() || rest == "\n")) return malformed("set answer");
  if (*code != 0) return Errorf("WireGuard control request failed with errno %d", *code);
  return {};
}

}  // namespace tvn::lab
