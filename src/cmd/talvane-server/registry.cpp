/*
 * Keeps each mesh's members in memory and answers registrations with the other members' rendered
 * stanzas. Register finds or creates the mesh, drops expired members, admits the peer, bumps the
 * generation on any change, marks the peer seen and then builds the answer from a cached list.
 * Each mesh keeps four structures in step: members by key, routes by prefix, bySeen ordered by
 * last-seen time, and the joined JSON list with each member's offset into it. The private helpers
 * are called only from Register, View and Sweep, which hold the mutex.
 */
#include "cmd/talvane-server/registry.h"

#include <utility>

#include "base/format.h"
#include "base/hex.h"
#include "base/json_writer.h"
#include "base/random.h"
#include "base/sha256.h"
#include "cmd/talvane-server/limits.h"
#include "core/peer/wgquick.h"

namespace tvn::server {

namespace {

// Hashed ahead of one NUL byte and the invite bytes, so the mesh key is a digest of the invite
// under this label rather than of the bare bytes.
constexpr std::string_view kMeshKeyLabel = "talvane-server/mesh-key/v1";

// Eight random bytes give 16 hex characters; if the random source fails, the registration that was
// creating the mesh fails.
Result<std::string> newInstance() {
  std::array<std::uint8_t, 8> bytes{};
  if (Result<void> filled = SecureRandomFill(bytes); !filled) {
    return Errorf("creating mesh: %w", filled.error());
  }
  return HexEncode(bytes);
}

}  // namespace

MeshKey MeshKeyOf(const enrollment::Invite& invite) {
  Sha256Hasher hasher;
  hasher.Update(kMeshKeyLabel);
  hasher.Update(std::string_view("\0", 1));
  hasher.Update(invite.Bytes());
  return hasher.Finish();
}

// A mesh at generation 3 answers "<instance>-3". A mesh recreated under the same key draws a new
// instance, so its revisions differ from the old ones.
std::string Registry::mesh::Revision() const {
  return Format("%s-%d", instance, generation);
}

Registry::Registry(RegistryOptions options) : options_(std::move(options)) {}

Time Registry::Now() const {
  return options_.now ? options_.now() : Time::Now();
}

// bySeen is ordered by (seconds, nanoseconds), so the loop looks only at the oldest member and
// stops at the first one younger than the expiry. A member exactly at the expiry is dropped: with
// a 60 s expiry, seen at 100 s and now at 160 s, the age of 60 s is not below the expiry.
bool Registry::expire(mesh& m, const Time& now) {
  bool dropped = false;
  while (!m.bySeen.empty()) {
    auto oldest = m.members.find(m.bySeen.begin()->second);
    if (now.Sub(oldest->second.lastSeen) < options_.peerExpiry) break;
    remove(m, oldest);
    dropped = true;
  }
  return dropped;
}

// The set is keyed by time and key, so the old entry must be erased before lastSeen changes;
// afterwards the member sits at the newest end.
void Registry::seen(mesh& m, member& who, const Time& now) {
  const std::string& key = who.peer.PublicKey;
  m.bySeen.erase({{who.lastSeen.Unix(), who.lastSeen.Nanosecond()}, key});
  who.lastSeen = now;
  m.bySeen.insert({{now.Unix(), now.Nanosecond()}, key});
}

// The list is only marked stale, because removing one entry would shift the offset of every later
// member.
void Registry::remove(mesh& m, std::map<std::string, member>::iterator gone) {
  removeRoutes(m, gone->second);
  m.bySeen.erase({{gone->second.lastSeen.Unix(), gone->second.lastSeen.Nanosecond()}, gone->first});
  m.members.erase(gone);
  m.listStale = true;
}

// Only prefixes mapped to this member's key are erased, so an IPv4 route shared under
// allowIPv4Collision stays with the member that holds it.
void Registry::removeRoutes(mesh& m, const member& gone) {
  for (const IPPrefix& prefix : gone.peer.AllowedIPs) {
    auto owner = m.routes.find(prefix);
    if (owner != m.routes.end() && owner->second == gone.peer.PublicKey) m.routes.erase(owner);
  }
}

// The offset is taken after the separating comma, so it points at the member's opening quote.
void Registry::appendToList(mesh& m, member& who) {
  if (!m.list.empty()) m.list += ',';
  who.offset = m.list.size();
  m.list += who.quoted;
}

// Take quoted entries "a", "b" and "c", three bytes each, so the list is "a","b","c" and b's
// offset is 4. Then before is "a", with its comma, after is ,"c", and dropping after's comma gives
// ["a","c"]. A sole member gets [].
std::string Registry::othersOf(mesh& m, const std::string& publicKey) {
  // The rebuild runs in key order and renews every offset, which is why joins made while the list
  // is stale skip appending.
  if (m.listStale) {
    m.list.clear();
    for (auto& [key, who] : m.members)
      appendToList(m, who);
    m.listStale = false;
  }
  const member& self = m.members.at(publicKey);
  const std::string_view list = m.list;
  std::string_view before = list.substr(0, self.offset);
  std::string_view after = list.substr(self.offset + self.quoted.size());
  // `before` ends with the comma after its last entry and `after` starts
  // with the one before its first: one of them separates the two halves.
  if (!after.empty()) {
    after.remove_prefix(1);
  } else if (!before.empty()) {
    before.remove_suffix(1);
  }
  std::string answer;
  answer.reserve(before.size() + after.size() + 2);
  answer += '[';
  answer += before;
  answer += after;
  answer += ']';
  return answer;
}

// An unchanged stanza returns early without setting changed, so re-registering the same peer keeps
// the generation. Every limit and route check runs before anything is written, so a refusal leaves
// the mesh as it was.
Result<void> Registry::admit(mesh& m, const Registration& registration, bool& changed) {
  const peer::Peer& joining = registration.peer;
  std::string stanza = peer::RenderWGQuick(joining);
  auto existing = m.members.find(joining.PublicKey);
  if (existing != m.members.end() && existing->second.stanza == stanza) return {};

  std::string quoted = JSONQuote(stanza);
  if (quoted.size() > kMaxQuotedStanzaBytes) return kErrStanzaTooLarge;
  if (existing == m.members.end() && m.members.size() >= kMaxMeshMembers) return kErrMeshFull;
  // The member's own current prefixes are subtracted first: 10 routes in the mesh, 2 of them this
  // member's, and 3 new prefixes give 10 - 2 + 3 = 11 against kMaxMeshRoutes.
  const std::size_t before =
      existing == m.members.end() ? 0 : existing->second.peer.AllowedIPs.size();
  if (m.routes.size() - before + joining.AllowedIPs.size() > kMaxMeshRoutes) return kErrMeshFull;
  // Registered peers own host addresses only (the request parser checks that
  // they are the machine's derived ones), so two routes overlap exactly when
  // they are equal.
  for (const IPPrefix& prefix : joining.AllowedIPs) {
    auto owner = m.routes.find(prefix);
    if (owner == m.routes.end() || owner->second == joining.PublicKey) continue;
    if (!(options_.allowIPv4Collision && prefix.Addr().Is4())) return kErrRouteTaken;
  }

  // A changing member's old routes are released before the new set is claimed, so it can move to
  // an address it did not hold before.
  if (existing != m.members.end()) {
    removeRoutes(m, existing->second);
    m.listStale = true;
  }
  // A shared IPv4 route stays with its first holder.
  for (const IPPrefix& prefix : joining.AllowedIPs)
    m.routes.try_emplace(prefix, joining.PublicKey);
  const bool joined = existing == m.members.end();
  member& slot = m.members[joining.PublicKey];
  slot.peer = joining.Clone();
  slot.stanza = std::move(stanza);
  slot.quoted = std::move(quoted);
  slot.nodeID = registration.nodeID;
  if (joined) {
    // A new member enters bySeen at the zero time so that seen, which Register calls next, finds
    // and replaces this exact entry.
    slot.lastSeen = Time::Zero();
    m.bySeen.insert({{slot.lastSeen.Unix(), slot.lastSeen.Nanosecond()}, joining.PublicKey});
    if (!m.listStale) appendToList(m, slot);
  }
  changed = true;
  return {};
}

// A new mesh lives in a local until admission succeeds, so a refused first registration leaves no
// mesh behind.
Result<Registered> Registry::Register(const Registration& registration) {
  const std::lock_guard lock(mutex_);
  const Time t = Now();

  auto found = meshes_.find(registration.mesh);
  mesh fresh;
  mesh* m = &fresh;
  if (found == meshes_.end()) {
    if (meshes_.size() >= options_.maxMeshes) return kErrTooManyMeshes;
    Result<std::string> instance = newInstance();
    if (!instance) return instance.error();
    fresh.instance = std::move(*instance);
  } else {
    m = &found->second;
  }

  // The generation is bumped before the admission result is checked, so members expired by this
  // call change the revision even when the peer is refused.
  bool changed = expire(*m, t);
  Result<void> admitted = admit(*m, registration, changed);
  if (changed) ++m->generation;
  if (!admitted) return admitted.error();
  seen(*m, m->members.at(registration.peer.PublicKey), t);
  // Moving fresh into the map keeps its member nodes, so m only needs repointing at the stored
  // mesh.
  if (found == meshes_.end())
    m = &meshes_.emplace(registration.mesh, std::move(fresh)).first->second;

  Registered answer;
  answer.time = t;
  answer.revision = m->Revision();
  // An empty client revision never matches; a match skips building the peer list.
  answer.noChanges = !registration.revision.empty() && registration.revision == answer.revision;
  if (!answer.noChanges) answer.peersJSON = othersOf(*m, registration.peer.PublicKey);
  return answer;
}

std::optional<MeshView> Registry::View(const MeshKey& key) {
  const std::lock_guard lock(mutex_);
  auto found = meshes_.find(key);
  if (found == meshes_.end()) return std::nullopt;
  mesh& m = found->second;
  // Expiry here bumps the generation just as a registration would, so a page read after a member
  // lapses shows a new revision.
  if (expire(m, Now())) ++m.generation;
  MeshView view;
  view.revision = m.Revision();
  view.members.reserve(m.members.size());
  for (const auto& [publicKey, member] : m.members)
    view.members.push_back(MemberView{
        .nodeID = member.nodeID, .peer = member.peer.Clone(), .lastSeen = member.lastSeen});
  return view;
}

void Registry::Sweep() {
  const std::lock_guard lock(mutex_);
  const Time t = Now();
  for (auto it = meshes_.begin(); it != meshes_.end();) {
    if (expire(it->second, t)) ++it->second.generation;
    // This erases meshes that were already empty as well as those emptied by this sweep.
    if (it->second.members.empty()) {
      it = meshes_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t Registry::MeshCount() const {
  const std::lock_guard lock(mutex_);
  return meshes_.size();
}

}  // namespace tvn::server
