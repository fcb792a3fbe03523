// The lambda helpers on lambdas built here: bodies that return chosen values or read a formal.
#include "collection/pkg/ktl/ktlfuncs/internal/funcutil/funcutil.h"

#include <gtest/gtest.h>

#include <functional>

#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"
#include "core/base/pool.h"
#include "core/pdata/pcommon/map.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl::ktlfuncs::funcutil {
namespace {

using ktlcommon::Kind;

// A lambda body backed by a C++ function. It hands over the context, through which formals are
// resolved, and ignores the transform context, so the tests can pass nullptr for that.
class Body final : public dyn::Getter {
 public:
  explicit Body(std::function<Result<Value>(const Context&)> f) : f_(std::move(f)) {}
  Result<Value> Get(const Context& ctx, dyn::TCtx) const override { return f_(ctx); }

 private:
  std::function<Result<Value>(const Context&)> f_;
};

// A lambda with the given formals whose body yields f(ctx).
dyn::LambdaExpressionPtr Lambda(std::vector<std::string> formals, std::function<Result<Value>(const Context&)> f) {
  std::vector<dyn::LocalIdentifierDecl> decls;
  for (auto& n : formals) decls.emplace_back(std::move(n));
  auto l = std::make_shared<const dyn::LambdaExpression>(std::move(decls), std::make_shared<Body>(std::move(f)), nullptr);
  // Activate refuses a lambda whose arity was not validated, so the lambda is checked here against
  // its own number of formals, which makes it ready for use by the tests.
  EXPECT_OK(l->ValidateArity(static_cast<int64_t>(l->Formals().size())));
  return l;
}

// A lambda (_, x) => x.
dyn::LambdaExpressionPtr Second() {
  // With a blank first formal, the result can only come from the second argument, which shows that
  // slots are filled by position and that a blank one does not shift the rest.
  return Lambda({"_", "x"}, [](const Context& ctx) { return dyn::ResolveLocalIdentifierBinding(ctx, "x"); });
}

using Pool = ThreadLocalPool<dyn::LambdaActivation, 256>;

TEST(FuncutilTest, ActivationsGoBackToThePoolOnce) {
  auto l = Second();
  // The pool belongs to the thread and may already hold activations from earlier tests, so the
  // checks compare with this count instead of fixed numbers.
  const size_t before = Pool::CachedOnThisThread();
  {
    auto act = Activation::Activate(*l, Context());
    ASSERT_OK(act);
    Activation moved = std::move(*act);  // the moved-from one closes nothing
    // Activating takes one from the pool if it has any: 3 cached become 2. With 0 cached the
    // activation is newly made and the count stays 0.
    EXPECT_EQ(Pool::CachedOnThisThread(), before == 0 ? 0 : before - 1);
  }
  // Closing adds one back: 2 become 3 again, or 0 become 1 for a newly made activation. A second
  // close by the moved-from object would show up here as one too many.
  EXPECT_EQ(Pool::CachedOnThisThread(), before == 0 ? 1 : before);
  // The body may be null because activation is refused before anything could evaluate it.
  auto unchecked = std::make_shared<const dyn::LambdaExpression>(std::vector<dyn::LocalIdentifierDecl>{},
                                                                 std::make_shared<Body>(nullptr), nullptr);
  auto refused = Activation::Activate(*unchecked, Context());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "lambda arity was not validated: ValidateArity must be called before Activate");
}

TEST(FuncutilTest, ArgumentsAreNormalized) {
  auto l = Second();
  auto act = Activation::Activate(*l, Context());
  ASSERT_OK(act);
  // Kept in a local because the argument below is built from a view of it, which must stay valid
  // during the evaluation.
  auto str = pcommon::NewValueStr("plain");
  Value args[] = {Value::Int(1), Value::PValue(str.view())};
  auto r = EvaluateFunction<Value>(nullptr, act->get(), args);
  ASSERT_OK(r);
  EXPECT_EQ(r->kind(), Kind::kString);
  EXPECT_EQ(r->AsString(), "plain");

  auto typed = std::make_shared<ktlcommon::TypedList>();
  typed->elem = ktlcommon::ElemKind::kInt64;
  typed->ints = {4, 5};
  // The typed list of int64 must reach the body as a general list, hence "[]any" in the expected
  // type name while the elements stay 4 and 5.
  Value list_args[] = {Value::Nil(), Value::Typed(typed)};
  r = EvaluateFunction<Value>(nullptr, act->get(), list_args);
  ASSERT_OK(r);
  EXPECT_EQ(ktlcommon::TypeName(*r) + " " + ktlcommon::FormatValue(*r), "[]any [4 5]");

  // The lambda has two slots, so indexes 0 and 1 are stored and index 2 is the first to fail.
  Value three[] = {Value::Int(1), Value::Int(2), Value::Int(3)};
  Error err = SetLambdaArgs(act->get(), three);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "argument index 2 out of range (len=2)");
}

