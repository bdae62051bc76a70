/*
 * Gives each shell verb the name the Windows shell expects; an unlisted value gives "open".
 */
#include "platform/windows/shell.h"

namespace tvn::windows {

std::string_view ShellVerbName(ShellVerb verb) {
  switch (verb) {
    case ShellVerb::kOpen:
      return "open";
    case ShellVerb::kRunAs:
      return "runas";
  }
  return "open";
}

}  // namespace tvn::windows
