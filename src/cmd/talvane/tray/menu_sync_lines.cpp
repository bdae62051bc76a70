/*
 * Builds one menu line per mesh from the health record, keyed by profile ID: the title depends on
 * whether the mesh has synced and how, and only a failed sync gets a tooltip.
 */
#include "cmd/talvane/tray/menu_sync_lines.h"

#include <string_view>

namespace tvn::program {
namespace {

// "2026-12-17T16:04:05Z" as "2026-12-17 16:04:05 UTC".
std::string readableTime(std::string text) {
  // Only the first 'T' is replaced, and a text without a 'T' or a trailing 'Z' passes through
  // unchanged.
  if (const std::size_t t = text.find('T'); t != std::string::npos) text[t] = ' ';
  if (text.ends_with('Z')) {
    text.pop_back();
    text += " UTC";
  }
  return text;
}

}  // namespace

std::map<std::string, menuSyncLine> menuSyncLines(const healthState& health) {
  std::map<std::string, menuSyncLine> lines;
  for (const healthMesh& mesh : health.Meshes) {
    menuSyncLine line;
    if (mesh.LastSync.empty()) {
      line.title = "Last Sync: Not Yet";
    } else if (mesh.LastSync == kHealthSyncOK) {
      line.title = "Last Sync: OK at " + readableTime(mesh.LastSyncAt);
    } else {
      line.title = "Last Sync: Failed at " + readableTime(mesh.LastSyncAt);
      line.tooltip = mesh.SyncError;
    }
    // Meshes that share a ProfileID keep only the last one's line, because each later assignment
    // overwrites the earlier one.
    lines[mesh.ProfileID] = std::move(line);
  }
  return lines;
}

}  // namespace tvn::program
