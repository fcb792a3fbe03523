// Type conversion and type tests: each converter's table over every kind of input, the values
// that only other functions and contexts hand over (data-model values, identifiers, record
// lists), and the split between a bare type error (false) and a failed read (an error). Record
// checks are in registry_test.cc.
#include "collection/pkg/ktl/ktlfuncs/type_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collection/pkg/ktl/contexts/internal/ctxutil/ctxutil.h"
#include "collection/pkg/ktl/ktlfuncs/function_test_util.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl::ktlfuncs {
namespace {

using dyn::Value;
using ktlcommon::Kind;

// Checks the converters by two routes and compares printed results. The fixture fills one
// attribute map, and its tables send expressions through parsing and evaluation, so a row's text
// tells the outcome: a type name with a value, "error: " for a failure while evaluating, or
// "parse: " for a statement that was refused. The plain TEST cases skip the parser: they wrap a
// fixed value in the getter that the factory's parameter kind asks for, create the function and
// call it directly. The closing test runs whole statements and reads an attribute back after each
// one.
class TypeConversionTest : public testutil::FunctionTest {
 protected:
  // The key "missing" must stay unset here, since several tables read it to obtain nil. Changing a
  // value below changes the expected text of each row that reads it.
  void SetUp() override {
    FunctionTest::SetUp();
    auto a = Attributes();
    // Digits held as text: Int turns this into 12, yet IsInt is false and IsString is true.
    // FailuresChangeNothing also depends on it starting out as the string 12.
    a.PutStr("s", "12");
    a.PutStr("half", "1.5");
    a.PutStr("abc", "abc");
    // Bool accepts "T" and "true" as text, while "yes" below is a syntax error.
    a.PutStr("T", "T");
    a.PutStr("yes", "yes");
    a.PutStr("true", "true");
    // IsEmpty is true for this empty string, but Bool reports a syntax error for it instead of
    // giving false.
    a.PutStr("es", "");
    a.PutInt("i", 5);
    a.PutInt("zero", 0);
    a.PutDouble("d", 1.0);
    // A negative fraction tells truncation from rounding down: Int gives -3, where a floor would
    // give -4.
    a.PutDouble("neg", -3.9);
    a.PutDouble("dzero", 0.0);
    // Far outside the int64 range. Int reports no error for it and the table expects the lowest
    // int64, so a caller can't tell such an overflow from a real value.
    a.PutDouble("huge", 1e300);
    // Large enough for String to switch to exponent form, 1e+21.
    a.PutDouble("big", 1e21);
    a.PutBool("t", true);
    a.PutBool("f", false);
    // The same two bytes are used in AttributeValues, where String prints them differently: hex
    // 0aff for plain bytes here, base64 for a data-model value there.
    const uint8_t bytes[] = {0x0A, 0xFF};
    a.PutEmptyBytes("b").FromRaw(bytes);
    // "b" goes in before "a", which makes ordering visible: String sorts the keys and prints a
    // first, while the map returned by Coalesce is shown in insertion order, b first.
    auto m = a.PutEmptyMap("m");
    m.PutInt("b", 2);
    m.PutStr("a", "<x>&");
    a.PutEmptyMap("em");
    // Mixed element kinds, so String has to print a number and a quoted string in one list,
    // [1,"x"].
    auto l = a.PutEmptySlice("l");
    l.AppendEmpty().SetInt(1);
    l.AppendEmpty().SetStr("x");
    a.PutEmptySlice("el");
  }

  // Each pair is an expression and its expected printed result. EXPECT_EQ lets the remaining rows
  // run after a mismatch, and the streamed expression identifies the row that failed.
  void ExpectTable(const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& [expr, want] : cases) EXPECT_EQ(Eval(expr), want) << expr;
  }
};

