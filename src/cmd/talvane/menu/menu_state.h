// The list of joined meshes that the controller hands its clients: the tray
// builds its menu from it, and the mesh-token and network-key status commands
// read it. It is built from the stored enrollments and is all or nothing: one
// entry that breaks a rule fails the whole state.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "core/meshprofile/enrollment.h"

namespace tvn::program {

inline constexpr std::uint16_t kMenuStateVersion = 3;

// One joined mesh as the menu shows it. The Mesh Token is carried in the
// clear (the tray copies it); no text form of a state shows it.
struct menuMesh {
  std::string ProfileID;
  std::string Origin;
  std::string Token;
  std::string MachineIdentifier;
  std::string IPv4Address;
  std::string IPv6Address;
  std::string AddedAt;
  bool NetworkKeySet = false;

  // The first broken rule, in the order profile ID, origin, token, machine
  // identifier, IPv4, IPv6, creation time.
  Result<void> validate() const;
  // The origin, "/mesh?token=" and the escaped Mesh Token; the entry's
  // validation error when it breaks a rule.
  Result<std::string> dashboardURL() const;

  friend bool operator==(const menuMesh&, const menuMesh&) = default;
};

struct menuState {
  std::uint16_t Version = 0;
  // Absent in the zero state (written as null); an empty list is written as
  // [].
  std::optional<std::vector<menuMesh>> Meshes;

  // "menuState{version:%d meshes:%d}": never a token.
  std::string String() const;

  friend bool operator==(const menuState&, const menuState&) = default;
};

// The state of `enrollments` (oldest first, then by profile ID), each with
// whether a Network Key is stored for it (absent counts as false). Fails with
// "mesh enrollment record is corrupt" when an enrollment or an entry breaks a
// rule.
Result<menuState> buildMenuStateWithNetworkKeys(
    std::span<const meshprofile::Enrollment> enrollments,
    const std::map<std::string, bool>& networkKeys);

// How this machine is named in a mesh's entry: a node ID that is not the
// derived form, else the host name of the endpoint, else the key's alias.
std::string menuMachineIdentifier(const meshprofile::Enrollment& enrollment);
// Whether `nodeID` is the derived "node-" and 20 hexadecimal digits form.
bool opaqueMenuNodeID(std::string_view nodeID);
// The lower-case host name of a host:port endpoint without one trailing dot;
// empty for no endpoint, one that does not split, or an IP address.
std::string menuEndpointHostname(std::string_view endpoint);
// "<first>-<second>-<hex4>" from the SHA-256 of the decoded key; empty when
// the key is not 32 bytes of strict standard base64.
std::string menuMachineAlias(std::string_view publicKey);
// 1 to 253 characters, each an ASCII letter or digit or one of "._:-".
bool validMenuMachineIdentifier(std::string_view text);

// The state's JSON object: {"version":..,"meshes":[..] or null}, each entry
// with every key written.
void writeMenuStateJSON(JSONWriter& writer, const menuState& state);
// Reads a state strictly: unknown keys, wrong types and out-of-range numbers
// fail. Entries are not validated here.
Result<menuState> readMenuStateJSON(const nlohmann::json& value);

}  // namespace tvn::program
