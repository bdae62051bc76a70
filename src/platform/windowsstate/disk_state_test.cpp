/*
 * Checks how the state's JSON text is read, written and scanned, using texts built by hand from
 * test enrollments. A state that is already canonical must decode and then encode back to the same
 * bytes. An accepted variant, such as one with added white space, reordered members or an empty
 * network_keys, must encode to the canonical form. Each broken invariant must fail as
 * ErrCorruptState. A record that is not an object must stop encoding. rawMemberValues must return
 * each value's exact bytes under its decoded name.
 */
#include "platform/windowsstate/disk_state.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/windowsstate/errors.h"
#include "platform/windowsstate/test_enrollments.h"

namespace tvn::windowsstate {
namespace {

using test::TestCheckpoint;
using test::TestEnrollment;
using test::TestNetworkKey;
using test::TestRecord;

// On failure this records a non-fatal expectation failure and returns a default Enrollment, so the
// test goes on and reports more. Passing 1 as `version` yields a version 1 record, which the
// upgrade test needs.
meshprofile::Enrollment MustEnrollment(std::uint32_t index,
                                       const meshprofile::EnrollmentOptions& options = {},
                                       std::uint16_t version = 2) {
  Result<meshprofile::Enrollment> made = TestEnrollment(index, options, version);
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  return made.value_or(meshprofile::Enrollment());
}

// Replaces only the first occurrence. If `from` is absent, the expectation fails and the text
// comes back unchanged, so a case whose edit did not apply is reported instead of quietly testing
// the unedited text.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Adds no escaping, so it gives valid JSON only for texts that hold no quote or backslash.
std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// Two meshes: the first with a checkpoint and a Network Key.
struct Sample {
  meshprofile::Enrollment first = MustEnrollment(1, {.ListenPort = 50001});
  meshprofile::Enrollment second = MustEnrollment(2);
  std::string firstID = first.Profile().ID;
  std::string secondID = second.Profile().ID;
  // The revision "r7" and the pending flag true match the literals in CheckpointText, so that text
  // is this checkpoint's canonical form.
  checkpoint::Checkpoint checkpoint = TestCheckpoint(1, "r7", true);

  std::string CheckpointText() const {
    return R"({"revision":"r7","snapshot_digest":")" + checkpoint.SnapshotDigest +
           R"(","scope_digest":")" + checkpoint.ScopeDigest + R"(","pending":true})";
  }

  // The members are written in byte order of the profile IDs.
  std::string EnrollmentsText() const {
    // std::map orders the IDs by comparing their bytes, which is the order encodeState writes. The
    // loop below therefore yields the canonical member order whichever profile ID sorts first.
    std::map<std::string, std::string> records = {{firstID, TestRecord(first)},
                                                  {secondID, TestRecord(second)}};
    std::string text = "{";
    for (const auto& [id, record] : records) {
      // A size above 1 means a member already follows the opening brace, so every member but the
      // first gets a leading comma.
      if (text.size() > 1) text += ",";
      text += Quoted(id) + ":" + record;
    }
    return text + "}";
  }

  // Compact, with the members in format order and network_keys present because a key is set. This
  // is exactly what encodeState writes, which SampleRoundTrips checks.
  std::string Text() const {
    return R"({"version":1,"enrollments":)" + EnrollmentsText() + R"(,"checkpoints":{)" +
           Quoted(firstID) + ":" + CheckpointText() + R"(},"network_keys":{)" + Quoted(firstID) +
           ":" + Quoted(TestNetworkKey(1)) + "}}";
  }
};

// A state of `count` meshes and nothing else.
std::string ManyText(std::size_t count) {
  std::string text = R"({"version":1,"enrollments":{)";
  std::map<std::string, std::string> records;
  // Indices start at 100. emplace keeps the first of equal IDs, so `count` records come out only
  // if these enrollments have distinct profile IDs.
  for (std::uint32_t i = 0; i < count; ++i) {
    const meshprofile::Enrollment e = MustEnrollment(100 + i);
    records.emplace(e.Profile().ID, TestRecord(e));
  }
  for (const auto& [id, record] : records) {
    // The text ends in '{' only before the first record, which is the one that gets no comma.
    if (text.back() != '{') text += ",";
    text += Quoted(id) + ":" + record;
  }
  // No network_keys member, matching the canonical form of a state without keys.
  return text + R"(},"checkpoints":{}})";
}