// Text and numbers follow different rules. The text "1.5" is no integer and gives nil, while the
// number 3.9 is cut to 3. The text 9223372036854775808 is one above the largest int64 and also
// gives nil, whereas a double that is too large still gives an int64. Maps, lists, bytes and times
// are errors, not nil.
TEST_F(TypeConversionTest, Int) {
  ExpectTable({
      {"Int(12)", "int64 12"},
      {R"(Int("12"))", "int64 12"},
      {R"(Int("-7"))", "int64 -7"},
      {R"(Int("+7"))", "int64 7"},
      {R"(Int(attributes["s"]))", "int64 12"},
      // Text that is no base-10 integer, or does not fit, gives nil without error.
      {R"(Int(attributes["half"]))", "<nil> <nil>"},
      {R"(Int(attributes["abc"]))", "<nil> <nil>"},
      {R"(Int("9223372036854775808"))", "<nil> <nil>"},
      {R"(Int(" 1"))", "<nil> <nil>"},
      {R"(Int(attributes["neg"]))", "int64 -3"},
      {"Int(3.9)", "int64 3"},
      {R"(Int(attributes["huge"]))", "int64 -9223372036854775808"},
      {"Int(true)", "int64 1"},
      {R"(Int(attributes["f"]))", "int64 0"},
      {"Int(nil)", "<nil> <nil>"},
      {R"(Int(attributes["missing"]))", "<nil> <nil>"},
      {R"(Int(attributes["m"]))", "error: unsupported type: pcommon.Map"},
      {R"(Int(attributes["l"]))", "error: unsupported type: pcommon.Slice"},
      {R"(Int(attributes["b"]))", "error: unsupported type: []uint8"},
      {R"(Int(Now()))", "error: unsupported type: time.Time"},
  });
}

// Unlike Int, text that can't be parsed is an error here and not nil, so a statement using Double
// on bad text fails where the same one with Int would go on with nil.
TEST_F(TypeConversionTest, Double) {
  ExpectTable({
      {R"(Double("1.5e3"))", "float64 1500"},
      {R"(Double(attributes["half"]))", "float64 1.5"},
      {R"(Double(attributes["abc"]))", "error: parsing \"abc\": invalid syntax"},
      {"Double(2)", "float64 2"},
      {R"(Double(attributes["i"]))", "float64 5"},
      {R"(Double(attributes["d"]))", "float64 1"},
      {"Double(true)", "float64 1"},
      {"Double(nil)", "<nil> <nil>"},
      {R"(Double(attributes["m"]))", "error: unsupported type: pcommon.Map"},
      {R"(Double(attributes["b"]))", "error: unsupported type: []uint8"},
      // A literal that cannot convert is refused when the statement is parsed.
      {R"(Double("abc"))", "parse: error while parsing arguments for call to \"Double\": invalid argument at "
                           "position 0: parsing \"abc\": invalid syntax"},
  });
}

// A number is true unless it is zero, with no truncation first: 0.5 is true although Int would
// make it 0. Text must be a recognised spelling of a boolean, and any other text is an error, not
// false.
TEST_F(TypeConversionTest, Bool) {
  ExpectTable({
      {R"(Bool(attributes["T"]))", "bool true"},
      {R"(Bool(attributes["true"]))", "bool true"},
      {R"(Bool("False"))", "bool false"},
      {R"(Bool("0"))", "bool false"},
      {R"(Bool(attributes["yes"]))", "error: parsing \"yes\": invalid syntax"},
      {R"(Bool(attributes["dzero"]))", "bool false"},
      {"Bool(0.5)", "bool true"},
      {"Bool(2)", "bool true"},
      {R"(Bool(attributes["zero"]))", "bool false"},
      {R"(Bool(attributes["t"]))", "bool true"},
      {"Bool(nil)", "<nil> <nil>"},
      {R"(Bool(attributes["m"]))", "error: unsupported type: pcommon.Map"},
      {R"(Bool(attributes["es"]))", "error: parsing \"\": invalid syntax"},
  });
}

// The text does not keep the source type: the double 1.0 prints as "1", just as the integer 1
// would. Maps and lists become JSON text, and nil stays nil instead of becoming an empty string.
TEST_F(TypeConversionTest, String) {
  ExpectTable({
      {"String(5)", "string 5"},
      {"String(1.0)", "string 1"},
      {"String(1.5)", "string 1.5"},
      {R"(String(attributes["big"]))", "string 1e+21"},
      {"String(true)", "string true"},
      {R"(String("x"))", "string x"},
      {R"(String(attributes["b"]))", "string 0aff"},
      {"String(0x0aff)", "string 0aff"},
      // Keys sorted, <, > and & escaped.
      {R"(String(attributes["m"]))", R"(string {"a":"\u003cx\u003e\u0026","b":2})"},
      {R"(String(attributes["l"]))", R"(string [1,"x"])"},
      {R"(String(["a", 1]))", R"(string ["a",1])"},
      {"String(nil)", "<nil> <nil>"},
      {R"(String(attributes["missing"]))", "<nil> <nil>"},
      {R"(String(Split("a,b", ",")))", R"(string ["a","b"])"},
  });
}

