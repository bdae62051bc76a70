// The talvane server a join uses when the administrator names none.
#pragma once

#include <string_view>

namespace tvn::program {

inline constexpr std::string_view kDefaultTalvaneOrigin = "https://talvane.quenlor.net";

}  // namespace tvn::program
