#include "collection/pkg/ktl/getters.h"

#include <gtest/gtest.h>

#include <cctz/time_zone.h>

#include <cmath>
#include <limits>

#include "collection/pkg/ktl/comparator.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl::dyn {
namespace {

using ktlcommon::ElemKind;
using ktlcommon::PlainList;
using ktlcommon::PlainMap;
using ktlcommon::TypedList;

Value PV(pcommon::OwnedValue& v) { return Value::PValue(v.view()); }

template <class T>
std::string Describe(const Result<T>& r) {
  if (!r.ok()) return std::string(IsTypeError(r.error()) ? "TypeError: " : "error: ") + r.error().Message();
  if constexpr (std::is_same_v<T, std::optional<int64_t>>) return r->has_value() ? std::to_string(**r) : "none";
  if constexpr (std::is_same_v<T, std::optional<double>>) return r->has_value() ? std::to_string(**r) : "none";
  if constexpr (std::is_same_v<T, std::optional<bool>>) return r->has_value() ? (**r ? "true" : "false") : "none";
  if constexpr (std::is_same_v<T, std::optional<std::string>>) return r->has_value() ? **r : "none";
  if constexpr (std::is_same_v<T, std::string>) return *r;
  if constexpr (std::is_same_v<T, int64_t>) return std::to_string(*r);
  return "ok";
}

TEST(TypedGettersTest, StrictGetters) {
  auto dbl = pcommon::NewValueDouble(1.5);
  auto str = pcommon::NewValueStr("s");
  EXPECT_EQ(Describe(ToString(Value::Str("a"))), "a");
  EXPECT_EQ(Describe(ToString(PV(str))), "s");
  EXPECT_EQ(Describe(ToString(Value())), "TypeError: expected string but got nil");
  EXPECT_EQ(Describe(ToString(PV(dbl))), "TypeError: expected string but got Double");
  EXPECT_EQ(Describe(ToString(Value::Int(1))), "TypeError: expected string but got int64");
  EXPECT_EQ(Describe(ToInt(Value::Float(1.0))), "TypeError: expected int64 but got float64");
  EXPECT_EQ(Describe(ToInt(PV(dbl))), "TypeError: expected int64 but got Double");
  EXPECT_EQ(Describe(ToInt(Value::PlatformInt(3))), "TypeError: expected int64 but got int");
  EXPECT_EQ(Describe(ToFloat(Value::Int(1))), "TypeError: expected float64 but got int64");
  EXPECT_EQ(Describe(ToBool(Value::Str("true"))), "TypeError: expected bool but got string");
  EXPECT_EQ(Describe(ToDuration(Value())), "TypeError: expected duration but got nil");
  EXPECT_EQ(Describe(ToTime(Value::Duration(1))), "TypeError: expected time but got time.Duration");
  EXPECT_EQ(Describe(ToPMap(PV(dbl))), "TypeError: expected pcommon.Map but got Double");
  EXPECT_EQ(Describe(ToPSlice(Value::Str("x"))), "TypeError: expected pcommon.Slice but got string");
}

TEST(TypedGettersTest, ConvertingIntAndFloat) {
  EXPECT_EQ(Describe(ToIntLike(Value::Str("12a"))), "none");
  EXPECT_EQ(Describe(ToIntLike(Value::Str("-12"))), "-12");
  EXPECT_EQ(Describe(ToIntLike(Value::Str("+7"))), "7");
  EXPECT_EQ(Describe(ToIntLike(Value::Str(" 7"))), "none");
  EXPECT_EQ(Describe(ToIntLike(Value::Float(2.9))), "2");
  EXPECT_EQ(Describe(ToIntLike(Value::Float(-2.9))), "-2");
  EXPECT_EQ(Describe(ToIntLike(Value::Float(std::nan("")))), "-9223372036854775808");
  EXPECT_EQ(Describe(ToIntLike(Value::Float(1e300))), "-9223372036854775808");
  EXPECT_EQ(Describe(ToIntLike(Value::Bool(true))), "1");
  EXPECT_EQ(Describe(ToIntLike(Value())), "none");
  auto m = pcommon::NewValueSlice();
  EXPECT_EQ(Describe(ToIntLike(PV(m))), "TypeError: unsupported value type: Slice");
  EXPECT_EQ(Describe(ToIntLike(Value::PlatformInt(1))), "TypeError: unsupported type: int");

  EXPECT_EQ(Describe(ToFloatLike(Value::Str("1e3"))), "1000.000000");
  EXPECT_EQ(Describe(ToFloatLike(Value::Int(3))), "3.000000");
  EXPECT_EQ(Describe(ToFloatLike(Value::Str("0x1p-2"))), "0.250000");
  EXPECT_EQ(Describe(ToFloatLike(Value::Str("-Inf"))), "-inf");
  EXPECT_EQ(Describe(ToFloatLike(Value::Str("abc"))), "error: parsing \"abc\": invalid syntax");
  EXPECT_EQ(Describe(ToFloatLike(Value::Str("1e999"))), "error: parsing \"1e999\": value out of range");
}

TEST(TypedGettersTest, ConvertingBoolAndBytes) {
  EXPECT_EQ(Describe(ToBoolLike(Value::Str("yes"))), "error: parsing \"yes\": invalid syntax");
  EXPECT_EQ(Describe(ToBoolLike(Value::Str("T"))), "true");
  EXPECT_EQ(Describe(ToBoolLike(Value::Int(0))), "false");
  EXPECT_EQ(Describe(ToBoolLike(Value::Float(-0.0))), "false");
  EXPECT_EQ(Describe(ToBoolLike(Value::Float(std::nan("")))), "true");
  auto m = pcommon::NewValueEmpty();
  m.view().SetEmptyMap();
  EXPECT_EQ(Describe(ToBoolLike(PV(m))), "TypeError: unsupported value type: Map");

  auto b = ToByteSliceLike(Value::Int(1));
  ASSERT_OK(b);
  EXPECT_EQ(b->Bytes(), std::string("\0\0\0\0\0\0\0\x01", 8));
  b = ToByteSliceLike(Value::Float(1.0));
  ASSERT_OK(b);
  EXPECT_EQ(b->Bytes(), std::string("\x3f\xf0\0\0\0\0\0\0", 8));
  b = ToByteSliceLike(Value::Bool(true));
  ASSERT_OK(b);
  EXPECT_EQ(b->Bytes(), std::string("\x01", 1));
  b = ToByteSliceLike(Value());
  ASSERT_OK(b);
  EXPECT_TRUE(b->IsNull());
  auto empty_bytes = pcommon::NewValueEmpty();
  empty_bytes.view().SetEmptyBytes();
  b = ToByteSliceLike(PV(empty_bytes));
  ASSERT_OK(b);
  EXPECT_TRUE(b->IsNull());
}

TEST(TypedGettersTest, ConvertingString) {
  EXPECT_EQ(Describe(ToStringLike(Value())), "none");
  EXPECT_EQ(Describe(ToStringLike(Value::Bytes(std::string("\x00\xff", 2)))), "00ff");
  auto bytes = pcommon::NewValueEmpty();
  bytes.view().SetEmptyBytes().orig()->assign(std::string("\x00\xff", 2));
  EXPECT_EQ(Describe(ToStringLike(PV(bytes))), "AP8=");
  EXPECT_EQ(Describe(ToStringLike(Value::Int(42))), "42");
  EXPECT_EQ(Describe(ToStringLike(Value::Float(0.0000001))), "1e-7");
  auto m = pcommon::NewMap();
  m.view().PutInt("b", 1);
  m.view().PutStr("a", "<x>");
  EXPECT_EQ(Describe(ToStringLike(Value::PMap(m.view()))), R"({"a":"\u003cx\u003e","b":1})");
  auto mv = pcommon::NewValueEmpty();
  m.view().CopyTo(mv.view().SetEmptyMap());
  EXPECT_EQ(Describe(ToStringLike(PV(mv))), R"({"a":"<x>","b":1})");
  EXPECT_EQ(Describe(ToStringLike(Value::Float(std::nan("")))), "TypeError: unsupported type: float64");
  m.view().PutDouble("c", std::nan(""));
  EXPECT_FALSE(ToStringLike(Value::PMap(m.view())).ok());
  auto list = std::make_shared<PlainList>(PlainList{Value::Int(1), Value::Str("&"), Value()});
  EXPECT_EQ(Describe(ToStringLike(Value::List(list))), R"([1,"\u0026",null])");
  EXPECT_EQ(Describe(ToStringLike(Value::Duration(5))), "5");
}

TEST(TypedGettersTest, MapsAndSlicesAreViewsOrNewContainers) {
  auto v = pcommon::NewValueEmpty();
  v.view().SetEmptyMap();
  auto m = ToPMap(PV(v));
  ASSERT_OK(m);
  m->Map().PutStr("k", "x");
  EXPECT_EQ(v.view().Map().Len(), 1);

  auto plain = std::make_shared<PlainMap>();
  plain->emplace("a", Value::Int(1));
  auto pm = ToPMap(Value::Map(plain));
  ASSERT_OK(pm);
  EXPECT_EQ(pm->Map().Len(), 1);

  auto typed = std::make_shared<TypedList>();
  typed->elem = ElemKind::kUint64;
  typed->ints = {-1};
  auto ps = ToPSlice(Value::Typed(typed));
  ASSERT_OK(ps);
  ASSERT_EQ(ps->Slice().Len(), 1);
  EXPECT_EQ(ps->Slice().At(0).Int(), -1);

  auto bytes = std::make_shared<TypedList>();
  bytes->elem = ElemKind::kBytes;
  auto bad = ToPSlice(Value::Typed(bytes));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(IsTypeError(bad.error()));
  EXPECT_EQ(bad.error().Message(), "expected pcommon.Slice but got [][]uint8");

  auto holder = pcommon::NewMap();
  auto with_map = std::make_shared<PlainList>(PlainList{Value::PMap(holder.view())});
  auto raw = ToPSlice(Value::List(with_map));
  ASSERT_FALSE(raw.ok());
  EXPECT_FALSE(IsTypeError(raw.error()));
  EXPECT_EQ(raw.error().Message(), "<Invalid value type pcommon.Map>");
}

TEST(TypedGettersTest, ConstantsConvertOnceAndFailAtConstruction) {
  auto lit = NewLiteral(Value::Float(1.0));
  auto g = NewStandardTypedGetter<int64_t>(lit, "ktl.StandardIntGetter[x]", &ToInt);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().Message(), "expected int64 but got float64");

