/*
 * Builds the mesh details page as one HTML string: a summary line, then either a notice or a table
 * with one row per member. Every value is passed through appendEscaped on its way in, and a time
 * that cannot be formatted shows as "unknown".
 */
#include "cmd/talvane-server/details_page.h"

#include "base/format.h"
#include "core/peer/peer.h"

namespace tvn::server {

namespace {

// Works byte by byte: no byte of a multi-byte UTF-8 sequence equals one of the five characters, so
// text such as "é" is copied unchanged.
void appendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

void cell(std::string& out, std::string_view text) {
  out += "<td>";
  appendEscaped(out, text);
  out += "</td>";
}

// A failed format gives "unknown" for that one cell instead of failing the whole page.
std::string timeText(const Time& time) {
  return FormatRFC3339(time.UTC()).value_or("unknown");
}

}  // namespace

std::string HTMLEscape(std::string_view text) {
  std::string out;
  // The input size is only a lower bound, since each escape makes the text longer.
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

std::string DetailsPage(const MeshView& mesh, const Time& now) {
  std::string out;
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Talvane mesh</title>\n</head>\n<body>\n<h1>Talvane mesh</h1>\n<p>";
  // The summary is escaped as a whole because the revision comes from registrations; the count is
  // members.size() and is not pluralized.
  appendEscaped(out, Format("%d machines, revision %s, as of %s", mesh.members.size(),
                            mesh.revision, timeText(now)));
  out += "</p>\n";
  if (mesh.members.empty()) {
    out += "<p>No machine has registered recently.</p>\n";
  } else {
    out +=
        "<table>\n<tr><th>Machine</th><th>Public key</th><th>Addresses</th>"
        "<th>Endpoint</th><th>Last seen (UTC)</th></tr>\n";
    for (const MemberView& member : mesh.members) {
      out += "<tr>";
      cell(out, member.nodeID);
      cell(out, member.peer.PublicKey);
      cell(out, peer::joinPrefixes(member.peer.AllowedIPs));
      // An empty endpoint shows as "none" rather than as an empty cell.
      cell(out, member.peer.Endpoint.empty() ? "none" : member.peer.Endpoint);
      cell(out, timeText(member.lastSeen));
      out += "</tr>\n";
    }
    out += "</table>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace tvn::server