// No conversion takes place between types: the integer 5 is not a double, and the text "true" is
// not a bool. Nil counts as a type mismatch, so a key that isn't set gives false and not nil. Read
// failures carry the typed getter's name in front of the cause, and this wrapper is what keeps
// NewTypeTestFactory from taking them for a mismatch.
TEST_F(TypeConversionTest, StrictTypeTests) {
  ExpectTable({
      {R"(IsString(attributes["s"]))", "bool true"},
      {R"(IsString(attributes["i"]))", "bool false"},
      {R"(IsString(attributes["missing"]))", "bool false"},
      {R"(IsString(Concat(["a"], "")))", "bool true"},
      {R"(IsInt(attributes["i"]))", "bool true"},
      {R"(IsInt(attributes["d"]))", "bool false"},
      {R"(IsInt(attributes["s"]))", "bool false"},
      {R"(IsDouble(attributes["d"]))", "bool true"},
      {R"(IsDouble(attributes["i"]))", "bool false"},
      {R"(IsBool(attributes["t"]))", "bool true"},
      {R"(IsBool(attributes["true"]))", "bool false"},
      {R"(IsBool(attributes["missing"]))", "bool false"},
      {R"(IsMap(attributes["m"]))", "bool true"},
      {R"(IsMap(attributes))", "bool true"},
      {R"(IsMap({"a": 1}))", "bool true"},
      {R"(IsMap({"a": attributes["i"]}))", "bool true"},
      {R"(IsMap(attributes["l"]))", "bool false"},
      {R"(IsMap(attributes["s"]))", "bool false"},
      // A failed read is not a type error: false, with the error.
      {R"(IsString(attributes[Bad()]))", "error: error getting value in "
                                          "ktl.StandardStringGetter[ktltest.TransformContext]: bad function"},
      {R"(IsMap(attributes[Bad()]))", "error: error getting value in "
                                      "ktl.StandardPMapGetter[ktltest.TransformContext]: bad function"},
      // A literal of another type is refused when the statement is parsed.
      {"IsInt(1.5)", "parse: error while parsing arguments for call to \"IsInt\": invalid argument at position 0: "
                     "expected int64 but got float64"},
  });
}

// Both tests read through the plain getter, so a failed read appears as "bad function" with no
// getter name in front. Bytes are not a list. IsEmpty counts zero numbers, false and a zero
// duration as empty, but a string holding one space is not, since only its length matters.
TEST_F(TypeConversionTest, IsListAndIsEmpty) {
  ExpectTable({
      {R"(IsList(attributes["l"]))", "bool true"},
      {R"(IsList(attributes["el"]))", "bool true"},
      {R"(IsList(attributes["m"]))", "bool false"},
      {R"(IsList(["a", 1]))", "bool true"},
      {"IsList([])", "bool true"},
      {R"(IsList(Split("a,b", ",")))", "bool true"},
      {R"(IsList(attributes["s"]))", "bool false"},
      {R"(IsList(attributes["b"]))", "bool false"},
      {"IsList(nil)", "bool false"},
      {R"(IsList(attributes[Bad()]))", "error: bad function"},
      {R"(IsEmpty(""))", "bool true"},
      {R"(IsEmpty(attributes["es"]))", "bool true"},
      {"IsEmpty(0)", "bool true"},
      {"IsEmpty(0.0)", "bool true"},
      {"IsEmpty(-0.0)", "bool true"},
      {"IsEmpty(false)", "bool true"},
      {"IsEmpty(nil)", "bool true"},
      {R"(IsEmpty(attributes["missing"]))", "bool true"},
      {R"(IsEmpty(attributes["em"]))", "bool true"},
      {R"(IsEmpty(attributes["el"]))", "bool true"},
      {"IsEmpty([])", "bool true"},
      {"IsEmpty({})", "bool true"},
      {R"(IsEmpty(" "))", "bool false"},
      {"IsEmpty(1)", "bool false"},
      {"IsEmpty(true)", "bool false"},
      {R"(IsEmpty(attributes["m"]))", "bool false"},
      {R"(IsEmpty(attributes["l"]))", "bool false"},
      {R"(IsEmpty(attributes["b"]))", "bool false"},
      {R"(IsEmpty(Duration("0s")))", "bool true"},
      {R"(IsEmpty(Duration("1s")))", "bool false"},
      {R"(IsEmpty(Now()))", "bool false"},
      {R"(IsEmpty(attributes[Bad()]))", "error: bad function"},
  });
}

