// The one accepted text of a coordination server origin.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tvn::meshprofile {

struct CanonicalOrigin {
  std::string Origin;   // "https://host[:port]", no trailing slash
  std::string PeerURL;  // Origin + "/peer"
};

// Accepts an http(s) origin with nothing but scheme, host and port, written as
// its canonical text with at most one trailing "/".
Result<CanonicalOrigin> CanonicalTalvaneOrigin(std::string_view origin, bool allowHTTP);

}  // namespace tvn::meshprofile
