// The JSON bodies of the coordination protocol and their consistency rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "core/talvane/talvane.h"

namespace tvn::v1 {

// What a registration request carried, as far as the answer's rules care.
struct request {
  std::string uuid;
  std::string node_id;
  std::string peer;
  std::string revision;
  std::optional<Time> last_updated;
};

struct response {
  Presence peersPresence = Presence::kAbsent;
  std::vector<std::string> peers;
  std::optional<Time> time;
  bool no_changes = false;
  std::string revision;
};

struct metadataResponse {
  std::string protocol;
  std::optional<std::int64_t> protocol_version;
  std::vector<std::int64_t> registration_versions;
  std::vector<std::string> stun_servers;
};

// The request body, keys in wire order, empty fields left out.
Result<std::string> marshalRequest(const request& body);

// Exactly one JSON value, strictly; `what` names the body in errors
// ("response", "API metadata").
Result<response> decodeResponse(std::string_view text);
// The general strict reader alone, and the scanner that reads the plainest
// form of an answer (printable ASCII, short escapes, the four keys) several
// times faster; it gives up, returning nothing, on anything else.
Result<response> decodeResponseGeneral(std::string_view text);
std::optional<response> scanPlainResponse(std::string_view text);
Result<metadataResponse> decodeMetadata(std::string_view text);

Result<void> validateResponse(const response& answer, const request& sent);

}  // namespace tvn::v1