  auto s = NewStandardTypedGetter<std::string>(NewLiteral(Value::Str("c")), "n", &ToString);
  ASSERT_OK(s);
  EXPECT_TRUE((*s)->IsLiteral());
  EXPECT_EQ(GetLiteralValue<std::string>(*s), std::optional<std::string>("c"));

  // A converted constant that views the literal's data (bytes here) keeps the literal alive.
  auto b = NewStandardTypedGetter<ByteSliceRef>(NewLiteral(Value::Bytes("\x01\x02")), "b", &ToByteSliceLike);
  ASSERT_OK(b);
  auto bytes = (*b)->Get(Context(), nullptr);
  ASSERT_OK(bytes);
  EXPECT_EQ(bytes->Bytes(), "\x01\x02");

  class Failing : public Getter {
   public:
    Result<Value> Get(const Context&, TCtx) const override { return MakeError<TypeError>("inner"); }
  };
  auto f = NewStandardTypedGetter<std::string>(std::make_shared<Failing>(), "ktl.StandardStringGetter[k]", &ToString);
  ASSERT_OK(f);
  EXPECT_FALSE((*f)->IsLiteral());
  EXPECT_FALSE(GetLiteralValue<std::string>(*f).has_value());
  auto r = (*f)->Get(Context(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "error getting value in ktl.StandardStringGetter[k]: inner");
  EXPECT_TRUE(IsTypeError(r.error()));
}

TEST(TypedGettersTest, VisitTextLendsWhatGetReads) {
  // Whatever a string getter reads, VisitText hands on the text Get would return (or Get's error);
  // a text inside the value read is lent in place, not copied.
  class Fixed : public Getter {
   public:
    explicit Fixed(Result<Value> v) : v_(std::move(v)) {}
    Result<Value> Get(const Context&, TCtx) const override { return v_; }

   private:
    Result<Value> v_;
  };
  pcommon::OwnedValue str = pcommon::NewValueStr("in the telemetry");
  pcommon::OwnedValue dbl = pcommon::NewValueDouble(1.5);
  struct Case {
    Result<Value> read;
    Result<std::string> (*convert)(const Value&);
    std::string want;        // Describe of Get, and of the text VisitText sees
    const char* lent_from;   // where the lent text must lie (null: anywhere)
  };
  const std::string_view in_telemetry = str.view().Str();
  const Case cases[] = {
      {Value::Str("owned"), &ToString, "owned", nullptr},
      {PV(str), &ToString, "in the telemetry", in_telemetry.data()},
      {PV(dbl), &ToString, "TypeError: expected string but got Double", nullptr},
      {Value::Int(1), &ToString, "TypeError: expected string but got int64", nullptr},
      {Result<Value>(MakeError<TypeError>("inner")), &ToString, "TypeError: error getting value in g: inner", nullptr},
      // Another conversion is applied as Get applies it, never skipped for the raw text.
      {Value::Str("<"), &ToJSON, R"("\u003c")", nullptr},
  };
  for (const Case& c : cases) {
    auto g = NewStandardTypedGetter<std::string>(std::make_shared<Fixed>(c.read), "g", c.convert);
    ASSERT_OK(g);
    EXPECT_EQ(Describe((*g)->Get(Context(), nullptr)), c.want);
    const char* seen_at = nullptr;
    auto visit = [&](std::string_view s) -> Result<Value> {
      seen_at = s.data();
      return Value::Str(std::string(s));
    };
    auto r = (*g)->VisitText(Context(), nullptr, visit);
    const std::string got = r.ok() ? std::string(r->AsString())
                                   : (IsTypeError(r.error()) ? "TypeError: " : "error: ") + r.error().Message();
    EXPECT_EQ(got, c.want);
    if (c.lent_from != nullptr) {
      EXPECT_EQ(seen_at, c.lent_from) << c.want;
    }
  }
  // A constant lends the text it holds.
  auto lit = NewStandardTypedGetter<std::string>(NewLiteral(Value::Str("constant")), "n", &ToString);
  ASSERT_OK(lit);
  const char* first = nullptr;
  auto keep = [&](std::string_view s) -> Result<Value> {
    if (first == nullptr) first = s.data();
    EXPECT_EQ(s.data(), first);
    return Value::StrView(s);
  };
  for (int i = 0; i < 2; ++i) {
    auto r = (*lit)->VisitText(Context(), nullptr, keep);
    ASSERT_OK(r);
    EXPECT_EQ(r->AsString(), "constant");
  }
}

struct CmpCase {
  Value a;
  Value b;
  std::string expect;  // the six operators eq ne lt lte gte gt as 0/1
};

std::string Ops(const Value& a, const Value& b) {
  const auto& c = NewValueComparator();
  std::string s;
  for (int op = 0; op < 6; ++op) s += c.Compare(a, b, static_cast<grammar::CompareOp>(op)) ? '1' : '0';
  return s;
}

TEST(ComparatorTest, KindsAndOperators) {
  const double nan = std::nan("");
  auto m1 = pcommon::NewMap();
  m1.view().PutInt("a", 1);
  m1.view().PutInt("b", 2);
  auto m2 = pcommon::NewMap();
  m2.view().PutInt("b", 2);
  m2.view().PutInt("a", 1);
  auto plain = std::make_shared<PlainMap>();
  plain->emplace("a", Value::Int(1));
  plain->emplace("b", Value::Int(2));
  auto plain_float = std::make_shared<PlainMap>();
  plain_float->emplace("a", Value::Float(1.0));
  plain_float->emplace("b", Value::Int(2));
  auto s = pcommon::NewSlice();
  s.view().AppendEmpty().SetInt(1);
  s.view().AppendEmpty().SetInt(2);
  auto l12 = std::make_shared<PlainList>(PlainList{Value::Int(1), Value::Int(2)});
  auto l21 = std::make_shared<PlainList>(PlainList{Value::Int(2), Value::Int(1)});
  const auto* zone = ktlcommon::InternZone(cctz::fixed_time_zone(std::chrono::hours(2)));
  //                                        eq ne lt lte gte gt
  const CmpCase cases[] = {
      {Value(), Value(), "100110"},
      {Value(), Value::Int(0), "010000"},
      {Value::Str(""), Value(), "010000"},
      {Value(), Value::Bool(false), "010000"},
      {Value::NullBytes(), Value(), "100110"},
      {Value::NullBytes(), Value::NullBytes(), "100110"},
      {Value::Bytes(""), Value(), "010000"},
      {Value::Bytes(""), Value::NullBytes(), "010000"},
      {Value::Int(1), Value::Float(1.0), "100110"},
      {Value::Float(1.0), Value::Int(1), "100110"},
      {Value::Int(2), Value::Float(2.5), "011100"},
      {Value::Float(nan), Value::Int(1), "010000"},
      {Value::Int((int64_t{1} << 53) + 1), Value::Float(9007199254740992.0), "100110"},
      {Value::Int(1), Value::Str("1"), "010000"},
      {Value::Str("1"), Value::Int(2), "010000"},
      {Value::Str("B"), Value::Str("a"), "011100"},
      {Value::Str("ab"), Value::Str("abc"), "011100"},
      {Value::Str(""), Value::Str("a"), "011100"},
      {Value::Bool(false), Value::Bool(true), "011100"},
      {Value::Bool(true), Value::Bool(true), "100110"},
      {Value::Bool(true), Value::Int(1), "010000"},
      {Value::Duration(1), Value::Duration(2), "011100"},
      {Value::Duration(1), Value::Int(1), "010000"},
      {Value::TimeOf({3600'000'000'000, nullptr}), Value::TimeOf({3600'000'000'000, zone}), "100110"},
      {Value::TimeOf({1, nullptr}), Value::Str("1970"), "010000"},
      {Value::PMap(m1.view()), Value::PMap(m2.view()), "100000"},
      {Value::PMap(m1.view()), Value::Map(plain), "100000"},
      {Value::Map(plain), Value::PMap(m1.view()), "100000"},
      {Value::PMap(m1.view()), Value::Map(plain_float), "010000"},
      {Value::List(l12), Value::List(l21), "010000"},
      {Value::PSlice(s.view()), Value::List(l12), "100000"},
      {Value::List(l12), Value::PSlice(s.view()), "100000"},
      {Value::Uint8(1), Value::Int(1), "010000"},
      {Value::Uint8(1), Value::Uint8(1), "100000"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Ops(cases[i].a, cases[i].b), cases[i].expect) << "case " << i;
  }
  EXPECT_FALSE(NewValueComparator().Compare(Value(), Value(), static_cast<grammar::CompareOp>(6)));
}

}  // namespace
}  // namespace kes::ktl::dyn
