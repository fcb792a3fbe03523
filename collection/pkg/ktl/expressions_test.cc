// Values, paths, arithmetic, indexing, lambdas and conditions, evaluated on the test context.
#include <gtest/gtest.h>

#include <climits>

#include "collection/pkg/ktl/ktl.h"
#include "collection/pkg/ktl/ktltest/ktltest.h"
#include "core/featuregate/registry.h"
#include "core/pdata/ptrace/generated_wrappers.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl {
namespace {

using K = ktltest::TransformContext;

// Gives each test a parser and one filled span. Eval and Cond build a new context per call over
// that same span, so what an executed statement writes stays visible to later calls within the
// test, while the next test starts from a new span.
class ExpressionsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The gate lives in the process-wide registry and is read when text is parsed, so it has to be
    // on before a test parses a lambda. TearDown switches it off again so that the setting does
    // not leak into other tests.
    ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.functions.enableLambda", true));
    auto p = ktltest::NewParser();
    ASSERT_OK(p);
    parser_.emplace(std::move(*p));
    auto s = span_.view();
    s.SetName("op");
    s.SetKind(ptrace::SpanKindServer);
    auto a = s.Attributes();
    a.PutStr("s", "text");
    a.PutInt("n", 5);
    a.PutDouble("d", 2.5);
    // The two ends of the int64 range let the arithmetic cases show wrap-around, for example max +
    // 1 giving min.
    a.PutInt("min", INT64_MIN);
    a.PutInt("max", INT64_MAX);
    // The value is itself the name of another attribute, so indexing the attributes with
    // attributes["k"] looks up "s" and yields "text".
    a.PutStr("k", "s");
    // The length is passed explicitly, so exactly two bytes are stored whatever their values are.
    a.PutEmptyBytes("b").orig()->assign("\x01\x02", 2);
    auto l = a.PutEmptySlice("list");
    l.AppendEmpty().SetInt(10);
    l.AppendEmpty().SetInt(20);
    a.PutEmptyMap("m").PutStr("x", "y");
  }
  void TearDown() override { ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.functions.enableLambda", false)); }

  // The value's %v, or "error: <message>" for a failure at parse or evaluation.
  std::string Eval(const std::string& text) {
    // A parse failure is prefixed "parse: " and an evaluation failure "error: ", so the expected
    // texts in the tables also pin down the stage at which an expression is rejected.
    auto e = parser_->ParseValueExpression(text);
    if (!e.ok()) return "parse: " + e.error().Message();
    K k(span_.view());
    auto v = e->Eval(Context(), k);
    if (!v.ok()) return "error: " + v.error().Message();
    // The type name goes in front because several kinds print alike: a list element 1 is "int64
    // 1", but a byte taken from a byte string is "uint8 1".
    return ktlcommon::TypeName(*v) + " " + ktlcommon::FormatValue(*v);
  }
  // Evaluates a condition to "true" or "false", with the same two failure prefixes as Eval. The
  // result carries a value beside its error, so the error is looked at first and the value is
  // dropped when there is one.
  std::string Cond(const std::string& text) {
    auto c = parser_->ParseCondition(text);
    if (!c.ok()) return "parse: " + c.error().Message();
    K k(span_.view());
    auto r = c->Eval(Context(), k);
    if (r.err) return "error: " + r.err.Message();
    return r.value ? "true" : "false";
  }

  ptrace::OwnedSpan span_ = ptrace::NewSpan();
  // Optional because the parser comes out of a fallible call in SetUp, and the gate has to be set
  // before it is used.
  std::optional<ktltest::Parser> parser_;
};

// One table row: the KTL text and the exact string that Eval or Cond must return for it.
struct Case {
  std::string text;
  std::string want;
};