// Only nil is skipped: an empty string or a zero wins over later values. Reading stops at the
// first value found, so a failing getter placed after "x" is never called, while one placed before
// it ends the call. An empty list is refused when the function is created, which is why that row
// starts with "parse:" and not "error:".
TEST_F(TypeConversionTest, Coalesce) {
  ExpectTable({
      {R"(Coalesce([nil, "", "x"]))", "string "},
      {"Coalesce([nil, nil])", "<nil> <nil>"},
      {R"(Coalesce([attributes["missing"], attributes["i"], attributes["s"]]))", "int64 5"},
      {R"(Coalesce([attributes["zero"], 1]))", "int64 0"},
      {R"(Coalesce([attributes["m"]]))", "pcommon.Map {b:2 a:<x>&}"},
      // The first failure ends the call, even when a later value exists.
      {R"(Coalesce([attributes[Bad()], "x"]))", "error: bad function"},
      {R"(Coalesce(["x", attributes[Bad()]]))", "string x"},
      {"Coalesce([])", "parse: couldn't create function: Coalesce requires at least one argument"},
      {"Coalesce(1)", "parse: error while parsing arguments for call to \"Coalesce\": invalid argument at position 0: "
                      "must be a list of type ktl.Getter"},
  });
}

// A getter of a fixed value that is not a literal (so typed getters convert it on every read), or
// of a fixed failure.
class FixedGetter final : public dyn::Getter {
 public:
  // Taking a Result lets one class stand for both a successful read and a failed one.
  explicit FixedGetter(Result<Value> v) : v_(std::move(v)) {}
  // Both arguments are ignored, which is why the direct calls below can pass an empty Context and
  // a null transform context.
  Result<Value> Get(const Context&, dyn::TCtx) const override { return v_; }

 private:
  Result<Value> v_;
};

// Builds the typed getter for one argument slot. T has to match the type the factory fetches with
// Arguments::Get: NewIntFactory, for example, reads a getter of std::optional<int64_t>, so that
// slot needs T = std::optional<int64_t> and not int64_t.
template <class T>
std::any Typed(dyn::GetterPtr g, typename dyn::StandardTypedGetter<T>::Convert convert) {
  // This name ends up in the message when the inner read fails, so the expected texts in
  // OtherKinds contain it word for word.
  auto t = dyn::NewStandardTypedGetter<T>(std::move(g), "ktl.StandardTypedGetter[K]", convert);
  EXPECT_OK(t);
  return std::any(*t);
}

