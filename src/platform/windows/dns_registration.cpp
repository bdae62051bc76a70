/*
 * Formats a Guid as the braced, upper-case hex text that names an interface's registry key.
 */
#include "platform/windows/dns_registration.h"

#include "base/format.h"

namespace tvn::windows {

std::string GuidKeyName(const Guid& guid) {
  std::string text = Format("{%08X-%04X-%04X-", guid.data1, guid.data2, guid.data3);
  for (std::size_t i = 0; i < guid.data4.size(); ++i) {
    // A dash splits data4's first two bytes from the rest.
    if (i == 2) text += '-';
    text += Format("%02X", guid.data4[i]);
  }
  text += '}';
  return text;
}

}  // namespace tvn::windows
