/*
 * Builds, checks and serializes the menu's list of joined meshes, each entry holding its Mesh
 * Token in the clear. buildMenuStateWithNetworkKeys validates every enrollment and sorts the
 * enrollments by creation time and then profile ID. It turns each one into an entry through
 * entryOf and validates every entry. On any failure it zeroes the tokens it already holds before
 * returning. In the JSON form every field of an entry is written, and a missing mesh list is
 * written as null. On reading, only a present list fills Meshes, and a reader failure zeroes the
 * tokens it had already parsed.
 */
#include "cmd/talvane/menu/menu_state.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/ip_prefix.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "base/secret.h"
#include "base/url_escape.h"
#include "cmd/talvane/menu/profile_id_text.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/origin.h"

namespace tvn::program {
namespace {

bool validMenuIPv4Address(std::string_view text) {
  const Result<IPPrefix> prefix = IPPrefix::Parse(text);
  if (!prefix || !prefix->Is4() || prefix->Bits() != 32) return false;
  const IPPrefix mesh = IPPrefix::From(IPAddr::From4({10, 0, 0, 0}), 8);
  return mesh.Contains(prefix->Addr());
}

bool validMenuIPv6Address(std::string_view text) {
  const Result<IPPrefix> prefix = IPPrefix::Parse(text);
  if (!prefix || !prefix->Is6() || prefix->Bits() != 128) return false;
  const IPAddr addr = prefix->Addr();
  // The address must be a single /128; an IPv4-mapped form is refused even when it is otherwise
  // acceptable.
  return !addr.Is4In6() && addr.IsGlobalUnicast();
}

bool validMenuCreationTime(std::string_view text) {
  const Result<Time> parsed = ParseRFC3339(text);
  if (!parsed) return false;
  const Result<std::string> written = FormatRFC3339(*parsed);
  // The same round trip as for the health record: only the exact text FormatRFC3339 writes passes.
  return written && *written == text;
}

// The last IPv4 entry and the last IPv6 entry that is not an IPv4-mapped
// address, each as address and prefix length; empty when there is none.
struct menuAddresses {
  std::string ipv4;
  std::string ipv6;
};

// Later entries overwrite earlier ones, so the last address of each family wins.
menuAddresses addressesOf(const bootstrap::Config& config) {
  menuAddresses addresses;
  for (const IPPrefix& prefix : config.LocalAddresses()) {
    if (prefix.Is4()) {
      addresses.ipv4 = prefix.String();
    } else if (prefix.Is6() && !prefix.Addr().Is4In6()) {
      addresses.ipv6 = prefix.String();
    }
  }
  return addresses;
}

menuMesh entryOf(const meshprofile::Enrollment& enrollment,
                 const std::map<std::string, bool>& networkKeys) {
  const bootstrap::Config config = enrollment.Config();
  menuAddresses addresses = addressesOf(config);
  menuMesh mesh;
  mesh.ProfileID = enrollment.Profile().ID;
  mesh.Origin = enrollment.Origin();
  mesh.Token = enrollment.Token();
  mesh.MachineIdentifier = menuMachineIdentifier(enrollment);
  mesh.IPv4Address = std::move(addresses.ipv4);
  mesh.IPv6Address = std::move(addresses.ipv6);
  // A time that cannot be written leaves the field empty, which the entry's
  // validation then refuses.
  mesh.AddedAt = FormatRFC3339(enrollment.CreatedAt().UTC()).value_or("");
  const auto key = networkKeys.find(mesh.ProfileID);
  // A profile that is missing from the map counts as having no Network Key.
  mesh.NetworkKeySet = key != networkKeys.end() && key->second;
  return mesh;
}

// Entries carry Mesh Tokens in the clear; a list that is dropped on a
// failure is zeroed first.
void zeroTokens(std::vector<menuMesh>& meshes) {
  for (menuMesh& mesh : meshes)
    SecureZero(mesh.Token);
}

void writeMenuMesh(JSONWriter& writer, const menuMesh& mesh) {
  // Unlike the health record, every field is written here, empty ones included, and the token is
  // written as it stands.
  writer.BeginObject()
      .Key("profile_id")
      .String(mesh.ProfileID)
      .Key("origin")
      .String(mesh.Origin)
      .Key("token")
      .String(mesh.Token)
      .Key("machine_identifier")
      .String(mesh.MachineIdentifier)
      .Key("ipv4_address")
      .String(mesh.IPv4Address)
      .Key("ipv6_address")
      .String(mesh.IPv6Address)
      .Key("added_at")
      .String(mesh.AddedAt)
      .Key("network_key_set")
      .Bool(mesh.NetworkKeySet)
      .EndObject();
}

void readMenuMesh(ObjectReader& reader, menuMesh& mesh) {
  reader.Text("profile_id", mesh.ProfileID);
  reader.Text("origin", mesh.Origin);
  reader.Text("token", mesh.Token);
  reader.Text("machine_identifier", mesh.MachineIdentifier);
  reader.Text("ipv4_address", mesh.IPv4Address);
  reader.Text("ipv6_address", mesh.IPv6Address);
  reader.Text("added_at", mesh.AddedAt);
  reader.Bool("network_key_set", mesh.NetworkKeySet);
}

}  // namespace

Result<void> menuMesh::validate() const {
  if (!isProfileIDText(ProfileID)) return Error::New("menu mesh profile ID is invalid");
  const Result<meshprofile::CanonicalOrigin> origin =
      meshprofile::CanonicalTalvaneOrigin(Origin, /*allowHTTP=*/false);
  // The origin must already be in canonical form: text that canonicalizes to anything different is
  // refused, and so is plain HTTP.
  if (!origin || origin->Origin != Origin) return Error::New("menu mesh origin is invalid");
  // The token must parse as an invite.
  if (!enrollment::ParseInvite(Token)) return Error::New("menu mesh token is invalid");
  if (!validMenuMachineIdentifier(MachineIdentifier))
    return Error::New("menu machine identifier is invalid");
  if (!validMenuIPv4Address(IPv4Address)) return Error::New("menu mesh IPv4 address is invalid");
  if (!validMenuIPv6Address(IPv6Address)) return Error::New("menu mesh IPv6 address is invalid");
  if (!validMenuCreationTime(AddedAt)) return Error::New("menu mesh creation time is invalid");
  return {};
}

Result<std::string> menuMesh::dashboardURL() const {
  // The entry is validated first, so a URL is only built from a canonical origin and a token that
  // parses. The token is query-escaped.
  if (Result<void> valid = validate(); !valid) return valid.error();
  return Origin + "/mesh?token=" + QueryEscape(Token);
}

std::string menuState::String() const {
  // Only the version and the count are printed, never the tokens; a missing list counts as 0.
  return Format("menuState{version:%d meshes:%d}", Version, Meshes ? Meshes->size() : 0);
}

Result<menuState> buildMenuStateWithNetworkKeys(
    std::span<const meshprofile::Enrollment> enrollments,
    const std::map<std::string, bool>& networkKeys) {
  struct dated {
    const meshprofile::Enrollment* enrollment;
    Time createdAt;
    std::string profileID;
  };
  std::vector<dated> order;
  order.reserve(enrollments.size());
  for (const meshprofile::Enrollment& enrollment : enrollments) {
    // One invalid enrollment fails the whole build with ErrCorruptRecord.
    if (!enrollment.Validate()) return meshprofile::ErrCorruptRecord;
    order.push_back({&enrollment, enrollment.CreatedAt(), enrollment.Profile().ID});
  }
  // Oldest first, with ties broken by profile ID, so the order does not depend on the order of the
  // input.
  std::sort(order.begin(), order.end(), [](const dated& a, const dated& b) {
    if (!a.createdAt.Equal(b.createdAt)) return a.createdAt.Before(b.createdAt);
    return a.profileID < b.profileID;
  });

  std::vector<menuMesh> meshes;
  meshes.reserve(order.size());
  for (const dated& entry : order) {
    menuMesh mesh = entryOf(*entry.enrollment, networkKeys);
    // The entry's own reason is not passed on: the record it came from is
    // what is broken.
    if (!mesh.validate()) {
      // The failing entry and every entry built so far have their tokens zeroed before the error
      // is returned.
      SecureZero(mesh.Token);
      zeroTokens(meshes);
      return meshprofile::ErrCorruptRecord;
    }
    meshes.push_back(std::move(mesh));
  }
  return menuState{.Version = kMenuStateVersion, .Meshes = std::move(meshes)};
}

void writeMenuStateJSON(JSONWriter& writer, const menuState& state) {
  writer.BeginObject().Key("version").Uint(state.Version).Key("meshes");
  if (state.Meshes) {
    writer.BeginArray();
    for (const menuMesh& mesh : *state.Meshes)
      writeMenuMesh(writer, mesh);
    writer.EndArray();
  } else {
    // A missing list is written as JSON null rather than as an empty array.
    writer.Null();
  }
  writer.EndObject();
}

Result<menuState> readMenuStateJSON(const nlohmann::json& value) {
  menuState state;
  std::vector<menuMesh> meshes;
  ObjectReader reader(value, "menuState");
  reader.Uint16("version", state.Version);
  // The presence result records whether the key held a list, so that an absent list can stay
  // distinct from an empty one.
  const Presence listed = reader.Objects("meshes", [&](ObjectReader& entry) {
    menuMesh mesh;
    readMenuMesh(entry, mesh);
    meshes.push_back(std::move(mesh));
  });
  if (Result<void> done = reader.Finish(); !done) {
    // Entries parsed before the failure carry tokens, so they are zeroed before being dropped.
    zeroTokens(meshes);
    return done.error();
  }
  // Meshes is set only for a present list; otherwise it stays unset.
  if (listed == Presence::kPresent) state.Meshes = std::move(meshes);
  return state;
}

}  // namespace tvn::program
