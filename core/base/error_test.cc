/*
 * Tests the error chain through its public functions: message text, identity of sentinels, joining
 * and typed lookup, followed by a short check of Result. Most cases build a nested error and then
 * assert both its full text and what can still be found inside it.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

#include "core/base/result.h"
#include "tools/testmain/status_matchers.h"

namespace kes {
namespace {

class TypedError : public WrappedError {
 public:
  // cause is copied, not moved, into the base: the order in which the two arguments are evaluated
  // is unspecified, so a move could empty it before Message() is read.
  TypedError(int code, Error cause) : WrappedError("typed: " + cause.Message(), cause), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

TEST(Error, EmptyMeansSuccess) {
  Error e;
  EXPECT_FALSE(static_cast<bool>(e));
  EXPECT_OK(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_OK(Wrap(e, "prefix"));
  EXPECT_OK(Join({Error(), Error()}, "; "));
}

TEST(Error, WrapJoinAndIdentity) {
  static const Error sentinel = NewError("gate is already registered");
  Error wrapped = Wrap(Wrap(sentinel, "failed to register \"x\""), "outer");
  EXPECT_EQ(wrapped.Message(), "outer: failed to register \"x\": gate is already registered");
  EXPECT_TRUE(errors::Is(wrapped, sentinel));
  EXPECT_FALSE(errors::Is(wrapped, NewError("gate is already registered")));  // identity, not text

  Error joined = Join({NewError("a"), Error(), wrapped}, "; ");
  EXPECT_EQ(joined.Message(), "a; outer: failed to register \"x\": gate is already registered");
  EXPECT_TRUE(errors::Is(joined, sentinel));
  // The empty error was dropped, and only direct causes count, so the sentinel nested inside
  // wrapped is not a third.
  EXPECT_EQ(errors::Unwrap(joined).size(), 2u);

  Error lone = NewError("lone");
  EXPECT_EQ(Join({Error(), lone}, "; "), lone);  // a single error comes back as it is
  EXPECT_NE(JoinAlways({lone}, "; "), lone);
  EXPECT_EQ(JoinAlways({lone}, "; ").Message(), "lone");

  Error mid = WithCause("read \"f\": " + sentinel.Message() + " (retry)", sentinel);
  EXPECT_TRUE(errors::Is(mid, sentinel));
}

TEST(Error, TypedErrorsFoundThroughWrapping) {
  Error typed = MakeError<TypedError>(7, NewError("boom"));
  // The typed error sits two levels down, below the join and the "send" wrapper, so finding it
  // takes a walk through both.
  Error outer = Join({NewError("x"), Wrap(typed, "send")}, "\n");
  const TypedError* t = errors::As<TypedError>(outer);
  // Must be an ASSERT, as the next line dereferences t.
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->code(), 7);
  EXPECT_EQ(errors::As<TypedError>(NewError("plain")), nullptr);
  EXPECT_EQ(errors::AsError<TypedError>(outer), typed);
  EXPECT_EQ(fmt::format("{}", outer), "x\nsend: typed: boom");
}

TEST(Result, ValueOrError) {
  Result<int> ok = 5;
  EXPECT_OK(ok);
  EXPECT_EQ(*ok, 5);
  Result<int> bad = NewError("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
  EXPECT_EQ(bad.value_or(3), 3);
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH({ (void)bad.value(); }, "Result::value\\(\\) on an error: nope");
}

}  // namespace
}  // namespace kes
