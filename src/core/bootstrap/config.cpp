/*
 * Builds, checks, compares and prints one machine's bootstrap config. New copies the caller's
 * input, sorts the local addresses IPv4 first, normalises the endpoint, and then hands the result
 * to Unchecked and Validate. So every Config it returns has passed the same checks that Validate
 * applies to an Unchecked value. Validate stops at the first failing rule, always in this order:
 * version, key, permitted CIDRs, address count, each address, endpoint, keepalive, port, MTU.
 */
#include "core/bootstrap/config.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "base/format.h"
#include "base/ip_addr.h"
#include "core/profile/profile.h"

namespace tvn::bootstrap {
namespace {

// The count is checked before the profile rules run, so 257 prefixes fail with the count message
// while 256 go on to be checked for overlap and content.
Result<void> validatePermittedMeshCIDRs(std::span<const IPPrefix> permitted) {
  if (permitted.size() > kMaxPermittedMeshCIDRs)
    return Errorf("permitted mesh CIDRs contain %d prefixes; maximum is %d", permitted.size(),
                  kMaxPermittedMeshCIDRs);
  if (Result<void> valid = profile::ValidatePermittedMeshCIDRs(permitted); !valid)
    return Errorf("permitted mesh CIDRs are invalid: %w", valid.error());
  return {};
}

Result<void> validateLocalAddress(const IPPrefix& prefix, std::span<const IPPrefix> permitted) {
  const IPAddr addr = prefix.Addr();
  if (!prefix.IsValid() || !addr.Zone().empty() || addr.Is4In6())
    return Error::New("must be a canonical IPv4 or IPv6 host prefix");
  if (prefix.Bits() != addr.BitLen() || !prefix.IsMasked())
    return Error::New("must be an exact /32 or /128 interface host prefix");
  if (!addr.IsGlobalUnicast())
    return Error::New(
        "must be global unicast, not unspecified, loopback, link-local, multicast, or IPv4 "
        "limited broadcast");
  if (!peer::PrefixAllowed(prefix, permitted))
    return Error::New("must be contained by permitted mesh CIDRs");
  return {};
}

Error localAddressCountError() {
  return Errorf("local addresses must contain between 1 and %d host prefixes", kMaxLocalAddresses);
}

}  // namespace

Config Config::Unchecked(ConfigInput fields) {
  Config config;
  config.version_ = fields.Version;
  config.localPublicKey_ = std::move(fields.LocalPublicKey);
  config.localAddresses_ = std::move(fields.LocalAddresses);
  config.endpoint_ = std::move(fields.Endpoint);
  config.persistentKeepalive_ = fields.PersistentKeepalive;
  config.mtu_ = fields.MTU;
  config.listenPort_ = fields.ListenPort;
  return config;
}

Result<void> Config::Validate(std::span<const IPPrefix> permittedMeshCIDRs) const {
  if (version_ != kConfigVersion1)
    return Errorf("unsupported bootstrap config version %d", version_);
  if (!peer::ParseKey(localPublicKey_)) return Error::New("local public key is invalid");
  if (Result<void> permitted = validatePermittedMeshCIDRs(permittedMeshCIDRs); !permitted)
    return permitted.error();
  if (localAddresses_.empty() || localAddresses_.size() > kMaxLocalAddresses)
    return localAddressCountError();

  // At most one address per family, with IPv4 before IPv6. Seeing IPv4 after IPv6 means the order
  // New sorts into was not kept. seen_ipv6 also picks the MTU floor below.
  bool seen_ipv4 = false;
  bool seen_ipv6 = false;
  for (std::size_t i = 0; i < localAddresses_.size(); ++i) {
    const IPPrefix& address = localAddresses_[i];
    if (Result<void> valid = validateLocalAddress(address, permittedMeshCIDRs); !valid)
      return Errorf("local address %d: %w", i, valid.error());
    if (address.Is4()) {
      if (seen_ipv4) return Error::New("local addresses contain more than one IPv4 host prefix");
      if (seen_ipv6) return Error::New("local addresses are not in canonical family order");
      seen_ipv4 = true;
    } else {
      if (seen_ipv6) return Error::New("local addresses contain more than one IPv6 host prefix");
      seen_ipv6 = true;
    }
  }

  if (!endpoint_.empty()) {
    Result<std::string> normalized = peer::ParseEndpoint(endpoint_);
    // Only the exact form ParseEndpoint produces is accepted, so an endpoint that parses but was
    // not normalised, such as Example.COM.:051820, still fails.
    if (!normalized || *normalized != endpoint_)
      return Error::New("endpoint is invalid or noncanonical");
  }
  // Both fields are unsigned 16-bit, so 0 is the only value out of range; an absent value is
  // allowed.
  if (persistentKeepalive_ && *persistentKeepalive_ == 0)
    return Error::New("persistent keepalive must be omitted or between 1 and 65535");
  if (listenPort_ && *listenPort_ == 0)
    return Error::New("listen port must be omitted or between 1 and 65535");
  if (mtu_) {
    // Any IPv6 address raises the floor from 576 to 1280. With both families an MTU of 1279 fails;
    // with IPv4 alone it passes.
    const std::uint32_t minimum = seen_ipv6 ? kMinMTUIPv6 : kMinMTUIPv4;
    if (*mtu_ < minimum || *mtu_ > kMaxMTU)
      return Errorf("MTU must be omitted or between %d and %d", minimum, kMaxMTU);
  }
  return {};
}

bool Config::Equal(const Config& other) const {
  return version_ == other.version_ && localPublicKey_ == other.localPublicKey_ &&
         endpoint_ == other.endpoint_ && persistentKeepalive_ == other.persistentKeepalive_ &&
         mtu_ == other.mtu_ && listenPort_ == other.listenPort_ &&
         localAddresses_ == other.localAddresses_;
}

peer::Peer Config::AdvertisedPeer() const {
  peer::Peer advertised;
  advertised.PublicKey = localPublicKey_;
  advertised.AllowedIPs = localAddresses_;
  advertised.Endpoint = endpoint_;
  advertised.PersistentKeepalive = persistentKeepalive_;
  return advertised;
}

// Prints only the version, the address count and whether each optional is set. The key field is
// fixed text, so it reads set even for the zero config.
std::string Config::String() const {
  return Format(
      "bootstrap.Config{version:%d local_public_key:set local_addresses:%d endpoint:%t "
      "persistent_keepalive:%t mtu:%t listen_port:%t}",
      version_, localAddresses_.size(), !endpoint_.empty(), persistentKeepalive_.has_value(),
      mtu_.has_value(), listenPort_.has_value());
}

std::ostream& operator<<(std::ostream& out, const Config& config) {
  return out << config.String();
}

Result<Config> New(std::span<const IPPrefix> permittedMeshCIDRs, const ConfigInput& input) {
  // Refused before any copying or sorting; Validate repeats the same check on the built config.
  if (input.LocalAddresses.empty() || input.LocalAddresses.size() > kMaxLocalAddresses)
    return localAddressCountError();

  ConfigInput fields;
  fields.Version = input.Version;
  fields.LocalPublicKey = input.LocalPublicKey;
  fields.LocalAddresses = input.LocalAddresses;
  std::stable_sort(fields.LocalAddresses.begin(), fields.LocalAddresses.end(),
                   [](const IPPrefix& a, const IPPrefix& b) {
                     if (a.Is4() != b.Is4()) return a.Is4();
                     return a.Addr() < b.Addr();
                   });
  if (!input.Endpoint.empty()) {
    Result<std::string> endpoint = peer::ParseEndpoint(input.Endpoint);
    // A parse failure is reported with New's own shorter message. A successful parse stores the
    // normalised form, which then passes Validate's canonical check.
    if (!endpoint) return Error::New("endpoint is invalid");
    fields.Endpoint = std::move(*endpoint);
  }
  fields.PersistentKeepalive = input.PersistentKeepalive;
  fields.MTU = input.MTU;
  fields.ListenPort = input.ListenPort;

  Config config = Config::Unchecked(std::move(fields));
  if (Result<void> valid = config.Validate(permittedMeshCIDRs); !valid) return valid.error();
  return config;
}

}  // namespace tvn::bootstrap