TEST(FuncutilTest, ResultsOfTheRequiredType) {
  auto yes = pcommon::NewValueBool(true);
  auto word = pcommon::NewValueStr("w");
  // One body result with the text expected from each of the three evaluations: the value or type
  // name if it is accepted, the full error message if not.
  struct Case {
    Value result;
    std::string as_bool;
    std::string as_string;
    std::string as_any;
  };
  const auto e = [](std::string_view want, std::string_view got) {
    return "lambda expression must return a value of type " + std::string(want) + ", got " + std::string(got);
  };
  const Case cases[] = {
      {Value::Bool(false), "false", e("string", "bool"), "bool"},
      {Value::PValue(yes.view()), "true", e("string", "pcommon.Value"), "pcommon.Value"},
      {Value::StrView("s"), e("bool", "string"), "s", "string"},
      {Value::PValue(word.view()), e("bool", "pcommon.Value"), "w", "pcommon.Value"},
      {Value::Int(1), e("bool", "int64"), e("string", "int64"), "int64"},
      {Value::Nil(), e("bool", "<nil>"), e("string", "<nil>"), e("<nil>", "<nil>")},
  };
  for (const auto& c : cases) {
    // The lambda has no formals, so the activation can be evaluated without SetLambdaArgs, and
    // three times in a row, since evaluating does not use it up.
    auto l = Lambda({}, [v = c.result](const Context&) -> Result<Value> { return v; });
    auto act = Activation::Activate(*l, Context());
    ASSERT_OK(act);
    auto b = EvaluateLambdaActivation<bool>(nullptr, act->get());
    EXPECT_EQ(b.ok() ? (*b ? "true" : "false") : b.error().Message(), c.as_bool);
    auto s = EvaluateLambdaActivation<std::string>(nullptr, act->get());
    EXPECT_EQ(s.ok() ? *s : s.error().Message(), c.as_string);
    auto a = EvaluateLambdaActivation<Value>(nullptr, act->get());
    // The unchanged value is checked by its type name: a data-model bool stays "pcommon.Value"
    // here, although the bool evaluation above unpacks it to true.
    EXPECT_EQ(a.ok() ? ktlcommon::TypeName(*a) : a.error().Message(), c.as_any);
  }
  // Errors of the body come back unchanged.
  auto failing = Lambda({}, [](const Context&) -> Result<Value> { return NewError("body failed"); });
  auto act = Activation::Activate(*failing, Context());
  ASSERT_OK(act);
  auto r = EvaluateLambdaActivation<bool>(nullptr, act->get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "body failed");
}

// The source read from a getter that yields v as it is.
Result<Value> SourceOf(Value v) {
  return GetSliceOrMapValue(Context(), nullptr, Body([v](const Context&) -> Result<Value> { return v; }));
}

TEST(FuncutilTest, SourcesAreListsOrMaps) {
  auto map_value = pcommon::NewValueEmpty();
  map_value.view().SetEmptyMap().PutInt("k", 1);
  auto held = SourceOf(Value::PValue(map_value.view()));
  ASSERT_OK(held);
  ASSERT_EQ(held->kind(), Kind::kPMap);
  // Comparing the underlying pointers tells a shared map from an equal copy, which a comparison of
  // contents could not do.
  EXPECT_EQ(held->AsPMap().orig(), map_value.view().Map().orig()) << "the very map, not a copy";

  auto strs = std::make_shared<ktlcommon::TypedList>();
  strs->strs = {"a", "b"};
  auto list = SourceOf(Value::Typed(strs));
  ASSERT_OK(list);
  ASSERT_EQ(list->kind(), Kind::kPSlice);
  // The converted list exists nowhere else, so the yielded value has to own it.
  EXPECT_TRUE(list->Owned());
  EXPECT_EQ(ktlcommon::FormatValue(*list), "[a b]");

  auto plain_map = std::make_shared<ktlcommon::PlainMap>();
  plain_map->emplace("x", Value::Int(2));
  auto map = SourceOf(Value::Map(plain_map));
  ASSERT_OK(map);
  EXPECT_EQ(map->kind(), Kind::kPMap);

  // An owned value's list is copied, so that it outlives the value.
  auto owned = Value::PValue(map_value.view()).Own();
  auto copied = SourceOf(owned);
  ASSERT_OK(copied);
  // Both sides are maps with the same entry; only different underlying pointers prove that the
  // copy was made.
  EXPECT_NE(copied->AsPMap().orig(), owned.AsPValue().Map().orig());

  // The first three values are neither list nor map, so both conversions give a type error and the
  // general message results. The last one is a list, but with an element that has no data-model
  // form, so the conversion's own error must come through.
  const std::pair<Value, std::string> refused[] = {
      {Value::StrView("s"), "unsupported type provided: string"},
      {Value::Nil(), "unsupported type provided: <nil>"},
      {Value::PValue(pcommon::NewValueInt(1).view()).Own(), "unsupported type provided: pcommon.Value"},
      {Value::List(std::make_shared<ktlcommon::PlainList>(ktlcommon::PlainList{Value::Duration(1)})),
       "<Invalid value type time.Duration>"},
  };
  for (const auto& [v, want] : refused) {
    auto r = SourceOf(v);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().Message(), want);
  }
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs::funcutil
