/*
 * Converts the whole on-disk controller state between its JSON text and diskState. Decoding parses
 * the text once to read the version, checkpoints and Network Keys. It then rescans the same text
 * with a small scanner to keep each enrollment record as the exact bytes stored. Any broken
 * invariant refuses the whole state as corrupt. Encoding copies the records back verbatim beside
 * freshly written checkpoints and keys, into a buffer sized up front.
 */
#include "platform/windowsstate/disk_state.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json.h"
#include "base/json_writer.h"
#include "core/peer/peer.h"
#include "platform/windowsstate/errors.h"

namespace tvn::windowsstate {
namespace {

// The most a character grows when JSON-escaped ("\u00xx", or "\ufffd" for a
// byte of invalid UTF-8).
constexpr std::size_t kEscapeGrowth = 6;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && isSpace(text[at]))
    ++at;
  return at;
}

// Just past the string literal that starts at `at`.
std::size_t skipString(std::string_view text, std::size_t at) {
  // At starts on the opening quote; a backslash skips the next character, so the escaped quote in
  // "a\"b" does not end the literal; an unterminated one runs to the end.
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

// Just past the value that starts at `at`.
std::size_t skipValue(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  const char first = text[at];
  if (first == '"') return skipString(text, at);
  if (first == '{' || first == '[') {
    // Depth counts braces and brackets alike; strings are skipped whole, so the '}' inside
    // {"a":"}"} is not counted.
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = skipString(text, at);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return at + 1;
      }
      ++at;
    }
    return text.size();
  }
  // A number, true, false or null ends at whitespace, a comma or a closing bracket: in 12,3 the
  // value is 12.
  while (at < text.size() && !isSpace(text[at]) && text[at] != ',' && text[at] != '}' &&
         text[at] != ']')
    ++at;
  return at;
}

// A member name as JSON reads it, escapes and all.
std::string decodeName(std::string_view literal) {
  const std::string_view inner = literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0);
  const bool plain = std::all_of(inner.begin(), inner.end(), [](char c) {
    return c != '\\' && static_cast<unsigned char>(c) < 0x80;
  });
  if (plain) return std::string(inner);
  Result<nlohmann::json> decoded = ParseJSONValue(literal);
  if (!decoded || !decoded->is_string()) return {};
  return decoded->get<std::string>();
}

// Calls visit(name, value text) for each member of the object at `at`.
template <class Fn>
void forEachMember(std::string_view text, std::size_t at, Fn&& visit) {
  at = skipSpace(text, at + 1);  // past '{'
  while (at < text.size() && text[at] == '"') {
    const std::size_t name_end = skipString(text, at);
    const std::string name = decodeName(text.substr(at, name_end - at));
    at = skipSpace(text, skipSpace(text, name_end) + 1);  // past ':'
    const std::size_t value_end = skipValue(text, at);
    visit(name, text.substr(at, value_end - at));
    at = skipSpace(text, value_end);
    if (at >= text.size() || text[at] != ',') return;
    at = skipSpace(text, at + 1);
  }
}

Result<void> readCheckpoint(const nlohmann::json& value, checkpoint::Checkpoint& out) {
  ObjectReader reader(value, "diskCheckpoint");
  reader.Text("revision", out.Revision);
  reader.Text("snapshot_digest", out.SnapshotDigest);
  reader.Text("scope_digest", out.ScopeDigest);
  reader.Bool("pending", out.Pending);
  return reader.Finish();
}

// The members as read, before the invariants are checked.
struct readState {
  std::uint64_t version = 0;
  std::vector<std::string> enrollmentIDs;
  std::map<std::string, checkpoint::Checkpoint> checkpoints;
  std::map<std::string, secretText> networkKeys;
};

Result<readState> readMembers(const nlohmann::json& value) {
  ObjectReader reader(value, "diskState");
  if (reader.IsNull()) return ErrCorruptState;
  readState read;
  reader.Uint64("version", read.version);
  const Presence enrollments =
      reader.Map("enrollments", [&](const std::string& id, const nlohmann::json&) -> Result<void> {
        // Only the ids are taken here; the record values are read later from the raw text so that
        // their exact bytes are kept.
        read.enrollmentIDs.push_back(id);
        return {};
      });
  const Presence checkpoints = reader.Map(
      "checkpoints", [&](const std::string& id, const nlohmann::json& member) -> Result<void> {
        checkpoint::Checkpoint stored;
        if (!readCheckpoint(member, stored)) return ErrCorruptState;
        read.checkpoints.insert_or_assign(id, std::move(stored));
        return {};
      });
  reader.Map(
      "network_keys", [&](const std::string& id, const nlohmann::json& member) -> Result<void> {
        if (!member.is_string()) return ErrCorruptState;
        read.networkKeys.insert_or_assign(id, secretText(member.get_ref<const std::string&>()));
        return {};
      });
  if (!reader.Finish()) return ErrCorruptState;
  // Enrollments and checkpoints must be present even when empty; network_keys may be absent, and
  // encodeState leaves it out when there are no keys.
  if (enrollments != Presence::kPresent || checkpoints != Presence::kPresent) {
    return ErrCorruptState;
  }
  return read;
}

void appendCheckpoint(std::string& out, const checkpoint::Checkpoint& stored) {
  out.push_back('{');
  bool first = true;
  const auto member = [&](std::string_view key) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONQuoted(out, key);
    out.push_back(':');
  };
  // Empty strings and a false pending flag are left out, so the zero checkpoint encodes as {} and
  // one with revision r1 and pending set as {"revision":"r1","pending":true}.
  if (!stored.Revision.empty()) {
    member("revision");
    AppendJSONQuoted(out, stored.Revision);
  }
  if (!stored.SnapshotDigest.empty()) {
    member("snapshot_digest");
    AppendJSONQuoted(out, stored.SnapshotDigest);
  }
  if (!stored.ScopeDigest.empty()) {
    member("scope_digest");
    AppendJSONQuoted(out, stored.ScopeDigest);
  }
  if (stored.Pending) {
    member("pending");
    out += "true";
  }
  out.push_back('}');
}