// Calls a one-target converter on a value no path of the test context yields.
std::string CallOn(const dyn::FactoryPtr& f, Result<Value> v) {
  dyn::GetterPtr g = std::make_shared<const FixedGetter>(std::move(v));
  // The arguments come from the factory itself, so the parameter kind switched on below is the one
  // it declares.
  dyn::Arguments args(f->CreateDefaultArguments());
  // Each case pairs a kind with its getter type and conversion function. The "Like" kinds use an
  // optional because no value is a valid outcome for them; the strict kinds use the bare type. A
  // converter with a new parameter kind needs its own case here.
  switch (args.params()[0].kind) {
    case dyn::ParamKind::kGetter: args.Set(0, g); break;
    case dyn::ParamKind::kBoolLikeGetter: args.Set(0, Typed<std::optional<bool>>(g, &dyn::ToBoolLike)); break;
    case dyn::ParamKind::kFloatLikeGetter: args.Set(0, Typed<std::optional<double>>(g, &dyn::ToFloatLike)); break;
    case dyn::ParamKind::kIntLikeGetter: args.Set(0, Typed<std::optional<int64_t>>(g, &dyn::ToIntLike)); break;
    case dyn::ParamKind::kStringLikeGetter:
      args.Set(0, Typed<std::optional<std::string>>(g, &dyn::ToStringLike));
      break;
    case dyn::ParamKind::kBoolGetter: args.Set(0, Typed<bool>(g, &dyn::ToBool)); break;
    case dyn::ParamKind::kFloatGetter: args.Set(0, Typed<double>(g, &dyn::ToFloat)); break;
    case dyn::ParamKind::kIntGetter: args.Set(0, Typed<int64_t>(g, &dyn::ToInt)); break;
    case dyn::ParamKind::kStringGetter: args.Set(0, Typed<std::string>(g, &dyn::ToString)); break;
    case dyn::ParamKind::kPMapGetter: args.Set(0, Typed<dyn::PMapRef>(g, &dyn::ToPMap)); break;
    // Coalesce would land here, because its parameter is a kGetterList, so its test fills in the
    // arguments by hand.
    default: ADD_FAILURE() << f->Name(); return "";
  }
  // A failure to create the function gets its own prefix, "create: ", so it can't be mistaken for
  // the "error: " of a failed call.
  auto fn = f->CreateFunction(dyn::FunctionContext{}, &args);
  if (!fn.ok()) return "create: " + fn.error().Message();
  auto r = (*fn)(Context(), nullptr);
  if (!r.ok()) return "error: " + r.error().Message();
  return testutil::Show(*r);
}

// Attribute values (data-model values) as other functions hand them over.
TEST(TypeConversionValuesTest, AttributeValues) {
  auto holder = pcommon::NewMap();
  auto m = holder.view();
  m.PutStr("s", "7");
  m.PutInt("i", 3);
  m.PutDouble("d", 2.5);
  m.PutBool("t", true);
  m.PutStr("es", "");
  // An Empty value is present but has no content, and it is not nil: Int reports an unsupported
  // value type for it, String gives an empty string, and IsEmpty is true.
  m.PutEmpty("empty");
  const uint8_t bytes[] = {0x0A, 0xFF};
  // As a data-model value these bytes print as base64: the bits 00001010 11111111 split into 2, 47
  // and 60, which are C, v and 8, plus one padding sign, giving Cv8=.
  m.PutEmptyBytes("b").FromRaw(bytes);
  m.PutEmptyMap("m").PutInt("k", 1);
  m.PutEmptySlice("l").AppendEmpty().SetInt(1);
  // Wraps the stored attribute as a kPValue, which takes other branches than the plain values the
  // fixture's expressions yield. Only the first part of Get's result is used, so a key in the
  // table has to be one that was put above.
  auto pv = [&m](std::string_view key) { return Value::PValue(m.Get(key).first); };
  const struct {
    dyn::FactoryPtr f;
    const char* key;
    std::string want;
  } cases[] = {
      {NewIntFactory(), "s", "int64 7"},
      {NewIntFactory(), "d", "int64 2"},
      {NewIntFactory(), "t", "int64 1"},
      {NewIntFactory(), "empty", "error: unsupported value type: Empty"},
      {NewIntFactory(), "m", "error: unsupported value type: Map"},
      {NewDoubleFactory(), "i", "float64 3"},
      {NewDoubleFactory(), "l", "error: unsupported value type: Slice"},
      {NewBoolFactory(), "b", "error: unsupported value type: Bytes"},
      {NewBoolFactory(), "i", "bool true"},
      {NewStringFactory(), "b", "string Cv8="},
      {NewStringFactory(), "m", R"(string {"k":1})"},
      {NewStringFactory(), "d", "string 2.5"},
      {NewStringFactory(), "empty", "string "},
      {NewIsStringFactory(), "s", "bool true"},
      {NewIsStringFactory(), "i", "bool false"},
      {NewIsIntFactory(), "i", "bool true"},
      {NewIsDoubleFactory(), "d", "bool true"},
      {NewIsBoolFactory(), "t", "bool true"},
      {NewIsMapFactory(), "m", "bool true"},
      {NewIsMapFactory(), "l", "bool false"},
      {NewIsListFactory(), "l", "bool true"},
      {NewIsListFactory(), "m", "bool false"},
      // Only the Empty kind is empty; an empty string in a data-model value is a value.
      {NewIsEmptyFactory(), "empty", "bool true"},
      {NewIsEmptyFactory(), "es", "bool false"},
      {NewIsEmptyFactory(), "i", "bool false"},
  };
  // Many rows share a factory, so the message needs both the converter's name and the key to
  // identify one.
  for (const auto& c : cases) EXPECT_EQ(CallOn(c.f, pv(c.key)), c.want) << c.f->Name() << " " << c.key;
  // Coalesce returns an Empty attribute value as the value it is, not as nil.
  auto f = NewCoalesceFactory();
  dyn::Arguments args(f->CreateDefaultArguments());
  // The literal 1 is what would come back if the Empty value were skipped like nil, so the kind
  // checked at the end tells the two outcomes apart.
  args.Set(0, std::vector<dyn::GetterPtr>{std::make_shared<const FixedGetter>(pv("empty")), dyn::NewLiteral(Value::Int(1))});
  auto fn = f->CreateFunction(dyn::FunctionContext{}, &args);
  ASSERT_OK(fn);
  auto r = (*fn)(Context(), nullptr);
  ASSERT_OK(r);
  EXPECT_EQ(r->kind(), Kind::kPValue);
}

