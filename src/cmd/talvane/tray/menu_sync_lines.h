// The tray's line per mesh about its last sync, from the controller's
// health record: a greyed item at the end of the mesh's sub-menu.
#pragma once

#include <map>
#include <string>

#include "cmd/talvane/menu/health_state.h"

namespace tvn::program {

struct menuSyncLine {
  std::string title;
  std::string tooltip;  // why the sync failed, in the record's public wording

  friend bool operator==(const menuSyncLine&, const menuSyncLine&) = default;
};

// By profile ID: "Last Sync: OK at 2026-12-17 16:04:05 UTC", "Last Sync:
// Failed at ..." with the reason as tooltip, or "Last Sync: Not Yet".
std::map<std::string, menuSyncLine> menuSyncLines(const healthState& health);

}  // namespace tvn::program
