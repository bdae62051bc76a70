// Values every member of a mesh derives from the invite alone (profile ID,
// tunnel name) or from the invite and its own public key (stable listen port).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/enrollment/invite.h"

namespace tvn::meshprofile {

inline constexpr std::string_view kProfileIDPrefix = "mesh-";
inline constexpr std::size_t kProfileIDSize = 69;
inline constexpr std::uint16_t kFirstStableListenPort = 49152;

// "mesh-" and the 64 lower-case hexadecimal digits of SHA-256 over
// "talvane/profile-id/v1", a zero byte and the Mesh Token.
std::string ProfileID(const enrollment::Invite& invite);

// "tvn-" and the first 10 hexadecimal digits of the profile ID.
std::string InterfaceIDForProfile(std::string_view profileID);

// 49152 to 65535, from the profile ID and the public key text.
Result<std::uint16_t> StableListenPortForProfile(std::string_view profileID,
                                                 std::string_view publicKey);
Result<std::uint16_t> StableListenPort(std::string_view publicKey,
                                       const enrollment::Invite& invite);

}  // namespace tvn::meshprofile
