// The two records of the controller's pipe and their one-line JSON form.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/secret.h"
#include "cmd/talvane/pipe/windows_pipe.h"

namespace tvn::program {
namespace {

// The most a JSON string can take for `text`: every byte may become a
// six-character escape, plus the quotes.
std::size_t quotedBound(std::string_view text) {
  return text.size() * 6 + 2;
}

// Appends `,"key":` (no comma before the first member).
void appendKey(std::string& out, std::string_view key) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  appendKey(out, key);
  AppendJSONQuoted(out, value);
}

void appendNumber(std::string& out, std::string_view key, std::uint16_t value) {
  if (value == 0) return;
  appendKey(out, key);
  out += std::to_string(value);
}

}  // namespace

windowsPipeRequest::~windowsPipeRequest() {
  SecureZero(MeshToken);
  SecureZero(NetworkKey);
}

std::string encodeWindowsPipeRequest(const windowsPipeRequest& request) {
  // Built in a buffer large enough from the start: growing would leave
  // copies of the Mesh Token or the Network Key in freed memory.
  constexpr std::size_t kKeysAndNumbers = 192;
  std::string out;
  out.reserve(kKeysAndNumbers + quotedBound(request.Operation) + quotedBound(request.MeshToken) +
              quotedBound(request.TalvaneOrigin) + quotedBound(request.Endpoint) +
              quotedBound(request.ProfileID) + quotedBound(request.NetworkKey));
  out += '{';
  appendKey(out, "operation");
  AppendJSONQuoted(out, request.Operation);
  appendText(out, "mesh_token", request.MeshToken);
  appendText(out, "talvane_origin", request.TalvaneOrigin);
  appendText(out, "endpoint", request.Endpoint);
  appendNumber(out, "listen_port", request.ListenPort);
  appendNumber(out, "persistent_keepalive", request.PersistentKeepalive);
  appendText(out, "profile_id", request.ProfileID);
  appendText(out, "network_key", request.NetworkKey);
  out += "}\n";
  return out;
}

windowsPipeResponse::~windowsPipeResponse() {
  if (!State.Meshes) return;
  for (menuMesh& mesh : *State.Meshes)
    SecureZero(mesh.Token);
}

std::string encodeWindowsPipeResponse(const windowsPipeResponse& response) {
  JSONWriter writer;
  writer.BeginObject().Key("ok").Bool(response.OK);
  if (!response.Error.empty()) writer.Key("error").String(response.Error);
  writer.Key("state");
  writeMenuStateJSON(writer, response.State);
  if (response.Created) writer.Key("created").Bool(true);
  if (response.Health) {
    writer.Key("health");
    writeHealthStateJSON(writer, *response.Health);
  }
  writer.EndObject();
  std::string body = writer.Take();
  // The line feed goes into a buffer sized for it: growing the body would
  // leave a copy of its Mesh Tokens in freed memory.
  std::string out;
  out.reserve(body.size() + 1);
  out.append(body).push_back('\n');
  SecureZero(body);
  return out;
}

Result<windowsPipeRequest> decodeWindowsPipeRequest(std::string_view text) {
  Result<JSONPrefix> parsed = ParseJSONPrefix(text);
  if (!parsed) return parsed.error();
  const ZeroJSONOnExit zeroParsed(parsed->value);
  // Filled in place: a request given up half read zeroes its secrets as it
  // goes.
  windowsPipeRequest request;
  ObjectReader reader(parsed->value, "windowsPipeRequest");
  reader.Text("operation", request.Operation);
  reader.Text("mesh_token", request.MeshToken);
  reader.Text("talvane_origin", request.TalvaneOrigin);
  reader.Text("endpoint", request.Endpoint);
  reader.Uint16("listen_port", request.ListenPort);
  reader.Uint16("persistent_keepalive", request.PersistentKeepalive);
  reader.Text("profile_id", request.ProfileID);
  reader.Text("network_key", request.NetworkKey);
  if (Result<void> done = reader.Finish(); !done) return done.error();
  return request;
}

Result<windowsPipeResponse> decodeWindowsPipeResponse(std::string_view text) {
  Result<JSONPrefix> parsed = ParseJSONPrefix(text);
  if (!parsed) return parsed.error();
  const ZeroJSONOnExit zeroParsed(parsed->value);
  windowsPipeResponse response;
  ObjectReader reader(parsed->value, "windowsPipeResponse");
  reader.Bool("ok", response.OK);
  reader.Text("error", response.Error);
  // A missing or null state is the zero state.
  if (const nlohmann::json* state = reader.Value("state"); state != nullptr && !state->is_null()) {
    Result<menuState> read = readMenuStateJSON(*state);
    if (!read)
      reader.Fail(read.error());
    else
      response.State = std::move(*read);
  }
  reader.Bool("created", response.Created);
  if (const nlohmann::json* health = reader.Value("health");
      health != nullptr && !health->is_null()) {
    Result<healthState> read = readHealthStateJSON(*health);
    if (!read)
      reader.Fail(read.error());
    else
      response.Health = std::move(*read);
  }
  if (Result<void> done = reader.Finish(); !done) return done.error();
  return response;
}

}  // namespace tvn::program
