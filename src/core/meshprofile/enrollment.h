// One mesh membership: the invite, the server origin, this machine's private
// key for the mesh, the creation time and the user's tunnel options, with
// everything derived from them (profile, bootstrap config, tunnel name). An
// enrollment is immutable; it is stored only as its record, which is trusted
// only when rebuilding it from its inputs gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/rfc3339.h"
#include "base/x25519.h"
#include "core/bootstrap/config.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/secret_key.h"
#include "core/profile/profile.h"

namespace tvn::meshprofile {

// Every failure of Validate, MarshalRecord's validation and ParseRecord.
inline const Error ErrCorruptRecord = Error::New("mesh enrollment record is corrupt");
// The invite error of enrollment, under the name callers here look for.
inline const Error& ErrInvalidInvite = enrollment::ErrInvalidInvite;
inline const Error ErrEncodingRecord = Error::New("encoding mesh enrollment");
inline const Error ErrRecordTooLarge = Error::New("mesh enrollment record exceeds size limit");

// Version 1 records are IPv6 only; version 2 adds the IPv4 address.
inline constexpr std::uint16_t kRecordVersion1 = 1;
inline constexpr std::uint16_t kRecordVersion2 = 2;
inline constexpr std::size_t kMaxRecordBytes = 32768;
inline constexpr std::uint64_t kRefreshSeconds = 300;

// Every member has an initializer, so that designated initializers may name
// only some of them.
struct EnrollmentOptions {
  std::string Endpoint{};  // empty for none
  std::optional<std::uint16_t> PersistentKeepalive{};
  std::optional<std::uint16_t> ListenPort{};
};

class Enrollment {
 public:
  // The zero enrollment, which Validate refuses.
  Enrollment() = default;

  std::uint16_t RecordVersion() const { return recordVersion_; }
  profile::Profile Profile() const { return profile_; }
  bootstrap::Config Config() const { return config_.Clone(); }
  std::string Origin() const { return origin_; }
  std::string InterfaceID() const { return interfaceID_; }
  Time CreatedAt() const { return createdAt_; }
  // The Mesh Token in its text form: a secret.
  std::string Token() const { return invite_.Reveal(); }
  const enrollment::Invite& Invite() const { return invite_; }
  const SecretKey& PrivateKey() const { return privateKey_; }

  // ErrCorruptRecord unless the enrollment is exactly what its inputs derive.
  Result<void> Validate() const;
  // Same invite, origin, endpoint, keepalive and listen port.
  bool MatchesCandidate(const Enrollment& candidate) const;
  // Everything, the invite and private key included (compared in constant
  // time).
  bool Equal(const Enrollment& other) const;

  // The record: compact JSON and a line feed. It holds the invite and the
  // private key in the clear; the caller zeroes it after use.
  Result<std::string> MarshalRecord() const;

  // "meshprofile.Enrollment{profile_set:%t config_set:%t token:[redacted]
  // private_key:[redacted]}".
  std::string String() const;
  std::string LogValue() const { return String(); }
  // What every formatting verb writes.
  std::string Redacted() const { return String(); }

 private:
  friend Result<Enrollment> newWithRecordVersion(std::uint16_t, std::string_view, const Time&,
                                                 const enrollment::Invite&, const Key25519&,
                                                 const EnrollmentOptions&);
  friend bool samePublicEnrollment(const Enrollment& a, const Enrollment& b);
  friend Result<std::string> marshalRecord(const Enrollment& enrollment);

  std::uint16_t recordVersion_ = 0;
  profile::Profile profile_;
  bootstrap::Config config_;
  std::string origin_;
  std::string interfaceID_;
  enrollment::Invite invite_;
  SecretKey privateKey_;
  Time createdAt_;
};

std::ostream& operator<<(std::ostream& out, const Enrollment& enrollment);

// A new enrollment: newWithRecordVersion with record version 2.
Result<Enrollment> NewWithOptions(std::string_view origin, const Time& createdAt,
                                  const enrollment::Invite& invite, const Key25519& privateKey,
                                  const EnrollmentOptions& options);

// Builds and checks an enrollment of the given record version (1 or 2); also
// rebuilds stored ones for validation and parsing.
Result<Enrollment> newWithRecordVersion(std::uint16_t recordVersion, std::string_view origin,
                                        const Time& createdAt, const enrollment::Invite& invite,
                                        const Key25519& privateKey,
                                        const EnrollmentOptions& options);

// The public parts are equal: everything but the invite and the private key.
bool samePublicEnrollment(const Enrollment& a, const Enrollment& b);

// The record of an enrollment without validating it first.
Result<std::string> marshalRecord(const Enrollment& enrollment);

// Reads a record strictly and verifies it by writing it again; any failure is
// ErrCorruptRecord. Version 1 records come back as version 2 enrollments.
Result<Enrollment> ParseRecord(std::string_view record);

}  // namespace tvn::meshprofile
