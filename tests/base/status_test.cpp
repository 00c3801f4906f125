/*
 * Exercises the status aliases. Status and Result behave like std::expected with string errors and
 * convert to and from a plain std::expected. VELLICOR_TRY returns the first error from the
 * enclosing function. Outcome carries either a structured error record or plain text. Wrap adds a
 * context label only to failures.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vellicor::base {
namespace {

Status Check(bool ok) {
  if (!ok) return std::unexpected("refused");
  return {};
}

Result<int> Parse(bool ok) {
  if (!ok) return std::unexpected(std::string("bad number"));
  return 7;
}

// Code that still spells std::expected converts both ways.
std::expected<int, std::string> Legacy(bool ok) { return Parse(ok); }
// The return converts a std::expected back into Result; FromLegacy then relies on both directions
// round-tripping the value and the error text.
Result<int> FromLegacy(bool ok) { return Legacy(ok); }

Result<int> Twice(bool ok) {
  // On failure VELLICOR_TRY returns from Twice at once, so Parse is never reached and the caller
  // sees "refused" rather than "bad number".
  VELLICOR_TRY(Check(ok));
  auto n = Parse(ok);
  VELLICOR_TRY(n);
  return *n * 2;
}

// Kind 1 fails with a structured record, kind 2 with bare text, and any other kind succeeds; a
// move-only value shows that Outcome needs no copy.
Outcome<std::unique_ptr<int>> Make(int kind) {
  if (kind == 1) return std::unexpected(Invalid("Bad input."));
  if (kind == 2) return std::unexpected(std::string("store: disk full"));
  return std::make_unique<int>(3);
}

Outcome<int> Relay(int kind) {
  auto r = Make(kind);
  VELLICOR_TRY(r);
  // After VELLICOR_TRY lets the result through, the first dereference unwraps the Outcome and the
  // second the unique_ptr.
  return **r;
}

TEST(StatusTest, ResultsReadLikeExpected) {
  EXPECT_TRUE(Check(true));
  Status s = Check(false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "refused");

  auto r = Parse(true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(r.value(), 7);
  EXPECT_EQ(Parse(false).error(), "bad number");
  EXPECT_EQ(*FromLegacy(true), 7);
  EXPECT_EQ(FromLegacy(false).error(), "bad number");

  Result<int> assigned = 1;
  assigned = std::unexpected(std::string("later"));
  EXPECT_EQ(assigned.error(), "later");

  // A Lookup that succeeds but finds nothing is a success holding an empty optional, so a miss
  // stays distinct from an error.
  Lookup<std::string> none = std::optional<std::string>();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(StatusTest, TryPropagatesTheFirstError) {
  EXPECT_EQ(*Twice(true), 14);
  EXPECT_EQ(Twice(false).error(), "refused");

  EXPECT_EQ(*Relay(0), 3);
  auto refused = Relay(1);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().IsRecord());
  // Invalid produces a record with HTTP status 400, and its Text joins the code and the message as
  // "INVALID: Bad input.".
  EXPECT_EQ(refused.error().Record()->HTTPStatus, 400);
  EXPECT_EQ(refused.error().Text(), "INVALID: Bad input.");
  auto failed = Relay(2);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().IsRecord());
  EXPECT_EQ(failed.error().Text(), "store: disk full");
}

TEST(StatusTest, WrapPrefixesOnlyFailures) {
  EXPECT_EQ(Wrap("keystore parse", Check(false)).error(), "keystore parse: refused");
  EXPECT_TRUE(Wrap("keystore parse", Check(true)));
  EXPECT_EQ(*Wrap("n", Parse(true)), 7);
  // Wrap also takes a plain std::expected and puts "n: " in front of its error.
  EXPECT_EQ(Wrap("n", Legacy(false)).error(), "n: bad number");
}

}  // namespace
}  // namespace vellicor::base
