/*
 * Derives the per-mesh values every member computes the same way: a profile ID hashed from the
 * invite's token, a tunnel name cut from that ID, and a listen port hashed from the ID and a
 * public key. StableListenPort chains them: it checks the invite and the key, computes the profile
 * ID and passes it to StableListenPortForProfile, which checks the ID again so that it can also
 * take stored IDs.
 */
#include "core/meshprofile/derive.h"

#include "base/hex.h"
#include "base/secret.h"
#include "base/sha256.h"
#include "core/peer/peer.h"

namespace tvn::meshprofile {
namespace {

constexpr std::string_view kProfileIDLabel = "talvane/profile-id/v1";
constexpr std::string_view kListenPortLabel = "talvane/listen-port/v1";
constexpr std::string_view kInterfaceIDPrefix = "tvn-";
constexpr std::size_t kInterfaceIDDigits = 10;

const std::string_view kZeroByte("\0", 1);

}  // namespace

std::string ProfileID(const enrollment::Invite& invite) {
  std::string token = invite.Reveal();
  Sha256Hasher hasher;
  hasher.Update(kProfileIDLabel);
  hasher.Update(kZeroByte);
  hasher.Update(token);
  // The revealed token is wiped as soon as it has been hashed, so only the digest leaves the
  // function.
  SecureZero(token);
  const Sha256Digest digest = hasher.Finish();
  return std::string(kProfileIDPrefix) + HexEncode(digest);
}

std::string InterfaceIDForProfile(std::string_view profileID) {
  return std::string(kInterfaceIDPrefix) +
         std::string(profileID.substr(kProfileIDPrefix.size(), kInterfaceIDDigits));
}

Result<std::uint16_t> StableListenPortForProfile(std::string_view profileID,
                                                 std::string_view publicKey) {
  if (!profileID.starts_with(kProfileIDPrefix) || profileID.size() != kProfileIDSize ||
      !HexDecode(profileID.substr(kProfileIDPrefix.size())))
    return Error::New("mesh profile ID is invalid");
  if (!peer::ParseKey(publicKey)) return Error::New("WireGuard public key is invalid");
  Sha256Hasher hasher;
  hasher.Update(kListenPortLabel);
  hasher.Update(kZeroByte);
  hasher.Update(profileID);
  hasher.Update(kZeroByte);
  hasher.Update(publicKey);
  const Sha256Digest h = hasher.Finish();
  // The first two digest bytes, read big-endian and masked to 14 bits, give 0 to 16383. For
  // example, bytes 0xAB 0xCD give 0x2BCD = 11213 and port 60365, so the result always stays within
  // 49152 to 65535.
  const unsigned offset = ((static_cast<unsigned>(h[0]) << 8) | h[1]) & 0x3FFF;
  return static_cast<std::uint16_t>(kFirstStableListenPort + offset);
}

Result<std::uint16_t> StableListenPort(std::string_view publicKey,
                                       const enrollment::Invite& invite) {
  if (!invite.Valid()) return enrollment::ErrInvalidInvite;
  if (!peer::ParseKey(publicKey)) return Error::New("WireGuard public key is invalid");
  return StableListenPortForProfile(ProfileID(invite), publicKey);
}

}  // namespace tvn::meshprofile
