// Binding of call arguments to declared parameters.
#include <gtest/gtest.h>

#include <optional>

#include "collection/pkg/ktl/ktl.h"
#include "collection/pkg/ktl/ktltest/ktltest.h"
#include "collection/pkg/ktl/parse_context.h"
#include "core/featuregate/registry.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl {
namespace {

using K = ktltest::TransformContext;

// Holds a copy of the arguments last handed to a Capture factory. A nested call is created before
// the call around it, so after getterlist([1, name, Sha256(1)]) the outer call's arguments are the
// ones left here.
std::optional<Arguments> g_last;

// Builds a factory whose creation step records the bound arguments and whose function returns true
// without reading its input. Tests can therefore look at what the binder stored without needing a
// real function.
Factory<K> Capture(std::string name, std::shared_ptr<const Params> params) {
  return NewFactory<K>(std::move(name), std::move(params),
                       [](const FunctionContext&, const Arguments* a) -> Result<ExprFunc<K>> {
                         // The pointer is null for a factory without declared parameters, and
                         // g_last then stays empty. The arguments are copied because the binder's
                         // own object is destroyed once the call has been created.
                         if (a != nullptr) g_last = *a;
                         return ExprFunc<K>([](const Context&, K&) -> Result<Value> { return Value::Bool(true); });
                       });
}

std::shared_ptr<const Params> P(std::initializer_list<Param> ps) { return std::make_shared<const Params>(ps); }

// The fixture registers one function per parameter kind under test, so a call's name selects the
// binding rule that it exercises. The constructor builds a new parser for each test.
class BinderTest : public testing::Test {
 protected:
  BinderTest() {
    // A Param is its field name, its kind and an optional flag that is false unless given. So "f"
    // requires A and B and accepts C, which means two or three arguments. The names are in the
    // spelling that ArgumentNameToFieldName produces, because named arguments are matched after
    // that conversion.
    std::vector<Factory<K>> fs = {
        Capture("f", P({{"A", ParamKind::kIntGetter}, {"B", ParamKind::kIntGetter}, {"C", ParamKind::kStringGetter, true}})),
        Capture("ints", P({{"Value", ParamKind::kInt}})),
        Capture("floats", P({{"Value", ParamKind::kFloat}})),
        Capture("strs", P({{"Value", ParamKind::kString}})),
        Capture("bools", P({{"Value", ParamKind::kBool}})),
        Capture("enums", P({{"Value", ParamKind::kEnum}})),
        Capture("intgetter", P({{"Value", ParamKind::kIntGetter}})),
        Capture("setter", P({{"Target", ParamKind::kSetter}})),
        Capture("named", P({{"MaxLen", ParamKind::kInt}, {"Key2X", ParamKind::kInt, true}, {"KeyId", ParamKind::kInt, true}})),
        Capture("optgetter", P({{"Value", ParamKind::kGetter, true}})),
        Capture("fn", P({{"Fn", ParamKind::kFunctionGetter}})),
        Capture("strlist", P({{"Values", ParamKind::kStringList}})),
        Capture("getterlist", P({{"Values", ParamKind::kGetterList}})),
        Capture("boollist", P({{"Values", ParamKind::kBoolList}})),
        Capture("bytes", P({{"Value", ParamKind::kByteSlice}})),
        Capture("lambda", P({{"Fn", ParamKind::kLambda}})),
        Capture("SHA256", P({{"Value", ParamKind::kGetter}})),
        Capture("Sha256", P({{"Value", ParamKind::kGetter}})),
        Capture("noargs", nullptr),
        Capture("mapgs", P({{"Target", ParamKind::kPMapGetSetter}})),
        Capture("slicegs", P({{"Target", ParamKind::kPSliceGetSetter}})),
        NewFactory<K>("failing", nullptr,
                      [](const FunctionContext&, const Arguments*) -> Result<ExprFunc<K>> {
                        // Creation itself fails here, after argument checking has passed, which
                        // separates the "couldn't create function" message from the argument
                        // messages.
                        return NewError("refused");
                      }),
    };
    auto p = Parser<K>::New(CreateFactoryMap<K>(fs), &ktltest::ParsePath, ktltest::NopSettings(),
                            {WithEnumParser<K>(&ktltest::ParseEnum)});
    // EXPECT is used because the ASSERT macros return from the enclosing function and cannot be
    // used in a constructor.
    EXPECT_OK(p);
    parser_.emplace(std::move(*p));
  }