TEST(TypeConversionValuesTest, OtherKinds) {
  pcommon::TraceID zero{};
  pcommon::TraceID one{};
  // One nonzero byte is enough to make an identifier non-empty. Setting the last one shows that
  // the check has to look at the whole array.
  one.bytes[15] = 1;
  pcommon::SpanID span{};
  // Makes an object that has nothing but a type name. That is sufficient because IsListValue
  // decides on objects by comparing TypeName with its table, so "ptrace.SpanSlice" is a list and
  // "pprofile.SampleSlice" is not.
  auto record_list = [](std::string_view name) {
    struct Named final : ktlcommon::Object {
      explicit Named(std::string_view n) : name(n) {}
      std::string_view TypeName() const override { return name; }
      std::string Format() const override { return std::string(name); }
      bool Equal(const Object& o) const override { return &o == this; }
      // A view that doesn't own its text. The names passed in are string literals, which outlive
      // the object; a temporary string would leave it dangling.
      std::string_view name;
    };
    return Value::Obj(std::make_shared<const Named>(name));
  };
  // The list has no elements, only an element kind. IsListValue looks at the kind alone, so kInt64
  // counts as a list and kInt32 does not, whereas IsEmptyValue looks at the size alone.
  auto typed = [](ktlcommon::ElemKind k) {
    auto l = std::make_shared<ktlcommon::TypedList>();
    l->elem = k;
    return Value::Typed(std::move(l));
  };
  // An integer entry can be carried over into a data-model map, so IsMap accepts this plain map.
  auto plain_map = std::make_shared<ktlcommon::PlainMap>();
  plain_map->emplace("a", Value::Int(1));
  const struct {
    dyn::FactoryPtr f;
    Value v;
    std::string want;
  } cases[] = {
      {NewIsEmptyFactory(), ctxutil::NewObject(zero), "bool true"},
      {NewIsEmptyFactory(), ctxutil::NewObject(one), "bool false"},
      {NewIsEmptyFactory(), ctxutil::NewObject(span), "bool true"},
      {NewIsEmptyFactory(), Value::Float(std::nan("")), "bool false"},
      {NewIsEmptyFactory(), Value::PlatformInt(0), "bool true"},
      {NewIsEmptyFactory(), Value::NullBytes(), "bool true"},
      {NewIsEmptyFactory(), Value::Map(nullptr), "bool true"},
      {NewIsEmptyFactory(), Value::List(nullptr), "bool true"},
      {NewIsEmptyFactory(), typed(ktlcommon::ElemKind::kInt64), "bool true"},
      {NewIsEmptyFactory(), record_list("ptrace.SpanSlice"), "bool false"},
      {NewIsListFactory(), record_list("ptrace.SpanSlice"), "bool true"},
      {NewIsListFactory(), record_list("pmetric.SummaryDataPointValueAtQuantileSlice"), "bool true"},
      {NewIsListFactory(), record_list("plog.LogRecordSlice"), "bool true"},
      {NewIsListFactory(), record_list("pprofile.SampleSlice"), "bool false"},
      {NewIsListFactory(), ctxutil::NewObject(zero), "bool false"},
      {NewIsListFactory(), typed(ktlcommon::ElemKind::kString), "bool true"},
      {NewIsListFactory(), typed(ktlcommon::ElemKind::kBytes), "bool true"},
      {NewIsListFactory(), typed(ktlcommon::ElemKind::kFloat64), "bool true"},
      {NewIsListFactory(), typed(ktlcommon::ElemKind::kFloat32), "bool false"},
      {NewIsListFactory(), typed(ktlcommon::ElemKind::kInt32), "bool false"},
      {NewIsListFactory(), Value::List(nullptr), "bool true"},
      // Bool takes integers of platform width; Int and Double only 64-bit ones.
      {NewBoolFactory(), Value::PlatformInt(2), "bool true"},
      {NewIntFactory(), Value::PlatformInt(2), "error: unsupported type: int"},
      {NewDoubleFactory(), Value::PlatformInt(2), "error: unsupported type: int"},
      {NewIntFactory(), Value::Float(std::nan("")), "int64 -9223372036854775808"},
      {NewBoolFactory(), Value::Float(std::nan("")), "bool true"},
      {NewStringFactory(), Value::Float(std::nan("")), "error: unsupported type: float64"},
      {NewStringFactory(), Value::Float(std::numeric_limits<double>::infinity()), "error: unsupported type: float64"},
      // A plain map is converted for IsMap; one that cannot be is a failure, not a type error.
      {NewIsMapFactory(), Value::Map(plain_map), "bool true"},
  };
  for (const auto& c : cases) {
    // The value's type name is added because the rows have no key to tell them apart.
    EXPECT_EQ(CallOn(c.f, c.v), c.want) << c.f->Name() << " " << ktlcommon::TypeName(c.v);
  }
  // A time can't be carried over into a data-model map. The strict getter then fails with
  // something other than a bare type error, and IsMap passes that on instead of answering false.
  auto bad_map = std::make_shared<ktlcommon::PlainMap>();
  bad_map->emplace("t", Value::TimeOf(ktlcommon::Time{}));
  const std::string bad = CallOn(NewIsMapFactory(), Value::Map(bad_map));
  // Only the prefix is compared, so the wording of the conversion failure is free to change.
  EXPECT_TRUE(bad.starts_with("error: ")) << bad;
  // A read that fails with a type error inside a wrapper is not a bare type error.
  EXPECT_EQ(CallOn(NewIsStringFactory(), Result<Value>(dyn::NewTypeError("inner"))),
            "error: error getting value in ktl.StandardTypedGetter[K]: inner");
  // Value tests never turn an error into false: even a bare type error, which IsString would read
  // as "not a string", comes back from IsList as an error.
  EXPECT_EQ(CallOn(NewIsListFactory(), Result<Value>(dyn::NewTypeError("inner"))), "error: inner");
  // Int gives nil for text it can't parse, but a failed read stays an error, with the getter's
  // name added in front.
  EXPECT_EQ(CallOn(NewIntFactory(), Result<Value>(NewError("read"))),
            "error: error getting value in ktl.StandardTypedGetter[K]: read");
}

