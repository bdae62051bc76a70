// The one accepted text of a mesh profile ID where a person or a client
// names a mesh: "mesh-" and 64 lower-case hexadecimal digits.
#pragma once

#include <string_view>

namespace tvn::program {

bool isProfileIDText(std::string_view text);

}  // namespace tvn::program
