#include "cmd/talvane-server/answers.h"

#include "base/format.h"
#include "base/json_writer.h"
#include "base/rfc3339.h"

namespace tvn::server {

std::string MetadataBody(std::span<const std::string> stunServers) {
  JSONWriter writer;
  writer.BeginObject().Key("protocol").String("talvane").Key("protocol_version").Uint(1);
  writer.Key("registration_versions").BeginArray().Uint(1).EndArray();
  writer.Key("stun_servers").BeginArray();
  for (const std::string& server : stunServers)
    writer.String(server);
  writer.EndArray().EndObject();
  return writer.Take();
}

Result<std::string> RegistrationBody(const Registered& registered) {
  Result<std::string> time = FormatRFC3339Nano(registered.time.UTC());
  if (!time) return Errorf("writing answer time: %w", time.error());
  JSONWriter writer;
  writer.BeginObject();
  if (!registered.noChanges) writer.Key("peers").Raw(registered.peersJSON);
  writer.Key("time").String(*time);
  writer.Key("no_changes").Bool(registered.noChanges);
  writer.Key("revision").String(registered.revision);
  writer.EndObject();
  return writer.Take();
}

}  // namespace tvn::server
