/*
 * Exercises the boolean expression combinators with a context type that is nothing but a log of
 * operand names. The configurable operand writes its name into that log before it answers, so a
 * test can check the result and also which operands ran and in what order. The skip-shape test
 * then composes negation and disjunction the way include and exclude sections are combined. The
 * last test leaves the toy context and runs parsed KTL conditions against a real span context
 * under two error modes.
 */
#include "collection/internal/filter/expr/expr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "collection/pkg/ktl/ktltest/ktltest.h"
#include "core/pdata/ptrace/generated_wrappers.h"
#include "tools/testmain/status_matchers.h"

namespace kes::filter::expr {
namespace {

// An item of the test context: a list of the operands' names in evaluation order.
struct Item {
  static constexpr std::string_view kTypeName = "expr_test.Item";
  // The log lives in the item because Eval is const and operands are held through pointers to
  // const; a fresh Item therefore starts a fresh log.
  std::vector<std::string> seen;
};

// An operand that records its evaluation and answers as configured.
class Fixed final : public BoolExpr<Item> {
 public:
  Fixed(std::string name, bool answer, bool fail) : name_(std::move(name)), answer_(answer), fail_(fail) {}
  Result<bool> Eval(const Context&, Item& item) const override {
    // Recorded before the failure test, so a failing operand also appears in the log. The case
    // "first failure skips a true second" relies on this to expect {"a"}.
    item.seen.push_back(name_);
    if (fail_) return NewError(name_ + " failed");
    return answer_;
  }

