/*
 * Formats an address by joining the IP's text and the decimal port.
 */
#include "net/udp_addr.h"

#include "base/hostport.h"

namespace tvn::net {

std::string UDPAddr::String() const {
  return JoinHostPort(ip.String(), std::to_string(port));
}

}  // namespace tvn::net
