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
  // Written by hand around the member list, which may be megabytes long:
  // one buffer of the right size, and the list copied into it once.
  std::string body;
  body.reserve(registered.peersJSON.size() + time->size() + registered.revision.size() * 6 + 64);
  body += '{';
  if (!registered.noChanges) {
    body += "\"peers\":";
    body += registered.peersJSON;
    body += ',';
  }
  body += "\"time\":";
  AppendJSONQuoted(body, *time);
  body += registered.noChanges ? ",\"no_changes\":true" : ",\"no_changes\":false";
  body += ",\"revision\":";
  AppendJSONQuoted(body, registered.revision);
  body += '}';
  return body;
}

}  // namespace tvn::server
