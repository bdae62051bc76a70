// The mesh details page the tray opens: a plain HTML page listing the mesh's
// machines. Every text that comes from a registration is escaped.
#pragma once

#include <string>
#include <string_view>

#include "base/rfc3339.h"
#include "cmd/talvane-server/registry.h"

namespace tvn::server {

// `&`, `<`, `>`, `"` and `'` as character references; everything else as it is.
std::string HTMLEscape(std::string_view text);

// The page for a mesh as seen at `now`.
std::string DetailsPage(const MeshView& mesh, const Time& now);

}  // namespace tvn::server