 private:
  std::string name_;
  bool answer_;
  bool fail_;
};

BoolExprPtr<Item> True(std::string n) { return std::make_shared<const Fixed>(std::move(n), true, false); }
BoolExprPtr<Item> False(std::string n) { return std::make_shared<const Fixed>(std::move(n), false, false); }
// The answer given here is never returned, because Eval tests fail_ first.
BoolExprPtr<Item> Failing(std::string n) { return std::make_shared<const Fixed>(std::move(n), false, true); }

TEST(Or, NoOperandsIsAbsentAndOneOperandIsItself) {
  // The context type is spelled out because a braced list gives the compiler nothing to deduce it
  // from.
  EXPECT_EQ(Or<Item>({}), nullptr);
  auto t = True("a");
  // Comparing addresses rather than answers shows that no wrapper was put around the single
  // operand; an OrMatcher would have an address of its own.
  EXPECT_EQ(Or<Item>({t}).get(), t.get());
}

// The cases use two or more operands, so Or really builds an OrMatcher instead of returning its
// operand. A failing operand placed after a true one must not surface its error, and a true
// operand placed after a failing one must not rescue the result.
TEST(Or, EvaluatesInOrderAndStopsAtTheFirstTrueOrError) {
  struct Case {
    std::string name;
    std::vector<BoolExprPtr<Item>> operands;
    // Only compared when want_error is empty; in the error rows it is a filler, since an error
    // carries no decision.
    bool want;
    std::string want_error;  // empty: no error
    std::vector<std::string> want_seen;
  };
  const std::vector<Case> cases = {
      {"first true skips a failing second", {True("a"), Failing("b")}, true, "", {"a"}},
      {"first failure skips a true second", {Failing("a"), True("b")}, false, "a failed", {"a"}},
      {"all false", {False("a"), False("b"), False("c")}, false, "", {"a", "b", "c"}},
      {"true after false", {False("a"), True("b"), Failing("c")}, true, "", {"a", "b"}},
      {"failure after false", {False("a"), Failing("b"), True("c")}, false, "b failed", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Or<Item>(c.operands);
    ASSERT_NE(e, nullptr);
    // A new item for each case, otherwise names logged by earlier cases would show up in
    // want_seen.
    Item item;
    auto r = e->Eval(Context::Background(), item);
    if (c.want_error.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
    // Checked outside the branch, because early stopping matters for errors as much as for
    // answers.
    EXPECT_EQ(item.seen, c.want_seen);
  }
}

// The third step matters most: the failing operand is configured with the answer false, so a
// negation that overlooked the error would come out as true.
TEST(Not, NegatesAndPassesErrorsOn) {
  Item item;
  auto r = Not(True("a"))->Eval(Context::Background(), item);
  ASSERT_OK(r);
  EXPECT_FALSE(*r);
  r = Not(False("a"))->Eval(Context::Background(), item);
  ASSERT_OK(r);
  EXPECT_TRUE(*r);
  r = Not(Failing("a"))->Eval(Context::Background(), item);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "a failed");
}

TEST(AlwaysTrue, OneInstancePerContextTrueForEveryItem) {
  // Both calls reach the same function-local static of the instantiation for Item, hence equal
  // addresses.
  EXPECT_EQ(AlwaysTrue<Item>().get(), AlwaysTrue<Item>().get());
  Item item;
  auto r = AlwaysTrue<Item>()->Eval(Context::Background(), item);
  ASSERT_OK(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(item.seen.empty());
}

// The legacy skip shape: Not(include) first when present, then exclude.
TEST(SkipShape, IncludeOnlyExcludeOnlyBothNeither) {
  // An item is "inside" a side when the side's expression answers true for it.
  struct Case {
    std::string name;
    // When a side is absent, its in_ flag is not looked at, as the member for that side is never
    // built.
    bool has_include, has_exclude;
    bool in_include, in_exclude;
    bool want_absent;
    bool want_skip;
  };
  // The wanted value is the skip decision, so true means the item is dropped. For "both, inside
  // both" the include member gives Not(true) = false, the exclude member then gives true, and the
  // item is skipped: exclude wins over include.
  const std::vector<Case> cases = {
      {"include only, inside", true, false, true, false, false, false},
      {"include only, outside", true, false, false, false, false, true},
      {"exclude only, inside", false, true, false, true, false, true},
      {"exclude only, outside", false, true, false, false, false, false},
      {"both, inside include, outside exclude", true, true, true, false, false, false},
      {"both, inside both", true, true, true, true, false, true},
      {"both, outside include", true, true, false, false, false, true},
      {"neither", false, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BoolExprPtr<Item>> members;
    if (c.has_include) members.push_back(Not(c.in_include ? True("include") : False("include")));
    if (c.has_exclude) members.push_back(c.in_exclude ? True("exclude") : False("exclude"));
    // With one side present this is that member itself, and with neither it is nullptr, which the
    // "neither" row expects.
    auto e = Or<Item>(std::move(members));
    if (c.want_absent) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    Item item;
    auto r = e->Eval(Context::Background(), item);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.want_skip);
  }
}

// The second condition always fails when it is evaluated, so the span name decides whether the
// sequence reaches it.
TEST(FromConditionSequence, EvaluatesTheSequenceAndItsErrors) {
  auto parser = ktltest::NewParser();
  ASSERT_OK(parser);
  auto conds = parser->ParseConditions({R"(name == "a")", R"(Bad())"});
  ASSERT_OK(conds);
  using K = ktltest::TransformContext;
  // Both expressions come from the same parsed conditions and differ only in the error mode, so
  // differing results below can only stem from that mode.
  auto propagate = FromConditionSequence<K>(ktl::NewConditionSequence<K>(
      *conds, ktltest::NopSettings(), {ktl::WithConditionSequenceErrorMode(ktl::ErrorMode::Propagate())}));
  auto ignore = FromConditionSequence<K>(ktl::NewConditionSequence<K>(
      *conds, ktltest::NopSettings(), {ktl::WithConditionSequenceErrorMode(ktl::ErrorMode::Ignore())}));

  ptrace::OwnedSpan span = ptrace::NewSpan();
  span.SetName("a");
  K a(span.view());
  // The name matches the first condition, and the result is true without an error even though
  // errors propagate: Bad() was not reached.
  auto r = propagate->Eval(Context::Background(), a);
  ASSERT_OK(r);
  EXPECT_TRUE(*r);

  span.SetName("b");
  K b(span.view());
  // Now the first condition is false, Bad() is evaluated, and its failure becomes the result of
  // the whole expression.
  r = propagate->Eval(Context::Background(), b);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("failed to eval condition: Bad()"), std::string::npos) << r.error().Message();
  // The same span with errors ignored: the failed condition counts as no match, leaving false
  // rather than an error.
  r = ignore->Eval(Context::Background(), b);
  ASSERT_OK(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace kes::filter::expr
