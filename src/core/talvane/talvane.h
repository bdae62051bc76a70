// The coordination server as the rest of the system sees it: one operation,
// Register. The protocol client implements it; the relay routing wrapper
// stands between it and the reconcile engine.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/rfc3339.h"
#include "core/peer/peer.h"
#include "core/profile/profile.h"

namespace tvn::talvane {

struct Registration {
  peer::Peer Peer;       // the local machine's advertised peer
  std::string Revision;  // the committed snapshot's revision; empty when none
  Time LastUpdated;      // server time of the last answer; zero when unknown
};

struct Response {
  std::vector<peer::Peer> Peers;  // in the server's order; meaningful only without NoChanges
  Time ObservedAt;                // the server's "time"; zero when it sent none
  bool NoChanges = false;
  std::string Revision;
  // What a layer between the server and the engine changed in the answer.
  std::vector<Error> Warnings = {};
};

class Talvane {
 public:
  virtual ~Talvane() = default;
  virtual Result<Response> Register(const Context& ctx, const profile::Profile& profile,
                                    const Registration& registration) = 0;
};

// Gives the bearer token of one registration (the mesh's token); an empty
// token sends no credentials.
using BearerTokenSource =
    std::function<Result<std::string>(const Context& ctx, const profile::Profile& profile)>;

}  // namespace tvn::talvane
