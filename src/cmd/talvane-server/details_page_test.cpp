/*
 * Tests that HTMLEscape replaces exactly five characters and that DetailsPage escapes every value
 * taken from a registration. It also checks that an empty mesh shows the notice without a table
 * and that a missing endpoint shows as "none".
 */
#include "cmd/talvane-server/details_page.h"

#include <gtest/gtest.h>

#include <string>

namespace tvn::server {
namespace {

TEST(HTMLEscapeTest, EscapesTheFiveSpecialCharacters) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // "&amp;" becomes "&amp;amp;": text that is already escaped is escaped again, because nothing
  // detects prior escaping.
  const Case cases[] = {
      {"", ""},
      {"plain text é", "plain text é"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a & b", "a &amp; b"},
      {"&amp;", "&amp;amp;"},
      {"\"quoted\"", "&quot;quoted&quot;"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HTMLEscape(c.text), c.escaped) << c.text;
}

TEST(DetailsPageTest, EscapesEveryRegisteredText) {
  MeshView mesh;
  mesh.revision = "<rev>";
  MemberView member;
  member.nodeID = "node-<b>";
  member.peer.PublicKey = "key\"&'";
  member.peer.AllowedIPs = {IPPrefix::Parse("10.1.2.3/32").value()};
  member.peer.Endpoint = "<img src=x>:1";
  member.lastSeen = Time::FromUnix(1'800'000'000, 0);
  mesh.members.push_back(member);
  const std::string page = DetailsPage(mesh, Time::FromUnix(1'800'000'060, 0));

  // None of the raw forms may appear anywhere on the page, including in the summary line.
  for (const std::string raw : {"<rev>", "<b>", "key\"&'", "<img"})
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  // lastSeen has no fraction, and the page writes no fractional seconds; "now" sixty seconds later
  // shows as 08:01:00Z.
  for (const std::string escaped :
       {"revision &lt;rev&gt;", "<td>node-&lt;b&gt;</td>", "<td>key&quot;&amp;&#39;</td>",
        "<td>&lt;img src=x&gt;:1</td>", "<td>10.1.2.3/32</td>", "<td>2027-01-15T08:00:00Z</td>",
        "1 machines", "as of 2027-01-15T08:01:00Z"})
    EXPECT_NE(page.find(escaped), std::string::npos) << escaped;
  // The only markup is the page's own.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
}

TEST(DetailsPageTest, SaysSoWhenNoMachineIsLeft) {
  MeshView mesh;
  mesh.revision = "r-3";
  const std::string page = DetailsPage(mesh, Time::FromUnix(1'800'000'000, 0));
  EXPECT_NE(page.find("No machine has registered recently."), std::string::npos);
  // Without members no table is written, even though a revision is set.
  EXPECT_EQ(page.find("<table>"), std::string::npos);
}

TEST(DetailsPageTest, ShowsAMissingEndpointAsNone) {
  MeshView mesh;
  MemberView member;
  member.nodeID = "node-1";
  member.peer.AllowedIPs = {IPPrefix::Parse("fd00::1/128").value()};
  mesh.members.push_back(member);
  const std::string page = DetailsPage(mesh, Time::FromUnix(1'800'000'000, 0));
  // The two cells are adjacent in header order, so both the address and the missing endpoint are
  // checked in place.
  EXPECT_NE(page.find("<td>fd00::1/128</td><td>none</td>"), std::string::npos);
}

}  // namespace
}  // namespace tvn::server
