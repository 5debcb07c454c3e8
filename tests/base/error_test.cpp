/*
 * Checks that an Error is compared by identity and not by text, that searches reach through nested
 * causes, and that empty errors vanish when errors are combined. The second half checks that a
 * Result keeps its value or its Error through copies, moves and conversions.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace korvalune::base {
namespace {

struct HttpStatus {
  int code;
};

TEST(Error, IdentityNotMessageMakesTwoErrorsTheSame) {
  const Error sentinel("closed");
  const Error twin("closed");
  const Error copy = sentinel;
  EXPECT_TRUE(Is(copy, sentinel));
  EXPECT_FALSE(Is(twin, sentinel));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(Error(), sentinel));
  EXPECT_FALSE(Is(sentinel, Error()));
  EXPECT_EQ(Error().Message(), "<nil>");
  EXPECT_TRUE(Error().ok());
}

TEST(Error, IsAndAsSearchTheWholeWrappedTree) {
  const Error deep("deep");
  const Error typed = Error::Typed("status 503", HttpStatus{503}, {deep});
  // `deep` sits two levels below `top`, behind an unrelated first cause, so the search must go on
  // to the next cause as well as descend.
  const Error top = Error::Wrap("request: status 503", {Error("other"), typed});
  EXPECT_TRUE(Is(top, deep));
  ASSERT_NE(As<HttpStatus>(top), nullptr);
  EXPECT_EQ(As<HttpStatus>(top)->code, 503);
  EXPECT_EQ(top.Payload<HttpStatus>(), nullptr);  // the payload belongs to the cause
  EXPECT_EQ(As<int>(top), nullptr);
  EXPECT_EQ(As<HttpStatus>(Error()), nullptr);
}

TEST(Error, WrapAndJoinDropEmptyErrors) {
  const Error a("a"), b("b");
  const Error wrapped = Error::Wrap("w", {Error(), a, Error()});
  ASSERT_EQ(wrapped.Causes().size(), 1u);
  EXPECT_TRUE(wrapped.Causes()[0].SameAs(a));

  // With nothing left to report the outcome is success, so joining no errors, or just empty ones,
  // must be ok().
  EXPECT_TRUE(Join({}).ok());
  EXPECT_TRUE(Join({Error(), Error()}).ok());
  const Error joined = Join({a, Error(), b});
  EXPECT_EQ(joined.Message(), "a\nb");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, b));
}

// Result derives from std::expected: copies and conversions must keep what they hold, even for
// a value type that an expected itself converts to (bool).
TEST(Result, CopiesKeepValueOrError) {
  const Error failed("failed");
  Result<bool> err = std::unexpected(failed);
  Result<bool> copy = err;  // a non-const lvalue: must copy, not convert to bool
  ASSERT_FALSE(copy.has_value());
  EXPECT_TRUE(copy.error().SameAs(failed));

  Result<bool> no = false;
  // Converted to bool, `no` would give true because it holds a value; a real copy keeps the stored
  // false.
  Result<bool> no_copy(no);
  ASSERT_TRUE(no_copy.has_value());
  EXPECT_FALSE(*no_copy);

  Result<bool> moved = std::move(err);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().SameAs(failed));
}

TEST(Result, BuildsFromValuesErrorsAndExpecteds) {
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  // This asks whether a value is held, not whether the pointer is set; `**owned` then unwraps the
  // Result first and the pointer second.
  ASSERT_TRUE(owned);
  EXPECT_EQ(**owned, 7);

  Result<std::string> text = "abc";
  EXPECT_EQ(*text, "abc");

  std::expected<int, Error> plain = 4;
  Result<int> from_plain = plain;
  EXPECT_EQ(from_plain.value_or(0), 4);

  // The value type may change on the way: the int 5 arrives as a long.
  Result<long> widened = Result<int>(5);
  EXPECT_EQ(*widened, 5);

  Result<void> done;
  EXPECT_TRUE(done.has_value());
  Result<void> not_done = std::unexpected(Error("no"));
  EXPECT_EQ(not_done.error().Message(), "no");
}

}  // namespace
}  // namespace korvalune::base
