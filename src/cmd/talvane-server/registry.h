// The meshes the server knows: for each, its members by public key, the time
// each was last seen and the revision of the member list. Members that have
// not registered for the expiry time are dropped; every change of the list
// gives the mesh a new revision.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"
#include "core/enrollment/invite.h"
#include "core/peer/peer.h"

namespace tvn::server {

using Clock = std::function<Time()>;

// A mesh is known by a digest of its Mesh Token, so that the table holds no
// tokens and looking one up compares only digests.
using MeshKey = std::array<std::uint8_t, 32>;
MeshKey MeshKeyOf(const enrollment::Invite& invite);

// Registrations the mesh cannot take without breaking its members' limits
// or addresses.
inline const Error kErrMeshFull = Error::New("mesh is full");
inline const Error kErrRouteTaken =
    Error::New("an address of this machine belongs to another member");
inline const Error kErrStanzaTooLarge = Error::New("peer is too large to share");
// The server keeps no more meshes.
inline const Error kErrTooManyMeshes = Error::New("too many meshes");

struct RegistryOptions {
  std::chrono::nanoseconds peerExpiry{std::chrono::minutes(15)};
  std::size_t maxMeshes = 1024;
  Clock now;  // the system clock when empty
  // Admits a machine whose IPv4 /32 another member of its mesh already
  // holds (derived IPv4 addresses have 24 bits, so large meshes meet such
  // pairs). Only the lab sets it, to show that members live with one; every
  // other overlap is still refused.
  bool allowIPv4Collision = false;
};

// One checked registration (the request parser has verified the peer).
struct Registration {
  MeshKey mesh{};
  peer::Peer peer;
  std::string nodeID;
  std::string revision;  // the revision the client holds; may be empty
};

struct Registered {
  bool noChanges = false;
  // The other members' stanzas as a JSON array text; empty with noChanges.
  std::string peersJSON;
  std::string revision;
  Time time;
};

struct MemberView {
  std::string nodeID;
  peer::Peer peer;
  Time lastSeen;
};

struct MeshView {
  std::string revision;
  std::vector<MemberView> members;  // by public key
};

class Registry {
 public:
  explicit Registry(RegistryOptions options);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Records the peer as seen now and answers with the other members, or
  // with no changes when the client's revision is the mesh's current one.
  // The mesh is created by its first registration. A refused registration
  // changes nothing.
  Result<Registered> Register(const Registration& registration);

  // The members of a known mesh, after dropping expired ones.
  std::optional<MeshView> View(const MeshKey& key);

  // Drops expired members of every mesh and meshes left without members.
  void Sweep();

  std::size_t MeshCount() const;

  // The registry's clock.
  Time Now() const;

 private:
  // An instant as a sortable value.
  using instant = std::pair<std::int64_t, std::int32_t>;

  struct member {
    peer::Peer peer;
    std::string stanza;
    std::string quoted;  // the stanza as a JSON string
    std::string nodeID;
    Time lastSeen;
    std::size_t offset = 0;  // of `quoted` in the mesh's list, when that is current
  };
  struct mesh {
    std::string instance;  // random: revisions of an earlier mesh never match
    std::uint64_t generation = 0;
    std::map<std::string, member> members;             // by public key
    std::map<IPPrefix, std::string> routes;            // each member's addresses, to its key
    std::set<std::pair<instant, std::string>> bySeen;  // oldest first
    // Every member's JSON string, comma-separated, in the order they joined.
    // An answer is this list without the caller's entry. Joining appends to
    // it; a member leaving or changing makes it stale until the next answer.
    std::string list;
    bool listStale = false;
    std::string Revision() const;
  };

  // Drops members not seen since `now` minus the expiry; true when any was.
  bool expire(mesh& m, const Time& now);
  Result<void> admit(mesh& m, const Registration& registration, bool& changed);
  static void seen(mesh& m, member& who, const Time& now);
  static void remove(mesh& m, std::map<std::string, member>::iterator gone);
  static void removeRoutes(mesh& m, const member& gone);
  static void appendToList(mesh& m, member& who);
  static std::string othersOf(mesh& m, const std::string& publicKey);

  const RegistryOptions options_;
  mutable std::mutex mutex_;
  std::map<MeshKey, mesh> meshes_;
};

}  // namespace tvn::server