// Pins the number rules: two ints stay int and division truncates toward zero (-7 / 2 is -3), one
// float operand makes the result float, and int overflow wraps instead of failing. Division by
// zero is an error for floats too. Times accept only addition and subtraction, and the order of
// operands matters: duration + time is a time, but duration - time fails.
TEST_F(ExpressionsTest, Arithmetic) {
  const Case cases[] = {
      {"1 + 2 * 3", "int64 7"},
      {"(1 + 2) * 3", "int64 9"},
      {"10 - 2 - 3", "int64 5"},
      {"12 / 2 * 3", "int64 18"},
      {"7 / 2", "int64 3"},
      {"-7 / 2", "int64 -3"},
      {"1 + 0.5", "float64 1.5"},
      {"0.5 + 1", "float64 1.5"},
      {"4 / 2.0", "float64 2"},
      {"-0.0", "float64 -0"},
      {"1 / 0", "error: attempted to divide by 0"},
      {"1.0 / 0", "error: attempted to divide by 0"},
      {"1.0 / -0.0", "error: attempted to divide by 0"},
      {"attributes[\"min\"] / -1", "int64 -9223372036854775808"},
      {"attributes[\"max\"] + 1", "int64 -9223372036854775808"},
      {"attributes[\"min\"] * -1", "int64 -9223372036854775808"},
      {"-attributes[\"min\"]", "int64 -9223372036854775808"},
      {"-attributes[\"n\"]", "int64 -5"},
      {"-attributes[\"d\"]", "float64 -2.5"},
      {"-attributes[\"s\"]", "error: unsupported unary minus operation on type string"},
      {"attributes[\"s\"] + 1", "error: text must be int64, float64, time.Time or time.Duration"},
      {"1 + attributes[\"s\"]", "error: text must be int64 or float64"},
      {"start_time - start_time", "time.Duration 0s"},
      {"start_time + start_time", "error: time.Time must be added to time.Duration; found 1970-01-01 00:00:00 +0000 UTC instead"},
      {"(start_time - start_time) - start_time",
       "error: time.Duration must be subtracted from time.Duration; found 1970-01-01 00:00:00 +0000 UTC instead"},
      {"start_time * 2", "error: only addition and subtraction supported for time.Time and time.Duration"},
      {"(start_time - start_time) + start_time", "time.Time 1970-01-01 00:00:00 +0000 UTC"},
      {"1 + (start_time - start_time)", "error: 0s must be int64 or float64"},
      {"attributes[\"list\"][Len(attributes[\"list\"]) - 1]", "int64 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.text), c.want) << c.text;
  // A chain as long as a text may be is evaluated without deep recursion.
  std::string chain = "0";
  // Even steps add "+2" and odd steps add "*1", giving 0+2*1+2*1 and so on. Multiplication binds
  // tighter, so each of the 8000 pairs adds 2 and the total is 16000. Evaluated strictly left to
  // right the sum would be the same, so this checks length, not precedence.
  for (int i = 0; i < 16000; ++i) chain += i % 2 == 0 ? "+2" : "*1";
  EXPECT_EQ(Eval(chain), "int64 16000");
  std::string fields = "status";
  for (int i = 0; i < 12000; ++i) fields += ".code";
  // The first ".code" is a valid field of status and the second is the one left over. Finding the
  // text at position 0 makes this a prefix test, so the rest of the message is not compared.
  EXPECT_EQ(Eval(fields).rfind("parse: the path section \"code\" was not used by the context", 0), 0u);
}

// Covers list and map literals, then indexing of function results and paths. A repeated key keeps
// the last value, so {"a": 1, "a": 2} holds 2. An index may be computed, as in Len("a") - 2, which
// gives -1 and fails at evaluation, while 1 - 2 is already refused by the grammar. A computed key
// must turn out to be a string or an int: nil and float64 each have their own error.
TEST_F(ExpressionsTest, LiteralsAndIndexing) {
  const Case cases[] = {
      {"[]", "[]any []"},
      {"{}", "pcommon.Map map[]"},
      {"[1, \"a\", nil]", "[]any [1 a <nil>]"},
      {"{\"a\": 1, \"a\": 2}", "pcommon.Map map[a:2]"},
      {"{\"a\": nil}", "pcommon.Map map[a:<nil>]"},
      {"{\"a\": {\"b\": 1}}", "pcommon.Map map[a:map[b:1]]"},
      {"{\"a\": [{\"b\": 1}]}", "pcommon.Map map[a:[map[b:1]]]"},
      {"{\"a\": [[{\"b\": 1}]]}", "parse: <Invalid value type pcommon.Map>"},
      {"{\"a\": attributes[\"list\"]}", "error: <Invalid value type pcommon.Slice>"},
      {"[1, attributes[\"s\"]]", "[]any [1 text]"},
      {"[1, attributes[\"s\"][0]]", "error: type string does not support int indexing"},
      {"Split(\"a,b\", \",\")[1]", "string b"},
      {"Split(\"a,b\", \",\")[2]", "error: index 2 out of bounds"},
      {"Split(\"a,b\", \",\")[Len(\"a\") - 2]", "error: index -1 out of bounds"},
      {"Split(\"a,b\", \",\")[1 - 2]", "parse: expression has invalid syntax: 1:21: unexpected token \"-\" (expected \"]\")"},
      {"Split(\"a,b\", \",\")[attributes[\"k\"]]", "error: type []string does not support string indexing"},
      {"Apply(attributes[\"m\"], (x) => x)[\"nope\"]", "error: key not found in map"},
      {"Apply(attributes[\"m\"], (x) => x)[0]", "error: type pcommon.Map does not support int indexing"},
      {"Apply(nil, (x) => x)[\"a\"]", "error: type <nil> does not support string indexing"},
      {"Apply(attributes, (x) => x)[attributes[\"k\"]]", "string text"},
      {"Apply(attributes, (x) => x)[1.0 + 0]", "error: key expression must evaluate to string or int, got float64"},
      {"Apply(attributes, (x) => x)[attributes[\"nope\"]]", "error: key expression returned nil, expected an int or string"},
      {"Apply(attributes, (x) => x)[attributes[\"d\"]]", "error: key expression must evaluate to string or int, got float64"},
      {"attributes[\"b\"][0]", "uint8 1"},
      {"attributes[\"m\"][\"x\"]", "string y"},
      {"attributes[\"list\"][1]", "int64 20"},
      {"SPAN_KIND_SERVER", "int64 2"},
      {"NOPE", "parse: enum symbol, NOPE, not found"},
      {"0x0102", "[]uint8 [1 2]"},
      {"kind", "int64 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.text), c.want) << c.text;
  // A byte taken out of a byte string is no int.
  EXPECT_EQ(Cond("attributes[\"b\"][0] == 1"), "false");
}

// A map literal made only of constants yields a value that is marked as shared, and writing to it
// ends the process. A function that wants to change such a map has to work on a copy. EXPECT_DEATH
// runs the write in a child process, so the test itself goes on.
TEST_F(ExpressionsTest, FoldedLiteralsAreReadOnly) {
  auto e = parser_->ParseValueExpression("{\"a\": 1}");
  ASSERT_OK(e);
  K k(span_.view());
  auto v = e->Eval(Context(), k);
  ASSERT_OK(v);
  EXPECT_DEATH(v->AsPMap().PutInt("b", 2), "invalid access to shared data");
}

TEST_F(ExpressionsTest, Paths) {
  // With context names given, a path must begin with one of them. An unknown name and a missing
  // name produce different messages, and both list the choices.
  auto pc = ktltest::NewParser(ktltest::NopSettings(), {"span", "resource"});
  ASSERT_OK(pc);
  auto ok = pc->ParseCondition("span.name == \"op\"");
  EXPECT_OK(ok);
  auto bad = pc->ParseCondition("spam.name == \"op\"");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            R"(context "spam" from path "spam.name" is not valid, it must be replaced by one of: "span", "resource")");
  auto missing = pc->ParseCondition("attributes[\"a\"] == 1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            R"(missing context name for path "attributes[a]", possibly valid options are: "span.attributes[a]", "resource.attributes[a]")");

  // The fixture's parser was given no context names, so here "span" in span.name is taken as an
  // ordinary first path section and rejected. Sections or keys that the path parser leaves unused
  // are errors too, so a typo such as name.more cannot be silently ignored.
  const Case cases[] = {
      {"status.code", "int64 0"},
      {"status", "parse: status must name a field: code or message"},
      {"name.more", "parse: the path section \"more\" was not used by the context - this likely means you are using extra path sections"},
      {"name[\"x\"]", "parse: the keys indexing \"name\" were not used by the context - this likely means you are trying to index a path that does not support indexing"},
      {"span.name", "parse: invalid path expression span.name"},
      {"nope", "parse: invalid path expression nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.text), c.want) << c.text;
}

// Covers scoping and argument checks of lambdas. An inner formal hides an outer one of the same
// name, so Apply(1, (a) => Apply(2, (a) => a)) is 2, and a formal called name hides the path name.
// Repeating a formal is an error, except for the blank "_". A wrong number of formals is reported
// when the function is created, that is, at parse.
TEST_F(ExpressionsTest, Lambdas) {
  const Case cases[] = {
      {"Apply(2, (x) => x * 10)", "int64 20"},
      {"Fold([1, 2, 3], 0, (acc, x) => acc + x)", "int64 6"},
      {"Fold(attributes[\"list\"], 0, (acc, x) => acc + x)", "int64 30"},
      {"Apply(1, (a) => Apply(2, (b) => a + b))", "int64 3"},
      {"Apply(1, (a) => Apply(2, (a) => a))", "int64 2"},
      {"Apply(5, (x) => 1)", "int64 1"},
      {"Apply(5, (x) => true)", "bool true"},
      {"Apply(5, (x) => x > 3 and x < 9)", "bool true"},
      {"Apply(attributes[\"m\"], (x) => x[\"x\"])", "string y"},
      {"Apply(attributes[\"m\"], (x) => x[\"z\"])", "error: cannot index local identifier \"x\": key not found in map"},
      {"Apply(1, (x) => x.y)", "parse: error while parsing arguments for call to \"Apply\": invalid argument at position 1: local identifier \"x.y\" cannot use \".\" to access nested fields"},
      {"Apply(1, (x, x) => x)", "parse: error while parsing arguments for call to \"Apply\": invalid argument at position 1: duplicate local identifier \"x\""},
      {"Fold([1], 0, (_, _) => 1)", "int64 1"},
      {"Apply(1, (x, y) => x)",
       "parse: couldn't create function: lambda should be defined "
       "with exactly 1 formal(s), but has 2"},
      {"Apply(1, (x) => name)", "string op"},
      {"Apply(1, (name) => name)", "int64 1"},
      {"Apply(1, (x) => (y) => y)", "parse: lambda body cannot result into another lambda expression"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.text), c.want) << c.text;

  // Both statements are only parsed: this shows that nested lambdas are accepted inside a
  // statement's arguments, not what they write.
  auto set = parser_->ParseStatement("set(attributes[\"out\"], Apply(1, (x) => Fold([x], 0, (acc, v) => acc + v)))");
  ASSERT_OK(set);
  auto lambda_set = parser_->ParseStatement("set(name, Apply(\"a\", (x) => Apply(x, (y) => y)))");
  ASSERT_OK(lambda_set);

  // The parser was built while the gate was on, yet it refuses lambdas from here on, because the
  // gate is consulted at each parse.
  ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.functions.enableLambda", false));
  EXPECT_EQ(Eval("Apply(2, (x) => x)"),
            "parse: error while parsing arguments for call to \"Apply\": invalid argument at position 1: lambda expression "
            "arguments require the `ktl.functions.enableLambda` feature gate to be enabled");
  // Outside a call there is no argument position to report, so the message comes without the
  // "error while parsing arguments" part.
  EXPECT_EQ(Eval("(x) => x"),
            "parse: lambda expression arguments require the `ktl.functions.enableLambda` feature gate to be enabled");
}

// Walks through the order a function has to follow with a lambda argument: ValidateArity, then
// Activate, SetArg for each bound formal, Eval, and Close at the end.
TEST_F(ExpressionsTest, LambdaProtocol) {
  auto e = parser_->ParseValueExpression("(a, _) => a");
  ASSERT_OK(e);
  K k(span_.view());
  auto v = e->Eval(Context(), k);
  ASSERT_OK(v);
  // The kind must be asserted before the static_cast below, which does no check of its own.
  ASSERT_EQ(v->kind(), Kind::kLambda);
  const auto* l = static_cast<const LambdaExpression*>(v->AsLambda());
  ASSERT_EQ(l->Formals().size(), 2u);
  EXPECT_TRUE(l->Formals()[1].IsBlank());
  // No arity has been validated yet, so Activate returns an error instead of a record whose
  // arguments might not match the formals.
  auto early = l->Activate(Context());
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Message(), "lambda arity was not validated: ValidateArity must be called before Activate");
  Error arity = l->ValidateArity(1);
  ASSERT_TRUE(arity);
  EXPECT_EQ(arity.Message(), "lambda should be defined with exactly 1 formal(s), but has 2");
  // The failed check against 1 does not block a later one: once the count matches, Activate
  // succeeds.
  ASSERT_OK(l->ValidateArity(2));
  auto a = l->Activate(Context());
  ASSERT_OK(a);
  // No argument has been set at this point. The answer depends on the formal itself: "a" can
  // receive a value and the blank "_" cannot, so a caller can skip the work of producing an
  // argument that nothing reads.
  EXPECT_TRUE((*a)->IsArgBound(0));
  EXPECT_FALSE((*a)->IsArgBound(1));
  // Indexes on both sides of the range 0 to 1 give an error and leave the activation usable, as
  // the SetArg and Eval below show.
  EXPECT_EQ((*a)->SetArg(-1, Value()).Message(), "argument index -1 out of range (len=2)");
  EXPECT_EQ((*a)->SetArg(2, Value()).Message(), "argument index 2 out of range (len=2)");
  ASSERT_OK((*a)->SetArg(0, Value::Int(7)));
  auto r = (*a)->Eval(&k);
  ASSERT_OK(r);
  EXPECT_EQ(r->AsInt(), 7);
  (*a)->Close();
  // A new activation (possibly the same record) sees nothing of the earlier use.
  auto b = l->Activate(Context());
  ASSERT_OK(b);
  // No SetArg came before this Eval, so "a" reads as nil. A result of 7 would mean that the closed
  // activation's argument had survived.
  auto r2 = (*b)->Eval(&k);
  ASSERT_OK(r2);
  EXPECT_TRUE(r2->IsNil());
  (*b)->Close();

  auto outside = parser_->ParseValueExpression("Apply(1, (x) => x)");
  ASSERT_OK(outside);
  // No activation is open in this context, so looking up "x" is an error, not nil; parsing a
  // lambda with the same formal beforehand does not change that.
  auto unbound = dyn::ResolveLocalIdentifierBinding(Context(), "x");
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().Message(), "local identifier \"x\" evaluated outside of an active local scope");
}

TEST_F(ExpressionsTest, LocalIdentifierCannotBeSet) {
  auto s = parser_->ParseStatement("set(attributes[\"r\"], Apply(1, (x) => Fold([1], x, (acc, v) => acc)))");
  ASSERT_OK(s);
  K k(span_.view());
  // Here a formal, x, is handed to an inner call as an ordinary argument, which is allowed because
  // it is only read.
  EXPECT_OK(s->Execute(Context(), k).err);
  // A formal passed where a path is written binds, but writing through it fails.
  std::vector<Factory<K>> fs = {NewFactory<K>(
      "SetIt", std::make_shared<const Params>(Params{{"Target", ParamKind::kGetSetter}}),
      [](const FunctionContext&, const Arguments* a) -> Result<ExprFunc<K>> {
        // The target is fetched once at creation and copied into the closure. The Arguments object
        // may be gone by the time the function runs: StandardFunctionGetter::Get, for one, passes
        // the address of a local.
        auto t = a->Get<dyn::GetSetterPtr>(0);
        return ExprFunc<K>([t](const Context& c, K& k) -> Result<Value> {
          if (Error err = t->Set(c, &k, Value::Int(1))) return err;
          return Value();
        });
      })};
  auto funcs = ktltest::TestFunctions();
  funcs.emplace("SetIt", fs[0]);
  auto p = Parser<K>::New(funcs, &ktltest::ParsePath, ktltest::NopSettings());
  ASSERT_OK(p);
  // Parsing succeeds because x fits a parameter that wants a getter-setter; the refusal comes only
  // when SetIt calls Set during evaluation.
  auto v = p->ParseValueExpression("Apply(1, (x) => SetIt(x))");
  ASSERT_OK(v);
  auto r = v->Eval(Context(), k);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "local identifier \"x\" cannot be set");
}

// Conditions stop at the first operand that decides them: with name equal to "op", the "or Bad()"
// is not reached, but with name == "x" false it is, and its error is the result. "not" covers the
// whole comparison after it, so not attributes["s"] == "x" is true because "text" differs from
// "x". A function standing alone must return a bool.
TEST_F(ExpressionsTest, ConditionsFold) {
  const Case cases[] = {
      {"1 == 1", "true"},
      {"\"a\" != \"a\"", "false"},
      {"not (1 == 2)", "true"},
      {"name == \"op\" and kind == SPAN_KIND_SERVER", "true"},
      {"name == \"x\" or Bad()", "error: bad function"},
      {"name == \"op\" or Bad()", "true"},
      {"Str()", "error: value returned from Converter in constant expression must be bool but got string"},
      {"Str() == \"x\"", "true"},
      {"Apply(nil, (x) => x)[\"x\"] == 1 or name == \"op\"", "error: type <nil> does not support string indexing"},
      {"attributes[\"nope\"][\"x\"] == nil", "true"},
      {"not attributes[\"s\"] == \"x\"", "true"},
      {"nil == nil", "true"},
      {"nil != 0", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cond(c.text), c.want) << c.text;

  // "and false" makes the whole condition constant although its left side depends on telemetry;
  // "true or" does the same in the other direction. "and true" decides nothing, so that condition
  // keeps no constant.
  auto constant = parser_->ParseCondition("attributes[\"a\"] == \"x\" and false");
  ASSERT_OK(constant);
  EXPECT_EQ(constant->untyped().expr()->Constant(), std::optional<bool>(false));
  auto t = parser_->ParseCondition("true or attributes[\"a\"] == \"x\"");
  ASSERT_OK(t);
  EXPECT_EQ(t->untyped().expr()->Constant(), std::optional<bool>(true));
  auto single = parser_->ParseCondition("attributes[\"a\"] == \"x\" and true");
  ASSERT_OK(single);
  EXPECT_FALSE(single->untyped().expr()->Constant().has_value());
  // A negated failing condition answers the negation beside its failure.
  auto neg = parser_->ParseCondition("not Bad()");
  ASSERT_OK(neg);
  K k(span_.view());
  auto r = neg->Eval(Context(), k);
  EXPECT_TRUE(r.err);
  // Bad() fails with the value false and the negation turns it into true. Callers therefore have
  // to test err before they use value.
  EXPECT_TRUE(r.value);
}

// Integer fields, text fields and attributes by a written key compare with constants through
// their shaped comparisons, any other getter with a text or int constant through a comparison
// that knows the constant's kind; every result (either operand order, every operator, every
// constant kind, absent keys, values of other kinds) is the shared comparator's.
TEST_F(ExpressionsTest, ComparisonsWithConstantsAgreeWithTheComparator) {
  // The same paths, hidden behind plain getter-setters: no shaped comparisons.
  auto general = ktltest::Parser::New(
      ktltest::TestFunctions(),
      [](Path& p) -> Result<GetSetter<K>> {
        // The ordinary path parser still does the work, and only its result is wrapped in two
        // lambdas. The condition builder then sees a getter without the shape of a field or an
        // attribute.
        auto gs = ktltest::ParsePath(p);
        if (!gs.ok()) return gs.error();
        dyn::GetSetterPtr g = gs->untyped();
        return GetSetter<K>(StandardGetSetter<K>{
            [g](const Context& ctx, K& k) { return g->Get(ctx, Handle(k)); },
            [g](const Context& ctx, K& k, const Value& v) { return g->Set(ctx, Handle(k), v); }});
      },
      ktltest::NopSettings(), {WithEnumParser<K>(&ktltest::ParseEnum)});
  ASSERT_OK(general);
  // Makes status.message equal to the constant "text", so the text fields meet both equal and
  // unequal constants: name is "op", which is in the list too.
  span_.view().Status().SetMessage("text");
  const ValueComparator& comparator = NewValueComparator();
  auto value_of = [&](const std::string& text) {
    auto e = parser_->ParseValueExpression(text);
    EXPECT_OK(e);
    K k(span_.view());
    auto v = e->Eval(Context(), k);
    EXPECT_OK(v);
    return v->Own();  // a constant's value is borrowed from its expression
  };

  const std::string paths[] = {"name", "kind", "status.code", "status.message", "start_time_unix_nano",
                               R"(attributes["s"])", R"(attributes["n"])", R"(attributes["d"])",
                               R"(attributes["max"])", R"(attributes["b"])", R"(attributes["list"])",
                               R"(attributes["m"])", R"(attributes["absent"])"};
  // Four strings, eight numbers (the largest int64 and the enum symbol among them), two bools, nil
  // and a byte string. The shaped count below depends on this split, so a constant added here has
  // to be added there as well.
  const std::string constants[] = {"\"text\"", "\"op\"", "\"\"", "\"u\"", "5", "2", "0", "2.5", "5.0", "-1.5",
                                   "true", "false", "nil", "9223372036854775807", "SPAN_KIND_SERVER", "0x0102"};
  const std::string ops[] = {"==", "!=", "<", "<=", ">=", ">"};
  int shaped = 0;
  for (const auto& path : paths) {
    for (const auto& c : constants) {
      for (const auto& op : ops) {
        // The position of op in the array is used as the enum value, so ops must list the
        // operators in the order of CompareOp. The loop variable has to be a reference; the
        // address of a copy would give a meaningless difference.
        const auto compare_op = static_cast<grammar::CompareOp>(&op - ops);
        for (const bool path_first : {true, false}) {
          const std::string text = path_first ? path + " " + op + " " + c : c + " " + op + " " + path;
          const Value pv = value_of(path);
          const Value cv = value_of(c);
          // The expected answer swaps its operands with the text. For "<" this matters: 5 < path
          // and path < 5 are different questions.
          const bool want = path_first ? comparator.Compare(pv, cv, compare_op) : comparator.Compare(cv, pv, compare_op);
          auto got = parser_->ParseCondition(text);
          auto plain = general->ParseCondition(text);
          ASSERT_OK(got) << text;
          ASSERT_OK(plain) << text;
          K k(span_.view());
          const BoolResult g = got->Eval(Context(), k);
          const BoolResult p = plain->Eval(Context(), k);
          EXPECT_OK(g.err) << text;
          EXPECT_OK(p.err) << text;
          EXPECT_EQ(g.value, want) << text;
          EXPECT_EQ(p.value, want) << text;
          // Guards the test itself: if the wrapped paths also got shaped comparisons, the second
          // parser would no longer be an independent check.
          EXPECT_EQ(dynamic_cast<const dyn::ShapedComparisonExpr*>(plain->untyped().expr().get()), nullptr) << text;
          if (dynamic_cast<const dyn::ShapedComparisonExpr*>(got->untyped().expr().get()) != nullptr) ++shaped;
        }
      }
    }
  }
  // Every pair with a rule: int fields x (int, float), text fields x string, entries x (string,
  // int, float, bool); in both orders and under the six operators.
  const int int_fields = 3, text_fields = 2, entries = 8;
  const int int_or_float = 8, strings = 4, bools = 2;  // nil and the byte string have no rule
  // The pairs add up to 3*8 + 2*4 + 8*(4+8+2) = 144, and two orders times six operators make 1728.
  // The count fails if a pair silently falls back to the general comparison, which the value
  // checks alone would not reveal.
  EXPECT_EQ(shaped, 2 * 6 * (int_fields * int_or_float + text_fields * strings + entries * (strings + int_or_float + bools)));

  // Shaped paths write through their setters, with values read from the same telemetry.
  for (const char* text : {R"(set(name, attributes["s"]) where attributes["s"] == "text")",
                           R"(set(attributes["s"], name) where name == "text")", "set(kind, 3) where kind == 2",
                           R"(set(status.message, attributes["k"]) where status.code == 0)"}) {
    // The statements run in order on one span and build on each other. The second matches only
    // because the first has changed name from "op" to "text".
    auto st = parser_->ParseStatement(text);
    ASSERT_OK(st);
    K k(span_.view());
    auto r = st->Execute(Context(), k);
    EXPECT_OK(r.err);
    EXPECT_TRUE(r.condition_matched) << text;
  }
  EXPECT_EQ(Eval("name"), "string text");
  EXPECT_EQ(Eval(R"(attributes["s"])"), "string text");
  EXPECT_EQ(Eval("kind"), "int64 3");
  EXPECT_EQ(Eval("status.message"), "string s");
}

// A map literal that uses a lambda's formal cannot be a constant, so it is built during
// evaluation; the caller must still receive it as a pcommon.Map. The second half checks that a
// plain string passes through unchanged.
TEST_F(ExpressionsTest, ValueExpressionTurnsPlainMapsIntoMaps) {
  auto e = parser_->ParseValueExpression("Apply(1, (x) => {\"a\": x})");
  ASSERT_OK(e);
  K k(span_.view());
  auto v = e->Eval(Context(), k);
  ASSERT_OK(v);
  EXPECT_EQ(v->kind(), Kind::kPMap);
  auto s = parser_->ParseValueExpression("name");
  ASSERT_OK(s);
  auto sv = s->Eval(Context(), k);
  ASSERT_OK(sv);
  EXPECT_EQ(sv->AsString(), "op");
}

}  // namespace
}  // namespace kes::ktl