// An upper bound of the encoded size, so that the buffer never grows.
std::size_t encodedSizeBound(const diskState& state) {
  // 128 covers the fixed section names and braces. Records are copied unescaped, so only ids grow;
  // 8 covers an id's quotes, colon and comma. A 10-byte id counts as 60.
  std::size_t size = 128;
  for (const auto& [id, stored] : state.enrollments)
    size += kEscapeGrowth * id.size() + stored.record.Size() + 8;
  for (const auto& [id, stored] : state.checkpoints) {
    // 96 covers a checkpoint's member names and punctuation: with all four members present they
    // take 73 bytes, counting the id's quotes, colon and comma.
    size += kEscapeGrowth * (id.size() + stored.Revision.size() + stored.SnapshotDigest.size() +
                             stored.ScopeDigest.size()) +
            96;
  }
  for (const auto& [id, key] : state.networkKeys)
    size += kEscapeGrowth * (id.size() + key.Size()) + 8;
  return size;
}

bool isObjectText(std::string_view text) {
  return text.size() >= 2 && text.front() == '{' && text.back() == '}';
}

}  // namespace

std::map<std::string, std::string_view> rawMemberValues(std::string_view text,
                                                        std::string_view name) {
  std::map<std::string, std::string_view> values;
  // The scan does no validation; decodeState has already parsed this text as JSON before calling.
  const std::size_t start = skipSpace(text, 0);
  if (start >= text.size() || text[start] != '{') return values;
  forEachMember(text, start, [&](const std::string& member, std::string_view value) {
    if (member != name) return;
    // A later member of the same name replaces what an earlier one gave, and a value that is not
    // an object leaves the map empty.
    values.clear();
    if (value.empty() || value.front() != '{') return;
    forEachMember(value, 0, [&](const std::string& key, std::string_view raw) {
      values.insert_or_assign(key, raw);
    });
  });
  return values;
}

Result<diskState> decodeState(std::string_view text) {
  Result<nlohmann::json> parsed = ParseJSONValue(text);
  // Any parse failure becomes ErrCorruptState; the parser's own error is not passed on.
  if (!parsed) return ErrCorruptState;
  const ZeroJSONOnExit zero_parsed(*parsed);
  Result<readState> read = readMembers(*parsed);
  if (!read) return ErrCorruptState;
  if (read->version != kStateVersion) return ErrCorruptState;
  if (read->enrollmentIDs.size() > kMaxEnrollments) return ErrCorruptState;

  diskState state;
  // Rescanning the original text keeps each record as written on disk, so a later save writes back
  // those same bytes.
  const std::map<std::string, std::string_view> records = rawMemberValues(text, "enrollments");
  for (const std::string& id : read->enrollmentIDs) {
    const auto raw = records.find(id);
    if (raw == records.end()) return ErrCorruptState;
    Result<meshprofile::Enrollment> parsed_record = meshprofile::ParseRecord(raw->second);
    // A record must name the mesh it is filed under; one filed under another id is corrupt.
    if (!parsed_record || parsed_record->Profile().ID != id) return ErrCorruptState;
    state.enrollments.emplace(
        id, storedEnrollment{secretText(std::string(raw->second)), std::move(*parsed_record)});
  }
  for (const auto& [id, stored] : read->checkpoints) {
    // Checkpoints and keys of meshes that are not stored make the whole state corrupt rather than
    // being dropped.
    if (!state.enrollments.contains(id) || !stored.Validate()) return ErrCorruptState;
  }
  for (const auto& [id, key] : read->networkKeys) {
    if (!state.enrollments.contains(id) || !peer::checkKey(key.View())) return ErrCorruptState;
  }
  state.checkpoints = std::move(read->checkpoints);
  state.networkKeys = std::move(read->networkKeys);
  return state;
}

Result<secretText> encodeState(const diskState& state) {
  std::string out;
  // Reserving the bound keeps the buffer from reallocating, which would free earlier copies of key
  // text without zeroing them.
  out.reserve(encodedSizeBound(state));
  out += "{\"version\":";
  out += std::to_string(kStateVersion);
  out += ",\"enrollments\":{";
  bool first = true;
  for (const auto& [id, stored] : state.enrollments) {
    if (!isObjectText(stored.record.View())) {
      // The partial output may already hold records, so it is zeroed before the error is returned.
      SecureZero(out);
      return ErrEncodingState;
    }
    if (!first) out.push_back(',');
    first = false;
    AppendJSONQuoted(out, id);
    out.push_back(':');
    out += stored.record.View();
  }
  out += "},\"checkpoints\":{";
  first = true;
  for (const auto& [id, stored] : state.checkpoints) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONQuoted(out, id);
    out.push_back(':');
    appendCheckpoint(out, stored);
  }
  out.push_back('}');
  if (!state.networkKeys.empty()) {
    out += ",\"network_keys\":{";
    first = true;
    for (const auto& [id, key] : state.networkKeys) {
      if (!first) out.push_back(',');
      first = false;
      AppendJSONQuoted(out, id);
      out.push_back(':');
      AppendJSONQuoted(out, key.View());
    }
    out.push_back('}');
  }
  out.push_back('}');
  return secretText(std::move(out));
}

}  // namespace tvn::windowsstate