// The limit itself is accepted and written back unchanged. kMaxEnrollments + 1 appears among the
// corrupt cases below.
TEST(DiskStateTest, ThirtyTwoEnrollmentsAreTheMost) {
  const std::string text = ManyText(kMaxEnrollments);
  Result<diskState> state = decodeState(text);
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->enrollments.size(), kMaxEnrollments);
  Result<secretText> written = encodeState(*state);
  ASSERT_TRUE(written.has_value());
  // Byte equality shows the output is compact and sorted, not merely equivalent JSON.
  EXPECT_EQ(written->View(), text);
}

TEST(DiskStateTest, SampleRoundTrips) {
  const Sample sample;
  const std::string text = sample.Text();
  Result<diskState> state = decodeState(text);
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  ASSERT_EQ(state->enrollments.size(), 2u);
  EXPECT_TRUE(state->enrollments.at(sample.firstID).enrollment.Equal(sample.first));
  EXPECT_TRUE(state->enrollments.at(sample.secondID).enrollment.Equal(sample.second));
  // The stored record keeps the exact text it was read from, not a rewrite of the parsed
  // enrollment.
  EXPECT_EQ(state->enrollments.at(sample.firstID).record.View(), TestRecord(sample.first));
  ASSERT_EQ(state->checkpoints.size(), 1u);
  EXPECT_EQ(state->checkpoints.at(sample.firstID), sample.checkpoint);
  ASSERT_EQ(state->networkKeys.size(), 1u);
  EXPECT_EQ(state->networkKeys.at(sample.firstID).View(), TestNetworkKey(1));

  Result<secretText> written = encodeState(*state);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->View(), text);
}

TEST(DiskStateTest, VersionOneRecordIsUpgradedInMemoryAndWrittenAsStored) {
  const meshprofile::Enrollment v1 = MustEnrollment(3, {}, 1);
  const std::string record = TestRecord(v1);
  // Guards the premise: if the record did not carry version 1, the upgrade checks below would pass
  // without testing anything.
  ASSERT_NE(record.find(R"("version":1,)"), std::string::npos);
  const std::string id = v1.Profile().ID;
  const std::string text =
      R"({"version":1,"enrollments":{)" + Quoted(id) + ":" + record + R"(},"checkpoints":{}})";

  Result<diskState> state = decodeState(text);
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  // In memory the enrollment reports record version 2. The next line shows its stored text is
  // still the version 1 record.
  EXPECT_EQ(state->enrollments.at(id).enrollment.RecordVersion(), 2);
  EXPECT_EQ(state->enrollments.at(id).record.View(), record);
  Result<secretText> written = encodeState(*state);
  ASSERT_TRUE(written.has_value());
  // Re-encoding copies the stored record, so the file written back still holds version 1.
  EXPECT_EQ(written->View(), text);
}

