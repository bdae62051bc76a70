/*
 * Builds the JSON body of a registration request, decodes the server's registration answers and
 * API metadata, and checks an answer against the request that produced it. Each decoder reads
 * exactly one JSON value through decodeOne and refuses anything but white space after it. A
 * registration answer first goes through the plain scanner and falls back to the general reader
 * only when the scanner gives up. Metadata always uses the general reader. The readers record
 * whether peers was absent, null or present, which validateResponse needs to tell a full snapshot
 * from a no-change answer.
 */
#include "protocol/v1/wire.h"

#include <utility>

#include "base/format.h"
#include "base/json_writer.h"
#include "core/checkpoint/checkpoint.h"

namespace tvn::v1 {

namespace {

// Decodes the first JSON value of `text` with `read`, then requires that
// nothing but white space follows; `label` names the body in the errors.
template <class Fn>
Result<void> decodeOne(std::string_view text, std::string_view label, Fn&& read) {
  // ParseJSONPrefix yields the first value and the rest of the text.
  auto first = ParseJSONPrefix(text);
  if (!first) {
    return Errorf("decoding %s: %w", label, first.error());
  }
  if (auto decoded = read(first->value); !decoded) {
    return Errorf("decoding %s: %w", label, decoded.error());
  }
  // Finding a second value is itself the error, so a body such as {} 1 fails here.
  auto second = ParseJSONPrefix(first->rest);
  if (second) {
    return Errorf("decoding %s: trailing JSON value", label);
  }
  // Only the no-value error means the rest held nothing; any other parse error is reported as bad
  // trailing data.
  if (!second.error().Is(kErrJSONNoValue)) {
    return Errorf("decoding %s trailing data: %w", label, second.error());
  }
  return {};
}

Result<std::string> stringElement(const nlohmann::json& element) {
  // A null element reads as an empty string rather than failing.
  if (element.is_null()) return std::string();
  if (!element.is_string()) {
    return Errorf("json: cannot unmarshal %s into Go value of type string", element.type_name());
  }
  return element.get<std::string>();
}

Result<std::int64_t> integerElement(const nlohmann::json& element) {
  if (element.is_number_integer() && !element.is_number_unsigned()) {
    return element.get<std::int64_t>();
  }
  // Unsigned values are accepted only up to INT64_MAX, so 9223372036854775808 fails; non-integers
  // such as 1.5 fail too.
  if (element.is_number_unsigned() &&
      element.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(element.get<std::uint64_t>());
  }
  return Errorf("json: cannot unmarshal %s into Go value of type int", element.type_name());
}

}  // namespace

// node_id and revision are left out when empty, and last_updated when unset; with all three
// missing, only uuid and peer are written.
Result<std::string> marshalRequest(const request& body) {
  JSONWriter writer;
  writer.BeginObject().Key("uuid").String(body.uuid);
  if (!body.node_id.empty()) writer.Key("node_id").String(body.node_id);
  writer.Key("peer").String(body.peer);
  if (!body.revision.empty()) writer.Key("revision").String(body.revision);
  if (body.last_updated) {
    // A time the formatter refuses fails the whole request.
    auto text = FormatRFC3339Nano(*body.last_updated);
    if (!text) {
      return Errorf("json: error calling MarshalJSON for type time.Time: %w", text.error());
    }
    writer.Key("last_updated").String(*text);
  }
  writer.EndObject();
  return writer.Take();
}

Result<response> decodeResponse(std::string_view text) {
  // The scanner returns nothing, rather than an error, for any form it does not handle, so that
  // the general reader produces the errors.
  if (std::optional<response> plain = scanPlainResponse(text)) return std::move(*plain);
  return decodeResponseGeneral(text);
}

Result<response> decodeResponseGeneral(std::string_view text) {
  response answer;
  auto decoded = decodeOne(text, "response", [&](const nlohmann::json& value) -> Result<void> {
    ObjectReader reader(value, "v1.response");
    // peersPresence keeps an absent or null peers apart from an empty array.
    answer.peersPresence = reader.Array("peers", [&](const nlohmann::json& element) {
      auto stanza = stringElement(element);
      if (!stanza) return Result<void>(std::unexpected(stanza.error()));
      answer.peers.push_back(std::move(*stanza));
      return Result<void>();
    });
    std::string time_text;
    // time is parsed only when it is present as a string; an unparsable time fails the read.
    if (reader.Text("time", time_text) == Presence::kPresent) {
      auto parsed = ParseRFC3339(time_text);
      if (!parsed) {
        reader.Fail(parsed.error());
      } else {
        answer.time = *parsed;
      }
    }
    reader.Bool("no_changes", answer.no_changes);
    reader.Text("revision", answer.revision);
    return reader.Finish();
  });
  if (!decoded) return decoded.error();
  return answer;
}

Result<metadataResponse> decodeMetadata(std::string_view text) {
  metadataResponse meta;
  auto decoded = decodeOne(text, "API metadata", [&](const nlohmann::json& value) -> Result<void> {
    ObjectReader reader(value, "v1.metadataResponse");
    reader.Text("protocol", meta.protocol);
    if (const nlohmann::json* version = reader.Value("protocol_version");
        version != nullptr && !version->is_null()) {
      auto number = integerElement(*version);
      if (!number) {
        reader.Fail(number.error());
      } else {
        meta.protocol_version = *number;
      }
    }
    reader.Array("registration_versions", [&](const nlohmann::json& element) {
      // A null element becomes version 0 instead of an error.
      if (element.is_null()) {
        meta.registration_versions.push_back(0);
        return Result<void>();
      }
      auto number = integerElement(element);
      if (!number) return Result<void>(std::unexpected(number.error()));
      meta.registration_versions.push_back(*number);
      return Result<void>();
    });
    reader.Texts("stun_servers", meta.stun_servers);
    return reader.Finish();
  });
  if (!decoded) return decoded.error();
  return meta;
}

Result<void> validateResponse(const response& answer, const request& sent) {
  // The revision is checked first, whatever kind of answer this is.
  if (auto valid = checkpoint::ValidateRevision(answer.revision); !valid) {
    return valid.error();
  }
  if (!answer.no_changes) {
    // {"peers":null} and an answer without peers both fail here, while {"peers":[]} passes as a
    // full snapshot.
    if (answer.peersPresence != Presence::kPresent) {
      return Error::New("full snapshot response must include a peers array");
    }
    return {};
  }
  // A revision answered with no_changes must equal the one sent, so rev-1 against a request
  // without a revision fails. Without a revision, the request must have had a time and no
  // revision.
  if (!answer.revision.empty()) {
    if (sent.revision.empty() || sent.revision != answer.revision) {
      return Error::New("no_changes revision does not match the requested revision");
    }
  } else if (!sent.revision.empty() || !sent.last_updated) {
    return Error::New("legacy no_changes requires a timestamp-based request without a revision");
  }
  // A null peers leaves the list empty, so no_changes with peers null passes here.
  if (!answer.peers.empty()) {
    return Error::New("no_changes response must not include peers");
  }
  return {};
}

}  // namespace tvn::v1