  // Returns the parse error, or an empty Error when the text binds. Clearing g_last first keeps a
  // test from reading arguments left over from an earlier call.
  Error Parse(const std::string& text) {
    g_last.reset();
    auto r = parser_->ParseStatement(text);
    return r.ok() ? Error() : r.error();
  }

  std::optional<Parser<K>> parser_;
};

struct BindCase {
  std::string text;
  std::string error;  // empty: binds
};

TEST_F(BinderTest, Messages) {
  // Count errors print the full number of parameters, so f(1) reports 3 although two would do.
  // Positions count from 0 in call order, not in declaration order: in f(1, c=2) the bad argument
  // is at position 1 although C is field 2. The call f(b=1, b=2) passes the count check and fails
  // only because A was never set.
  const BindCase cases[] = {
      {"f(a=1, 2)", R"(error while parsing arguments for call to "f": unnamed argument used after named argument)"},
      {"f(1)", R"(error while parsing arguments for call to "f": incorrect number of arguments. Expected: 3 Received: 1)"},
      {"f(1, 2)", ""},
      {"f(1, 2, \"c\")", ""},
      {"f(1, 2, \"c\", 4)", R"(error while parsing arguments for call to "f": incorrect number of arguments. Expected: 3 Received: 4)"},
      {"f(b=1, b=2)", R"(error while parsing arguments for call to "f": no argument given for parameter A)"},
      {"f(1, 2, b=3)", ""},
      {"f(1, c=2)", R"(error while parsing arguments for call to "f": invalid argument at position 1: expected string but got int64)"},
      {"named(max_lenght=5)", R"(error while parsing arguments for call to "named": no such parameter: max_lenght)"},
      {"named(max_len=5, key_2x=1, keyID=2)", ""},
      {"ints(5)", ""},
      {"ints(5.0)", R"(error while parsing arguments for call to "ints": invalid argument at position 0: must be an int)"},
      {"ints(-5)", R"(error while parsing arguments for call to "ints": invalid argument at position 0: must be an int)"},
      {"ints(attributes[\"n\"])", R"(error while parsing arguments for call to "ints": invalid argument at position 0: must be an int)"},
      {"intgetter(5.0)", R"(error while parsing arguments for call to "intgetter": invalid argument at position 0: expected int64 but got float64)"},
      {"intgetter(-5)", ""},
      {"intgetter(attributes[\"n\"])", ""},
      {"floats(5)", R"(error while parsing arguments for call to "floats": invalid argument at position 0: must be a float)"},
      {"floats(5.)", ""},
      {"floats(.5)", ""},
      {"floats(5.0e3)", ""},
      {"strs(name)", R"(error while parsing arguments for call to "strs": invalid argument at position 0: must be a string)"},
      {"bools(1)", R"(error while parsing arguments for call to "bools": invalid argument at position 0: must be a bool)"},
      {"enums(\"SPAN_KIND_SERVER\")", R"(error while parsing arguments for call to "enums": invalid argument at position 0: must be an Enum)"},
      {"enums(SPAN_KIND_NOPE)", R"(error while parsing arguments for call to "enums": invalid argument at position 0: must be an Enum)"},
      {"setter(1)", R"(error while parsing arguments for call to "setter": invalid argument at position 0: must be a path)"},
      {"setter(nope)", R"(error while parsing arguments for call to "setter": invalid argument at position 0: invalid path expression nope)"},
      {"fn(SHA256)", ""},
      {"fn(Sha256)", ""},
      {"fn(Nope)", R"(error while parsing arguments for call to "fn": undefined function Nope)"},
      {"fn(1)", R"(error while parsing arguments for call to "fn": invalid function name given)"},
      {"strlist([])", ""},
      {"strlist([\"a\", 1])", R"(error while parsing arguments for call to "strlist": invalid argument at position 0: error while parsing list argument at index 1: must be a string)"},
      {"strlist(\"a\")", R"(error while parsing arguments for call to "strlist": invalid argument at position 0: must be a list of type string)"},
      {"getterlist([1, name, Sha256(1)])", ""},
      {"boollist([true])", R"(error while parsing arguments for call to "boollist": invalid argument at position 0: unsupported slice type "bool" for function)"},
      {"bytes(0x0102)", ""},
      {"bytes([1, 2])", R"(error while parsing arguments for call to "bytes": invalid argument at position 0: slice parameter must be a byte slice literal)"},
      {"lambda(1)", R"(error while parsing arguments for call to "lambda": invalid argument at position 0: must be a lambda expression)"},
      {"noargs()", ""},
      {"noargs(1, 2)", R"(error while parsing arguments for call to "noargs": incorrect number of arguments. Expected: 0 Received: 2)"},
      {"nope()", R"(undefined function "nope")"},
      {"mapgs(attributes)", ""},
      {"mapgs({})", R"(error while parsing arguments for call to "mapgs": invalid argument at position 0: must be a path)"},
      {"slicegs(attributes[\"list\"])", ""},
      {"failing()", "couldn't create function: refused"},
  };
  for (const auto& c : cases) {
    Error err = Parse(c.text);
    if (c.error.empty()) {
      EXPECT_OK(err) << c.text;
    } else {
      // A case that binds unexpectedly ends the test here, before its message would be read.
      ASSERT_TRUE(err) << c.text;
      // The whole message is compared, so any change to the wording or to the order of wrapping in
      // the binder shows up here.
      EXPECT_EQ(err.Message(), c.error) << c.text;
    }
  }
}

TEST_F(BinderTest, ValuesReachTheirFields) {
  // The third argument names b, so it replaces the 2 that was bound to B by position, and C
  // receives nothing.
  ASSERT_OK(Parse("f(1, 2, b=3)"));
  ASSERT_TRUE(g_last);
  EXPECT_EQ(*dyn::GetLiteralValue(g_last->Get<dyn::TypedGetterPtr<int64_t>>(1)), 3);
  EXPECT_TRUE(g_last->GetOptional<dyn::TypedGetterPtr<std::string>>(2).IsEmpty());

  // The three spellings become MaxLen, Key2X and KeyId before they are looked up.
  ASSERT_OK(Parse("named(max_len=5, key_2x=1, keyID=2)"));
  EXPECT_EQ(g_last->Get<int64_t>(0), 5);
  EXPECT_EQ(g_last->GetOptional<int64_t>(1).Get(), 1);
  EXPECT_EQ(g_last->GetOptional<int64_t>(2).GetOr(9), 2);
  ASSERT_OK(Parse("named(maxLen=7)"));
  EXPECT_EQ(g_last->Get<int64_t>(0), 7);
  EXPECT_TRUE(g_last->GetOptional<int64_t>(1).IsEmpty());
  // GetOr falls back to its argument only when the optional parameter was not given; the same call
  // above returned the bound 2 instead of 9.
  EXPECT_EQ(g_last->GetOptional<int64_t>(1).GetOr(9), 9);

  // An explicit nil counts as a given argument: the optional is filled with a literal getter whose
  // value is nil. Leaving the argument out gives an empty optional instead.
  ASSERT_OK(Parse("optgetter(nil)"));
  auto opt = g_last->GetOptional<dyn::GetterPtr>(0);
  ASSERT_FALSE(opt.IsEmpty());
  EXPECT_TRUE(dyn::GetLiteralValue(opt.Get())->IsNil());
  ASSERT_OK(Parse("optgetter()"));
  EXPECT_TRUE(g_last->GetOptional<dyn::GetterPtr>(0).IsEmpty());

  ASSERT_OK(Parse("enums(SPAN_KIND_SERVER)"));
  // The enum symbol is resolved while parsing and stored as a plain int64_t.
  EXPECT_EQ(g_last->Get<int64_t>(0), 2);
  // The parser receives a backslash followed by t inside the quotes, and the bound string holds a
  // real tab.
  ASSERT_OK(Parse("strs(\"a\\tb\")"));
  EXPECT_EQ(g_last->Get<std::string>(0), "a\tb");
  ASSERT_OK(Parse("strlist([])"));
  EXPECT_TRUE(g_last->Get<std::vector<std::string>>(0).empty());
  ASSERT_OK(Parse("bytes(0x0102)"));
  // Byte slice arguments are stored as std::string, one char per byte.
  EXPECT_EQ(g_last->Get<std::string>(0), std::string("\x01\x02", 2));
}

// One argument has to serve both directions: Get returns the map found at the path, and Set writes
// to that same path.
TEST_F(BinderTest, MapAndSliceGetSettersReadAndWriteThroughThePath) {
  ASSERT_OK(Parse("mapgs(attributes)"));
  auto gs = g_last->Get<std::shared_ptr<const dyn::PMapGetSetter>>(0);
  auto span = ptrace::NewSpan();
  span.view().Attributes().PutStr("a", "b");
  K k(span.view());
  auto m = gs->Get(Context(), &k);
  ASSERT_OK(m);
  EXPECT_EQ(m->Map().Len(), 1);
  auto other = pcommon::NewMap();
  other.view().PutInt("x", 1);
  other.view().PutInt("y", 2);
  ASSERT_OK(gs->Set(Context(), &k, Value::PMap(other.view())));
  // Set replaces the map and does not merge into it: the entry "a" is gone and only x and y
  // remain, so the length is 2 and not 3.
  EXPECT_EQ(span.view().Attributes().Len(), 2);
}

TEST_F(BinderTest, FunctionGetterCreatesTheNamedFunction) {
  ASSERT_OK(Parse("fn(Sha256)"));
  // The getter is copied out of g_last first, because creating the function below runs Capture
  // again and overwrites g_last.
  auto fg = g_last->Get<dyn::FunctionGetterPtr>(0);
  // The arguments are filled by hand in the shape that Sha256 declares, one getter parameter, as a
  // function receiving a function getter would do.
  Arguments args(P({{"Value", ParamKind::kGetter}}));
  args.Set(0, dyn::NewLiteral(Value::Int(1)));
  auto expr = fg->Get(args);
  ASSERT_OK(expr);
  auto span = ptrace::NewSpan();
  K k(span.view());
  auto v = expr->Eval(Context(), &k);
  ASSERT_OK(v);
  // True is the fixed result of the function that Capture creates.
  EXPECT_TRUE(v->AsBool());

  // No values are set in these arguments; the mismatch is found from the number of declared
  // parameters alone, two against one.
  Arguments two(P({{"A", ParamKind::kGetter}, {"B", ParamKind::kGetter}}));
  auto bad = fg->Get(two);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "incorrect number of arguments. Expected: 1 Received: 2");
  // A function getter without a factory can be constructed and reports the missing function only
  // when Get is called.
  auto none = dyn::StandardFunctionGetter(FunctionContext{}, nullptr).Get(args);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "undefined function");
}