TEST(DiskStateTest, AcceptedVariantsAreWrittenCanonically) {
  const Sample sample;
  // None of these cases sets a Network Key, so the canonical form leaves out network_keys
  // entirely.
  const std::string canonical_without_keys =
      R"({"version":1,"enrollments":)" + sample.EnrollmentsText() + R"(,"checkpoints":{}})";
  const struct {
    std::string name;
    std::string text;
    std::string canonical;
  } cases[] = {
      {"white space between members",
       " \r\n{ \"version\" : 1 ,\n\t\"enrollments\" : " +
           Replace(Replace(sample.EnrollmentsText(), "{", "{ \n"), ":{", " :\t{") +
           " , \"checkpoints\" : { } }\n",
       canonical_without_keys},
      {"network_keys null", Replace(canonical_without_keys, "{}}", "{},\"network_keys\":null}"),
       canonical_without_keys},
      {"network_keys empty", Replace(canonical_without_keys, "{}}", "{},\"network_keys\":{}}"),
       canonical_without_keys},
      {"members in another order",
       R"({"checkpoints":{},"enrollments":)" + sample.EnrollmentsText() + R"(,"version":1})",
       canonical_without_keys},
      {"empty members written out",
       Replace(canonical_without_keys, R"("checkpoints":{})",
               R"("checkpoints":{)" + Quoted(sample.secondID) +
                   R"(:{"revision":"","snapshot_digest":")" + sample.checkpoint.SnapshotDigest +
                   R"(","scope_digest":")" + sample.checkpoint.ScopeDigest +
                   R"(","pending":false}})"),
       Replace(canonical_without_keys, R"("checkpoints":{})",
               R"("checkpoints":{)" + Quoted(sample.secondID) + R"(:{"snapshot_digest":")" +
                   sample.checkpoint.SnapshotDigest + R"(","scope_digest":")" +
                   sample.checkpoint.ScopeDigest + R"("}})")},
      {"repeated enrollment, the last counts",
       Replace(canonical_without_keys, R"("enrollments":{)",
               R"("enrollments":{)" + Quoted(sample.firstID) + R"(:null,)"),
       canonical_without_keys},
  };
  // Each case must decode, then encode to the canonical text. For the "empty members written out"
  // case, this shows the encoder leaves out an empty revision and a false pending flag.
  for (const auto& c : cases) {
    Result<diskState> state = decodeState(c.text);
    ASSERT_TRUE(state.has_value()) << c.name << ": " << state.error().Text();
    Result<secretText> written = encodeState(*state);
    ASSERT_TRUE(written.has_value()) << c.name;
    EXPECT_EQ(written->View(), c.canonical) << c.name;
  }
}

// Each text below breaks exactly one rule of decodeState. The "repeated enrollment" case above
// shows a null record is harmless when a later member of the same name replaces it, while "record
// null" here shows a null record that stands is refused. Likewise white space is allowed between
// the state's members but not inside a record ("record not canonical"), because a record must
// equal the one rebuilt from its inputs.
TEST(DiskStateTest, EveryBrokenInvariantIsTheCorruptStateError) {
  const Sample sample;
  const std::string text = sample.Text();
  const std::string firstRecord = TestRecord(sample.first);
  const std::string unknownID = MustEnrollment(9).Profile().ID;

  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"empty text", ""},
      {"not JSON", "version 1"},
      {"null", "null"},
      {"an array", "[]"},
      {"a byte order mark", "\xEF\xBB\xBF" + text},
      {"unknown member", Replace(text, R"({"version":1,)", R"({"version":1,"extra":true,)")},
      {"unknown checkpoint member",
       Replace(text, R"("pending":true})", R"("pending":true,"note":"x"})")},
      {"unknown record member", Replace(text, R"("version":2,)", R"("version":2,"x":0,)")},
      {"a second value", text + "{}"},
      {"a second number", text + " 1"},
      {"version 2", Replace(text, R"("version":1,)", R"("version":2,)")},
      {"version 0", Replace(text, R"("version":1,)", R"("version":0,)")},
      {"version as text", Replace(text, R"("version":1,)", R"("version":"1",)")},
      {"version with a fraction", Replace(text, R"("version":1,)", R"("version":1.0,)")},
      {"version missing", Replace(text, R"({"version":1,)", "{")},
      {"enrollments null", R"({"version":1,"enrollments":null,"checkpoints":{}})"},
      {"enrollments missing", R"({"version":1,"checkpoints":{}})"},
      {"enrollments a list", R"({"version":1,"enrollments":[],"checkpoints":{}})"},
      {"checkpoints null", R"({"version":1,"enrollments":{},"checkpoints":null})"},
      {"checkpoints missing", R"({"version":1,"enrollments":{}})"},
      {"network_keys a list",
       R"({"version":1,"enrollments":{},"checkpoints":{},"network_keys":[]})"},
      {"33 enrollments", ManyText(kMaxEnrollments + 1)},
      {"checkpoint without enrollment", Replace(text, R"("checkpoints":{)" + Quoted(sample.firstID),
                                                R"("checkpoints":{)" + Quoted(unknownID))},
      {"network key without enrollment",
       Replace(text, R"("network_keys":{)" + Quoted(sample.firstID),
               R"("network_keys":{)" + Quoted(unknownID))},
      {"enrollment under another key",
       Replace(text, Quoted(sample.secondID) + ":{", Quoted(unknownID) + ":{")},
      {"record not canonical", Replace(text, R"("version":2,)", R"("version": 2,)")},
      {"record null", Replace(text, firstRecord, "null")},
      {"record a text", Replace(text, firstRecord, Quoted("record"))},
      {"network key of 43 characters",
       Replace(text, Quoted(TestNetworkKey(1)), Quoted(TestNetworkKey(1).substr(1)))},
      {"network key of zeros", Replace(text, Quoted(TestNetworkKey(1)),
                                       Quoted("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="))},
      {"network key not a text", Replace(text, Quoted(TestNetworkKey(1)), "1")},
      {"network key null", Replace(text, Quoted(TestNetworkKey(1)), "null")},
      {"checkpoint with a short digest",
       Replace(text, sample.checkpoint.SnapshotDigest, sample.checkpoint.SnapshotDigest.substr(2))},
      {"checkpoint null", Replace(text, sample.CheckpointText(), "null")},
      {"checkpoint zero", Replace(text, sample.CheckpointText(), "{}")},
      {"checkpoint pending as text", Replace(text, R"("pending":true)", R"("pending":"true")")},
  };
  // A wrongly accepted case is reported by name, and the loop continues so that every other case
  // is still checked.
  for (const auto& c : cases) {
    Result<diskState> state = decodeState(c.text);
    if (state.has_value()) {
      ADD_FAILURE() << c.name << " was accepted";
      continue;
    }
    // The error must be ErrCorruptState itself and no other error, so that no detail of the
    // content leaks through the error.
    EXPECT_TRUE(state.error().SameAs(ErrCorruptState)) << c.name << ": " << state.error().Text();
  }
}

