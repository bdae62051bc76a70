// The coordination protocol client: the metadata request and the registration
// request of the talvane server, over HTTP(S).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/profile/profile.h"
#include "core/talvane/talvane.h"
#include "net/http_transport.h"

namespace tvn::v1 {

inline constexpr std::size_t kMaxResponseBytes = 4194304;
inline constexpr std::size_t kMaxMetadataBytes = 32768;
inline constexpr std::chrono::seconds kDefaultTimeout{30};

// A value: both members are shared, and the client keeps no state between
// calls. Register and Metadata may run at the same time.
struct Client final : talvane::Talvane {
  // Used for both requests; when null, a client with a 30-second time limit.
  std::shared_ptr<net::HTTPClient> HTTPClient;
  // Called once per registration; may be empty.
  talvane::BearerTokenSource TokenSource;

  Result<talvane::Response> Register(const Context& ctx, const profile::Profile& profile,
                                     const talvane::Registration& registration) override;
  // The STUN URIs the server offers (possibly none). Sends no credentials.
  Result<std::vector<std::string>> Metadata(const Context& ctx, const profile::Profile& profile);
};

}  // namespace tvn::v1
