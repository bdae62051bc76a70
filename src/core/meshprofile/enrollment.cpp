/*
 * Builds, checks and compares mesh enrollments. newWithRecordVersion is the single builder: it
 * checks every input, derives the public key, addressing, profile and bootstrap config, and fills
 * the private fields. Validate runs it again on the stored invite, origin, time and key and on the
 * options read back out of the config, then requires the public parts to match. Any stored field
 * that its inputs would not produce therefore marks the record corrupt. Equal adds the two secrets
 * to that comparison, while MatchesCandidate compares only the inputs a user chooses.
 */
#include "core/meshprofile/enrollment.h"

#include <chrono>
#include <ostream>
#include <span>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/secret.h"
#include "core/enrollment/addressing.h"
#include "core/meshprofile/derive.h"
#include "core/meshprofile/origin.h"
#include "core/peer/peer.h"

namespace tvn::meshprofile {
namespace {

constexpr std::chrono::seconds kRefreshInterval{kRefreshSeconds};

// A clamped X25519 scalar, as WireGuard generates them. X25519 itself would
// accept any 32 bytes; a stored key that is not clamped did not come from us.
bool validPrivateKey(const Key25519& key) {
  // ORs every byte together so that a key whose bytes are all zero is refused. After that, bits 0
  // to 2 of the first byte and bit 7 of the last must be clear and bit 6 of the last must be set:
  // a last byte of 0x40 passes, 0xC0 fails.
  std::uint8_t any = 0;
  for (const std::uint8_t byte : key)
    any |= byte;
  return any != 0 && (key[0] & 0x07) == 0 && (key[31] & 0x80) == 0 && (key[31] & 0x40) != 0;
}

Result<EnrollmentOptions> validateOptions(const EnrollmentOptions& options) {
  EnrollmentOptions result = options;
  if (options.Endpoint.empty()) {
    // Keepalive is refused without an endpoint, but a listen port on its own is allowed and kept.
    if (options.PersistentKeepalive)
      return Error::New("persistent keepalive requires an advertised endpoint");
    return result;
  }
  if (!options.ListenPort || *options.ListenPort == 0)
    return Error::New("advertised endpoint requires an explicit matching listen port");
  Result<std::string> endpoint = peer::ParseEndpoint(options.Endpoint);
  if (!endpoint) return Error::New("advertised endpoint is invalid");
  // A canonical endpoint always ends in ":" and a decimal port of 1 to 65535.
  const std::string_view port = std::string_view(*endpoint).substr(endpoint->rfind(':') + 1);
  unsigned value = 0;
  for (const char c : port)
    value = value * 10 + static_cast<unsigned>(c - '0');
  if (port.empty() || port.size() > 5 || value != *options.ListenPort)
    return Error::New("advertised endpoint port must match the listen port");
  // The canonical endpoint text, not the caller's, is stored, so a rebuild from the config gives
  // the same text.
  result.Endpoint = std::move(*endpoint);
  return result;
}

EnrollmentOptions optionsFromConfig(const bootstrap::Config& config) {
  EnrollmentOptions options;
  // Reads back the three options that newWithRecordVersion put into the config, so that Validate
  // can rebuild with them.
  options.Endpoint = config.Endpoint();
  options.PersistentKeepalive = config.PersistentKeepalive();
  options.ListenPort = config.ListenPort();
  return options;
}

bool equalPrefixes(std::span<const IPPrefix> a, std::span<const IPPrefix> b) {
  if (a.size() != b.size()) return false;
  // Prefixes are compared by their text, in order, so the same set in another order counts as
  // different.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].String() != b[i].String()) return false;
  return true;
}

}  // namespace

Result<Enrollment> NewWithOptions(std::string_view origin, const Time& createdAt,
                                  const enrollment::Invite& invite, const Key25519& privateKey,
                                  const EnrollmentOptions& options) {
  return newWithRecordVersion(kRecordVersion2, origin, createdAt, invite, privateKey, options);
}

Result<Enrollment> newWithRecordVersion(std::uint16_t recordVersion, std::string_view origin,
                                        const Time& createdAt, const enrollment::Invite& invite,
                                        const Key25519& privateKey,
                                        const EnrollmentOptions& options) {
  // The checks run in this order, so with several bad inputs the first failing one decides the
  // error returned.
  if (recordVersion != kRecordVersion1 && recordVersion != kRecordVersion2) return ErrCorruptRecord;
  if (!invite.Valid()) return enrollment::ErrInvalidInvite;
  Result<CanonicalOrigin> canonical = CanonicalTalvaneOrigin(origin, false);
  if (!canonical) return canonical.error();
  if (!validPrivateKey(privateKey)) return Error::New("WireGuard private key is invalid");
  Result<Key25519> public_bytes = X25519BasePoint(privateKey);
  if (!public_bytes) return public_bytes.error();
  const std::string public_key = Base64Encode(*public_bytes);
  Result<EnrollmentOptions> valid_options = validateOptions(options);
  if (!valid_options) return valid_options.error();
  Result<enrollment::Addressing> addressing = enrollment::DeriveAddressing(public_key, invite);
  if (!addressing) return addressing.error();

  std::vector<IPPrefix> permitted;
  std::vector<IPPrefix> local_addresses;
  // Version 2 keeps every permitted CIDR and local address from the addressing; version 1 keeps
  // only the mesh prefix and one local address.
  if (recordVersion == kRecordVersion2) {
    permitted = addressing->PermittedMeshCIDRs();
    local_addresses = addressing->LocalAddresses();
  } else {
    permitted = {addressing->MeshPrefix()};
    local_addresses = {addressing->LocalAddress()};
  }

  Enrollment result;
  result.recordVersion_ = recordVersion;
  result.profile_.ID = ProfileID(invite);
  result.profile_.TalvaneURL = canonical->PeerURL;
  result.profile_.AllowInsecureHTTP = false;
  result.profile_.NetworkUUID = invite.Reveal();
  result.profile_.NodeID = addressing->NodeID();
  result.profile_.PermittedMeshCIDRs = permitted;
  result.profile_.RefreshInterval = kRefreshInterval;

  bootstrap::ConfigInput input;
  input.Version = bootstrap::kConfigVersion1;
  input.LocalPublicKey = public_key;
  input.LocalAddresses = std::move(local_addresses);
  input.Endpoint = valid_options->Endpoint;
  input.PersistentKeepalive = valid_options->PersistentKeepalive;
  input.ListenPort = valid_options->ListenPort;
  Result<bootstrap::Config> config = bootstrap::New(permitted, input);
  if (!config) return Errorf("constructing mesh bootstrap config: %w", config.error());
  result.config_ = std::move(*config);

  // Converting through whole Unix seconds drops any fraction, so creation times that differ only
  // below a second build equal enrollments.
  const Time created = Time::FromUnix(createdAt.UTC().Unix(), 0);
  if (created.IsZero()) return Error::New("enrollment creation time is required");
  // The record writes the time with a four-digit year; an enrollment that
  // could never be stored is refused here rather than when it is written.
  if (const std::int64_t year = created.Civil().year; year < 0 || year > 9999)
    return Error::New("enrollment creation time must be between years 0 and 9999");
  result.createdAt_ = created;
  result.interfaceID_ = InterfaceIDForProfile(result.profile_.ID);
  result.origin_ = std::move(canonical->Origin);
  result.invite_ = invite;
  result.privateKey_ = SecretKey(privateKey);
  return result;
}

bool samePublicEnrollment(const Enrollment& a, const Enrollment& b) {
  // Leaves out the invite, the private key and AllowInsecureHTTP, which newWithRecordVersion
  // always sets to false.
  return a.recordVersion_ == b.recordVersion_ && a.profile_.ID == b.profile_.ID &&
         a.profile_.TalvaneURL == b.profile_.TalvaneURL &&
         a.profile_.NetworkUUID == b.profile_.NetworkUUID &&
         a.profile_.NodeID == b.profile_.NodeID &&
         a.profile_.RefreshInterval == b.profile_.RefreshInterval && a.origin_ == b.origin_ &&
         a.interfaceID_ == b.interfaceID_ && a.createdAt_.Equal(b.createdAt_) &&
         a.config_.Equal(b.config_) &&
         equalPrefixes(a.profile_.PermittedMeshCIDRs, b.profile_.PermittedMeshCIDRs);
}

Result<void> Enrollment::Validate() const {
  if (!invite_.Valid() || privateKey_.IsZero()) return ErrCorruptRecord;
  // Rebuilds from the stored inputs; a stored profile, config, interface name, origin or time that
  // differs from what they derive fails the comparison below.
  Result<Enrollment> rebuilt =
      newWithRecordVersion(recordVersion_, origin_, createdAt_, invite_, privateKey_.Bytes(),
                           optionsFromConfig(config_));
  if (!rebuilt || !samePublicEnrollment(*this, *rebuilt)) return ErrCorruptRecord;
  return {};
}

bool Enrollment::Equal(const Enrollment& other) const {
  if (!samePublicEnrollment(*this, other)) return false;
  // Both secrets are compared whatever the first comparison found.
  const bool same_key = privateKey_ == other.privateKey_;
  const bool same_invite = invite_ == other.invite_;
  return same_key & same_invite;
}

bool Enrollment::MatchesCandidate(const Enrollment& candidate) const {
  // Ignores the private key and the creation time, so an enrollment built afresh from the same
  // choices with a new key still matches.
  const bool same_invite = invite_ == candidate.invite_;
  return same_invite && origin_ == candidate.origin_ &&
         config_.Endpoint() == candidate.config_.Endpoint() &&
         config_.PersistentKeepalive() == candidate.config_.PersistentKeepalive() &&
         config_.ListenPort() == candidate.config_.ListenPort();
}

std::string Enrollment::String() const {
  // Shows only whether the profile ID and the config version are set; no token or key text is
  // printed.
  return Format(
      "meshprofile.Enrollment{profile_set:%t config_set:%t token:[redacted] "
      "private_key:[redacted]}",
      !profile_.ID.empty(), config_.Version() != 0);
}

std::ostream& operator<<(std::ostream& out, const Enrollment& enrollment) {
  return out << enrollment.String();
}

}  // namespace tvn::meshprofile