// encodeState is given a hand-built state that decodeState would never produce. The record "[]" is
// valid JSON but not an object, and that alone makes encoding fail with ErrEncodingState.
TEST(DiskStateTest, EncodingRefusesARecordThatIsNoObject) {
  diskState state;
  state.enrollments.emplace("mesh-x", storedEnrollment{secretText("[]"), {}});
  Result<secretText> written = encodeState(state);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().SameAs(ErrEncodingState));
}

TEST(DiskStateTest, RawMemberValuesKeepsTheBytesOfEachValue) {
  const struct {
    std::string name;
    std::string text;
    std::map<std::string, std::string_view> want;
  } cases[] = {
      {"compact",
       R"({"enrollments":{"a":{"x":1},"b":{"y":"}"}}})",
       {{"a", R"({"x":1})"}, {"b", R"({"y":"}"})"}}},
      {"white space kept inside values",
       "{ \"version\" : 1 , \"enrollments\" : { \"a\" : { \"x\" : [1, {\"z\":\"\\\"}\"}] } } }",
       {{"a", "{ \"x\" : [1, {\"z\":\"\\\"}\"}] }"}}},
      {"escaped names",
       R"({"enrollment\u0073":{"\u0061":{},"\u00e9":1}})",
       {{"a", "{}"}, {"\xC3\xA9", "1"}}},
      {"the last member counts",
       R"({"enrollments":{"a":{}},"enrollments":{"b":{"k":2}}})",
       {{"b", R"({"k":2})"}}},
      {"the last repeated name counts",
       R"({"enrollments":{"a":{"v":1},"a":{"v":2}}})",
       {{"a", R"({"v":2})"}}},
      {"nested members of the same name are not it",
       R"({"checkpoints":{"enrollments":{"a":{}}},"enrollments":{}})",
       {}},
      {"null", R"({"enrollments":null})", {}},
      {"not an object", "[]", {}},
  };
  for (const auto& c : cases) {
    // The string_view values compare by content, so each must equal the exact slice of the source
    // text, inner white space included.
    EXPECT_EQ(rawMemberValues(c.text, "enrollments"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tvn::windowsstate
