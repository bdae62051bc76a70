/*
 * Table-driven tests for the revision and digest validators, Checkpoint::Validate and the zero
 * test. Each table pairs an input with the exact error text expected, or with empty text or true
 * for success. A change in wording or in the order of checks therefore shows up here.
 */
#include "core/checkpoint/checkpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace tvn::checkpoint {
namespace {

// Two 64-character lower-case hex strings that pass validateDigest, used to fill the digest fields
// of valid checkpoints.
const std::string kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kScope = "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119";

TEST(ValidateRevisionTest, Cases) {
  const std::string control = "revision contains control characters";
  struct Case {
    std::string in;
    std::string want;  // empty: valid
  };
  // The 128/129 cases mark the boundary. The last two show that the limit counts bytes: é takes
  // two bytes in UTF-8, so two é plus 124 x is 128 bytes, while one é plus 127 x is 129.
  const Case cases[] = {
      {"", ""},
      {"rev-42", ""},
      {std::string(128, 'r'), ""},
      {std::string(129, 'r'), "revision exceeds 128 bytes"},
      // Length is checked before the characters.
      {std::string(128, 'r') + "\n", "revision exceeds 128 bytes"},
      {"a\tb", control},
      {"a\n", control},
      {std::string("a\0b", 3), control},
      {"\x1f", control},
      {"\x7f", control},
      {"caf\u00e9", ""},
      {"\u0085", ""},        // C1 controls are above the range refused
      {"a\xff", ""},         // invalid UTF-8 reads as U+FFFD
      {"\xc3", ""},          // truncated sequence
      {"\xe0\x80\x8a", ""},  // overlong form of a line feed is not a line feed
      {std::string(64, '\xe2'), ""},
      {"\u00e9\u00e9" + std::string(124, 'x'), ""},  // 128 bytes, 126 characters
      {"\u00e9" + std::string(127, 'x'), "revision exceeds 128 bytes"},
  };
  for (const Case& c : cases) {
    Result<void> valid = ValidateRevision(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(valid.has_value()) << c.in << ": " << valid.error().Text();
    } else {
      // ASSERT stops at the first wrongly accepted input, before error() is read from a result
      // that holds none.
      ASSERT_FALSE(valid.has_value()) << c.in;
      EXPECT_EQ(valid.error().Text(), c.want) << c.in;
    }
  }
}

TEST(ValidateDigestTest, Cases) {
  struct Case {
    std::string in;
    bool valid;
  };
  // Only exactly 64 hex characters of either case pass. Lengths 62, 63, 65 and 66 fail, as does
  // one bad character at the end, start or middle.
  const Case cases[] = {
      {kDigest, true},
      {"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", true},
      {std::string(64, '0'), true},
      {"", false},
      {kDigest.substr(0, 62), false},
      {kDigest.substr(0, 63), false},
      {kDigest + "00", false},
      {kDigest + "0", false},
      {kDigest.substr(0, 63) + "g", false},
      {" " + kDigest.substr(1), false},
      {kDigest.substr(0, 32) + "-" + kDigest.substr(33), false},
  };
  for (const Case& c : cases) {
    Result<void> valid = validateDigest("snapshot digest", c.in);
    EXPECT_EQ(valid.has_value(), c.valid) << c.in;
    if (!valid) {
      EXPECT_EQ(valid.error().Text(), "snapshot digest must be a SHA-256 digest");
    }
  }
  // The label is copied into the message as given, so the scope label yields its own text.
  EXPECT_EQ(validateDigest("scope digest", "x").error().Text(),
            "scope digest must be a SHA-256 digest");
}

TEST(CheckpointTest, Validate) {
  struct Case {
    Checkpoint checkpoint;
    std::string want;  // empty: valid
  };
  // These cases fix the order of checks: a bad revision is reported ahead of empty digests, and
  // the snapshot digest ahead of the scope digest. An empty revision or a set Pending does not
  // affect validity.
  const Case cases[] = {
      {{"rev-1", kDigest, kScope, false}, ""},
      {{"", kDigest, kScope, true}, ""},
      {{"rev-1", "", "", false}, "snapshot digest must be a SHA-256 digest"},
      {{"rev\n", "", "", false}, "revision contains control characters"},
      {{"rev-1", kDigest, "", false}, "scope digest must be a SHA-256 digest"},
      {{"rev-1", kDigest, kScope + "0", true}, "scope digest must be a SHA-256 digest"},
      {{}, "snapshot digest must be a SHA-256 digest"},  // the zero checkpoint
  };
  for (const Case& c : cases) {
    Result<void> valid = c.checkpoint.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(valid.has_value()) << c.checkpoint.Revision << ": " << valid.error().Text();
    } else {
      ASSERT_FALSE(valid.has_value()) << c.want;
      EXPECT_EQ(valid.error().Text(), c.want);
    }
  }
}

// Any single non-empty field, or Pending by itself, is enough to make a checkpoint non-zero.
TEST(CheckpointTest, Zero) {
  EXPECT_TRUE(isZeroCheckpoint(Checkpoint()));
  EXPECT_FALSE(isZeroCheckpoint({"r", "", "", false}));
  EXPECT_FALSE(isZeroCheckpoint({"", kDigest, "", false}));
  EXPECT_FALSE(isZeroCheckpoint({"", "", kScope, false}));
  EXPECT_FALSE(isZeroCheckpoint({"", "", "", true}));
}

}  // namespace
}  // namespace tvn::checkpoint