// A failing conversion inside a statement leaves the telemetry as it was.
TEST_F(TypeConversionTest, FailuresChangeNothing) {
  // The failing parts read attributes instead of literals because a literal such as "abc" would
  // already be refused at parsing, and the statement would never run. Every statement targets "s",
  // so a write made before the failure would show up there.
  for (const char* st : {R"(set(attributes["s"], Double(attributes["abc"])))",
                         R"(set(attributes["s"], Bool(attributes["yes"])))",
                         R"(set(attributes["s"], Int(attributes["m"])))",
                         R"(set(attributes["s"], IsMap(attributes[Bad()])))",
                         R"(set(attributes["s"], Coalesce([attributes[Bad()]])))"}) {
    EXPECT_TRUE(Exec(st).starts_with("error: ")) << st;
    // Checked after each statement, not once at the end, so that a later statement can't hide an
    // earlier change.
    EXPECT_EQ(Attr("s"), "string 12");
  }
  // The same target with a conversion that works: Exec returns an empty string on success, and the
  // attribute changes type from the string 12 to the integer 12. This shows that the unchanged
  // value above is due to the failures and not to a target that can't be written.
  EXPECT_EQ(Exec(R"(set(attributes["s"], Int(attributes["s"])))"), "");
  EXPECT_EQ(Attr("s"), "int64 12");
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs
