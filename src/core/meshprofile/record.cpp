// The enrollment record: the one stored form of an enrollment.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/rfc3339.h"
#include "base/secret.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/enrollment.h"
#include "core/meshprofile/secret_key.h"

namespace tvn::meshprofile {
namespace {

// The record as it is read, before anything in it is trusted.
struct diskEnrollment {
  // A missing version field leaves 0, which parseRecord refuses as neither version 1 nor version
  // 2.
  std::uint16_t version = 0;
  std::string profileID;
  std::string talvaneOrigin;
  std::string talvaneURL;
  std::string invite;
  std::string nodeID;
  std::string meshPrefix;
  std::string localAddress;
  std::string ipv4MeshPrefix;
  std::string ipv4LocalAddress;
  std::string interfaceID;
  std::string publicKey;
  std::string privateKey;
  // parseRecord accepts only kRefreshSeconds, so no record can change the refresh interval.
  std::uint64_t refreshSeconds = 0;
  std::string advertisedEndpoint;
  // Stays empty unless the field is present, so a field that is absent and one that is present
  // with value 0 read differently, as they must for the record to re-marshal the same way.
  std::optional<std::uint16_t> persistentKeepalive;
  std::optional<std::uint16_t> listenPort;
  // Read only so that parseRecord can refuse a record that carries it.
  std::optional<std::uint32_t> mtu;
  std::string createdAt;

  diskEnrollment() = default;
  // With copying deleted, each secret string exists in one place, and the destructor zeroes that
  // one.
  diskEnrollment(const diskEnrollment&) = delete;
  diskEnrollment& operator=(const diskEnrollment&) = delete;
  // Zeroes the invite text and the private key text on every return from parseRecord, early
  // failures included.
  ~diskEnrollment() {
    SecureZero(invite);
    SecureZero(privateKey);
  }
};

// Writes members into a buffer reserved up front, so that no reallocation
// leaves pieces of the secrets behind in freed memory.
class RecordWriter {
 public:
  // Reserving the whole capacity here is what keeps appends from reallocating. The opening brace
  // is written at once, so a size of 1 means no member yet.
  explicit RecordWriter(std::size_t capacity) {
    out_.reserve(capacity);
    out_.push_back('{');
  }

  void Text(std::string_view key, std::string_view value) {
    Key(key);
    AppendJSONQuoted(out_, value);
  }
  void Number(std::string_view key, std::uint64_t value) {
    Key(key);
    out_ += std::to_string(value);
  }
  // Moves the buffer out, so the writer must not be used afterwards.
  std::string Finish() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void Key(std::string_view key) {
    // Puts a comma before every key except the first.
    if (out_.size() > 1) out_.push_back(',');
    AppendJSONQuoted(out_, key);
    out_.push_back(':');
  }

  std::string out_;
};

// The last prefix goes into the unprefixed fields and the first into the ipv4_ fields, so with a
// single prefix both give the same text. An empty list gives "".
std::string prefixText(const std::vector<IPPrefix>& prefixes, bool last) {
  if (prefixes.empty()) return "";
  return last ? prefixes.back().String() : prefixes.front().String();
}

// Trims ASCII whitespace only, so the final comparison ignores the newline that marshalRecord
// appends.
std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Results of the single reads are not checked here. reader.Finish alone decides whether the object
// as read is accepted.
Result<void> readRecord(const nlohmann::json& value, diskEnrollment& record) {
  ObjectReader reader(value, "diskEnrollment");
  if (reader.IsNull()) return ErrCorruptRecord;
  reader.Uint16("version", record.version);
  reader.Text("profile_id", record.profileID);
  reader.Text("talvane_origin", record.talvaneOrigin);
  reader.Text("talvane_url", record.talvaneURL);
  reader.Text("invite", record.invite);
  reader.Text("node_id", record.nodeID);
  reader.Text("mesh_prefix", record.meshPrefix);
  reader.Text("local_address", record.localAddress);
  reader.Text("ipv4_mesh_prefix", record.ipv4MeshPrefix);
  reader.Text("ipv4_local_address", record.ipv4LocalAddress);
  reader.Text("interface_id", record.interfaceID);
  reader.Text("public_key", record.publicKey);
  reader.Text("private_key", record.privateKey);
  reader.Uint64("refresh_seconds", record.refreshSeconds);
  reader.Text("advertised_endpoint", record.advertisedEndpoint);
  std::uint16_t keepalive = 0;
  if (reader.Uint16("persistent_keepalive", keepalive) == Presence::kPresent)
    record.persistentKeepalive = keepalive;
  std::uint16_t listen_port = 0;
  if (reader.Uint16("listen_port", listen_port) == Presence::kPresent)
    record.listenPort = listen_port;
  std::uint32_t mtu = 0;
  if (reader.Uint32("mtu", mtu) == Presence::kPresent) record.mtu = mtu;
  reader.Text("created_at", record.createdAt);
  if (Result<void> done = reader.Finish(); !done) return ErrCorruptRecord;
  return {};
}

Result<Enrollment> parseRecord(std::string_view bytes) {
  // Empty or oversized input is refused before any JSON parsing.
  if (bytes.empty() || bytes.size() > kMaxRecordBytes) return ErrCorruptRecord;
  Result<nlohmann::json> parsed = ParseJSONValue(bytes);
  if (!parsed) return ErrCorruptRecord;
  // The parsed tree holds the token and the key, so it is zeroed on every way out of this
  // function.
  const ZeroJSONOnExit zero_parsed(*parsed);
  diskEnrollment record;
  if (!readRecord(*parsed, record)) return ErrCorruptRecord;

  if (record.version != kRecordVersion1 && record.version != kRecordVersion2)
    return ErrCorruptRecord;
  // Any mtu value is refused.
  if (record.mtu) return ErrCorruptRecord;
  Result<enrollment::Invite> invite = enrollment::ParseInvite(record.invite);
  if (!invite) return ErrCorruptRecord;
  Result<std::vector<std::uint8_t>> key_bytes = Base64Decode(record.privateKey);
  if (!key_bytes) return ErrCorruptRecord;
  // Wrapping the decoded bytes in SecretBytes and zeroing scratch once it has been copied leaves
  // the raw key only inside SecretKey.
  const SecretBytes key_buffer(std::move(*key_bytes));
  if (key_buffer.Size() != 32) return ErrCorruptRecord;
  Key25519 scratch{};
  std::copy(key_buffer.Data().begin(), key_buffer.Data().end(), scratch.begin());
  const SecretKey private_key(scratch);
  SecureZero(scratch);
  Result<Time> created_at = ParseRFC3339(record.createdAt);
  if (!created_at) return ErrCorruptRecord;
  if (record.refreshSeconds != kRefreshSeconds) return ErrCorruptRecord;

  EnrollmentOptions options;
  options.Endpoint = record.advertisedEndpoint;
  options.PersistentKeepalive = record.persistentKeepalive;
  options.ListenPort = record.listenPort;
  // Rebuilding runs every constructor check and computes again the profile ID, node ID, addresses
  // and interface ID that the record lists, so none of those fields is taken from the file.
  Result<Enrollment> rebuilt = newWithRecordVersion(
      record.version, record.talvaneOrigin, *created_at, *invite, private_key.Bytes(), options);
  if (!rebuilt) return ErrCorruptRecord;

  // The record is accepted only if writing the rebuilt enrollment gives the same bytes. A
  // created_at of "2024-05-06T09:08:09+02:00" parses, but it is written back as
  // "2024-05-06T07:08:09Z", so that record is refused, as is one with a wrong derived field or
  // reordered keys.
  Result<std::string> written = marshalRecord(*rebuilt);
  if (!written) return ErrCorruptRecord;
  const bool same = trimSpace(*written) == trimSpace(bytes);
  SecureZero(*written);
  if (!same) return ErrCorruptRecord;

  // A version 1 record is returned as a version 2 enrollment built from the same inputs. The
  // stored text itself is left as it is.
  if (record.version == kRecordVersion2) return rebuilt;
  Result<Enrollment> upgraded =
      newWithRecordVersion(kRecordVersion2, rebuilt->Origin(), rebuilt->CreatedAt(), *invite,
                           private_key.Bytes(), options);
  if (!upgraded) return ErrCorruptRecord;
  return upgraded;
}

}  // namespace

Result<std::string> marshalRecord(const Enrollment& enrollment) {
  const profile::Profile& profile = enrollment.profile_;
  const bootstrap::Config& config = enrollment.config_;
  const std::vector<IPPrefix> local_addresses = config.LocalAddresses();
  // The time is written in UTC, so the year stays within 0 to 9999, a range the constructor
  // enforces.
  Result<std::string> created_at = FormatRFC3339(enrollment.createdAt_.UTC());
  if (!created_at) return ErrEncodingRecord;

  // Fixed-size members take well under 1 KiB; texts may grow sixfold when escaped.
  const std::size_t capacity =
      1024 + 6 * (enrollment.origin_.size() + profile.TalvaneURL.size() + profile.ID.size() +
                  profile.NodeID.size() + enrollment.interfaceID_.size() +
                  config.LocalPublicKey().size() + config.Endpoint().size());
  // The invite and private key have fixed sizes inside the 1024 bytes. An origin of 27 characters,
  // for example, adds 6 × 27 = 162 bytes to the reservation.
  RecordWriter writer(capacity);
  writer.Number("version", enrollment.recordVersion_);
  writer.Text("profile_id", profile.ID);
  writer.Text("talvane_origin", enrollment.origin_);
  writer.Text("talvane_url", profile.TalvaneURL);
  {
    // The revealed token is zeroed once it has been copied into the buffer.
    std::string token = enrollment.invite_.Reveal();
    writer.Text("invite", token);
    SecureZero(token);
  }
  writer.Text("node_id", profile.NodeID);
  writer.Text("mesh_prefix", prefixText(profile.PermittedMeshCIDRs, true));
  writer.Text("local_address", prefixText(local_addresses, true));
  // Only version 2 records carry the IPv4 fields, and this must match what the version 1 and
  // version 2 re-marshal checks expect.
  if (enrollment.recordVersion_ == kRecordVersion2) {
    writer.Text("ipv4_mesh_prefix", prefixText(profile.PermittedMeshCIDRs, false));
    writer.Text("ipv4_local_address", prefixText(local_addresses, false));
  }
  writer.Text("interface_id", enrollment.interfaceID_);
  writer.Text("public_key", config.LocalPublicKey());
  {
    std::string private_key = Base64Encode(enrollment.privateKey_.Bytes());
    writer.Text("private_key", private_key);
    SecureZero(private_key);
  }
  writer.Number(
      "refresh_seconds",
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(profile.RefreshInterval).count()));
  // An empty endpoint and any absent number are left out of the record, so readRecord sees them as
  // absent and the record re-marshals to the same bytes.
  if (!config.Endpoint().empty()) writer.Text("advertised_endpoint", config.Endpoint());
  if (const auto keepalive = config.PersistentKeepalive())
    writer.Number("persistent_keepalive", *keepalive);
  if (const auto listen_port = config.ListenPort()) writer.Number("listen_port", *listen_port);
  if (const auto mtu = config.MTU()) writer.Number("mtu", *mtu);
  writer.Text("created_at", *created_at);
  std::string text = writer.Finish();
  // The size is checked before the newline is added. An oversized text is zeroed before it is
  // dropped.
  if (text.size() > kMaxRecordBytes) {
    SecureZero(text);
    return ErrRecordTooLarge;
  }
  text.push_back('\n');
  return text;
}

// Validate runs first, so writing a default Enrollment gives ErrCorruptRecord instead of a record.
Result<std::string> Enrollment::MarshalRecord() const {
  if (!Validate()) return ErrCorruptRecord;
  return marshalRecord(*this);
}

Result<Enrollment> ParseRecord(std::string_view record) {
  return parseRecord(record);
}

}  // namespace tvn::meshprofile
