/*
 * Keeps preshared keys out of text and out of freed memory: the key's destructor zeroes its bytes,
 * its equality goes through ConstantTimeEqual, and a peer's text form shows the redaction.
 */
#include "platform/windowsbackend/tunnel_controller.h"

#include <span>

#include "base/secret.h"

namespace tvn::windowsbackend {

presharedKeyMaterial::~presharedKeyMaterial() {
  SecureZero(std::span<std::uint8_t>(bytes_));
}

bool operator==(const presharedKeyMaterial& a, const presharedKeyMaterial& b) {
  return ConstantTimeEqual(a.bytes_, b.bytes_);
}

std::string livePeerState::String() const {
  std::string out = "{publicKey:" + publicKey + " presharedKey:";
  out += kRedactedPresharedKey;
  out += " hasPresharedKey:";
  // The flag still shows whether a key is set.
  out += hasPresharedKey ? "true" : "false";
  out += " allowedIPs:[";
  for (std::size_t i = 0; i < allowedIPs.size(); ++i) {
    if (i > 0) out += ' ';
    out += allowedIPs[i].String();
  }
  out += "] persistentKeepalive:" + std::to_string(persistentKeepalive) + "}";
  return out;
}

}  // namespace tvn::windowsbackend