// Covers the conversion rules alone: underscores dropped, a letter after a digit raised, and a run
// of capitals lowered after its first letter, as in keyID to KeyId.
TEST(BinderNameTest, NameConversion) {
  const std::pair<std::string, std::string> cases[] = {
      {"max_len", "MaxLen"}, {"maxLen", "MaxLen"}, {"key_2x", "Key2X"}, {"keyID", "KeyId"},
      {"a", "A"},            {"abc_def_g", "AbcDefG"}, {"x2y", "X2Y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dyn::ArgumentNameToFieldName(in), out) << in;
}

TEST(FactoryMapTest, DuplicatesFollowTheGate) {
  auto a = Capture("Hex", nullptr);
  auto b = Capture("Hex", nullptr);
  ASSERT_TRUE(dyn::PanicDuplicateNameGate().IsEnabled());
  // The death test runs its statement in a child process, so this process continues with the gate
  // still enabled.
  EXPECT_DEATH(CreateFactoryMap<K>({a, b}), "duplicate factory name: Hex");
  ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.PanicDuplicateName", false));
  auto m = CreateFactoryMap<K>({a, b});
  // The gate is global to the process, so it is switched back on before the checks that could end
  // the test early; otherwise later tests would run with it off.
  ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.PanicDuplicateName", true));
  ASSERT_EQ(m.size(), 1u);
  // With the gate off the later factory wins. Comparing the untyped pointers shows which of the
  // two was kept, since both have the same name.
  EXPECT_EQ(m.at("Hex").untyped(), b.untyped());
  EXPECT_TRUE(CreateFactoryMap<K>({}).empty());
}

}  // namespace
}  // namespace kes::ktl
