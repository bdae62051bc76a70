// TEMPORARY: a stand-in for the menu state's JSON form, so that the pipe
// records can be built and tested before the menu state's own implementation
// lands. It holds only writeMenuStateJSON and readMenuStateJSON and goes
// away when menu_state.cpp provides them.
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "cmd/talvane/menu_state.h"

namespace tvn::program {

void writeMenuStateJSON(JSONWriter& writer, const menuState& state) {
  writer.BeginObject().Key("version").Uint(state.Version).Key("meshes");
  if (!state.Meshes) {
    writer.Null();
  } else {
    writer.BeginArray();
    for (const menuMesh& mesh : *state.Meshes) {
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
    writer.EndArray();
  }
  writer.EndObject();
}

Result<menuState> readMenuStateJSON(const nlohmann::json& value) {
  menuState state;
  ObjectReader reader(value, "menuState");
  reader.Uint16("version", state.Version);
  std::vector<menuMesh> meshes;
  const Presence presence = reader.Objects("meshes", [&](ObjectReader& entry) {
    menuMesh mesh;
    entry.Text("profile_id", mesh.ProfileID);
    entry.Text("origin", mesh.Origin);
    entry.Text("token", mesh.Token);
    entry.Text("machine_identifier", mesh.MachineIdentifier);
    entry.Text("ipv4_address", mesh.IPv4Address);
    entry.Text("ipv6_address", mesh.IPv6Address);
    entry.Text("added_at", mesh.AddedAt);
    entry.Bool("network_key_set", mesh.NetworkKeySet);
    meshes.push_back(std::move(mesh));
  });
  if (Result<void> done = reader.Finish(); !done) return done.error();
  if (presence == Presence::kPresent) state.Meshes = std::move(meshes);
  return state;
}

}  // namespace tvn::program
