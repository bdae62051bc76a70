/*
 * Checks that Is compares error identity rather than text: two errors with equal text stay
 * distinct, while copies still match. It also covers %w wrapping a cause at any position in
 * Errorf, and Join succeeding on an empty list while keeping the identities of what it joins. It
 * checks that a chain 200000 wraps deep can still be searched, and that Code returns the first
 * code found among the causes.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace tvn {
namespace {

const Error kErrSentinel = Error::New("corrupt thing");
// Has the same text as kErrSentinel, so each check where it fails to match shows that Is goes by
// identity, not by text.
const Error kErrOther = Error::New("corrupt thing");

// Returning a bare Error from a function whose type is Result<int> must build a failed result;
// ReturnsAsFailedResult depends on that conversion.
Result<int> FailWith(const Error& err) {
  return err;
}
Result<void> FailVoid(const Error& err) {
  return err;
}

TEST(ErrorTest, IdentityIsNotText) {
  EXPECT_TRUE(kErrSentinel.Is(kErrSentinel));
  EXPECT_FALSE(kErrSentinel.Is(kErrOther));
  const Error copy = kErrSentinel;
  EXPECT_TRUE(copy.Is(kErrSentinel));
  EXPECT_TRUE(copy.SameAs(kErrSentinel));
}

TEST(ErrorTest, WrappingAnywhereInTheMessage) {
  const Error inner = Errorf("loading: %w", kErrSentinel);
  const Error outer = Errorf("mesh %s failed (%w) after %d tries", "a", inner, 3);
  EXPECT_EQ(outer.Text(), "mesh a failed (loading: corrupt thing) after 3 tries");
  EXPECT_TRUE(outer.Is(kErrSentinel));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(outer.Is(kErrOther));
  // %v shows the text but does not wrap.
  EXPECT_FALSE(Errorf("x: %v", kErrSentinel).Is(kErrSentinel));
}

TEST(ErrorTest, JoinSeparatesWithLineFeedsAndKeepsIdentity) {
  EXPECT_TRUE(Join({}).has_value());
  const Result<void> joined =
      Join({Errorf("mesh a: %w", kErrSentinel), Error::New("mesh b: boom")});
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().Text(), "mesh a: corrupt thing\nmesh b: boom");
  EXPECT_TRUE(joined.error().Is(kErrSentinel));
  const Error wrapped = Errorf("sync: %w", joined.error());
  EXPECT_TRUE(wrapped.Is(kErrSentinel));
  // Wrapping the joined error adds one cause, the joined error itself, rather than one cause per
  // joined member.
  EXPECT_EQ(wrapped.Causes().size(), 1u);
}

TEST(ErrorTest, DeepChainsDoNotExhaustTheStack) {
  Error err = kErrSentinel;
  // Each pass wraps the previous error, so Is has to walk 200000 levels down to reach the
  // sentinel.
  for (int i = 0; i < 200000; ++i)
    err = Error::Wrapping("x", {err});
  EXPECT_TRUE(err.Is(kErrSentinel));
  EXPECT_FALSE(err.Is(kErrOther));
}

TEST(ErrorTest, ReturnsAsFailedResult) {
  const Result<int> value = FailWith(kErrSentinel);
  ASSERT_FALSE(value.has_value());
  EXPECT_TRUE(value.error().Is(kErrSentinel));
  EXPECT_FALSE(FailVoid(kErrSentinel).has_value());
}

TEST(ErrorTest, CodesAreFoundThroughWrappingAndJoining) {
  const Error coded = Error::WithCode("The system cannot find the file specified.", 2);
  EXPECT_EQ(coded.Code(), 2u);
  EXPECT_EQ(kErrSentinel.Code(), std::nullopt);
  EXPECT_EQ(Errorf("loading: %w", Errorf("opening: %w", coded)).Code(), 2u);
  // The first cause that carries a code wins, as Is would search.
  const Result<void> joined = Join({kErrSentinel, Errorf("x: %w", coded), Error::WithCode("y", 5)});
  ASSERT_FALSE(joined.has_value());
  // kErrSentinel has no code, so the search goes on to the wrapped coded error (2) and never
  // reaches the later code 5.
  EXPECT_EQ(joined.error().Code(), 2u);
  // %v keeps only the text.
  EXPECT_EQ(Errorf("x: %v", coded).Code(), std::nullopt);
}

}  // namespace
}  // namespace tvn
