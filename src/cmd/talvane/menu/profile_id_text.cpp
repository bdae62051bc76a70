/*
 * Accepts a profile ID only when it has the exact size, starts with the prefix and has only
 * lower-case hexadecimal after it.
 */
#include "cmd/talvane/menu/profile_id_text.h"

#include <algorithm>

#include "core/meshprofile/derive.h"

namespace tvn::program {

bool isProfileIDText(std::string_view text) {
  if (text.size() != meshprofile::kProfileIDSize ||
      !text.starts_with(meshprofile::kProfileIDPrefix))
    return false;
  // The size and prefix are checked first, so this substring stays in range.
  const std::string_view digits = text.substr(meshprofile::kProfileIDPrefix.size());
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace tvn::program
