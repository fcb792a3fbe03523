#include "collection/pkg/ktl/ktlfuncs/type_conversion.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "collection/pkg/ktl/contexts/internal/ctxutil/ctxutil.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"

namespace kes::ktl::ktlfuncs {

namespace {

using ElemKind = ktlcommon::ElemKind;

// The value of a converting getter's result: nil for none.
Value Of(bool b) { return Value::Bool(b); }
Value Of(double d) { return Value::Float(d); }
Value Of(int64_t i) { return Value::Int(i); }
Value Of(std::string s) { return Value::Str(std::move(s)); }

// A converter of one argument, Target, of the given kind (bound as getter type G): body turns
// what the getter returns, a value or an error, into the result.
template <class G, class Body>
dyn::FactoryPtr NewTargetFactory(std::string name, ParamKind kind, std::string record_error, Body body) {
  return NewStandardFactory(std::move(name), {Param{"Target", kind}}, std::move(record_error),
                            [body](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
                              return ExprFunc([target = a.Get<G>(0), body](const Context& ctx, TCtx t) -> Result<Value> {
                                return body(target->Get(ctx, t));
                              });
                            });
}

// Bool, Double, Int and String: the converting getter's value, nil when it yields none; its
// errors unchanged.
template <class T>
dyn::FactoryPtr NewConversionFactory(std::string name, ParamKind kind, std::string record_error) {
  return NewTargetFactory<dyn::TypedGetterPtr<std::optional<T>>>(
      std::move(name), kind, std::move(record_error), [](Result<std::optional<T>> v) -> Result<Value> {
        if (!v.ok()) return v.error();
        if (!v->has_value()) return Value::Nil();
        return Of(std::move(**v));
      });
}

// A type test over a strict getter: only a bare type error (not one wrapped by a failed read)
// means "not of this type".
template <class T>
dyn::FactoryPtr NewTypeTestFactory(std::string name, ParamKind kind, std::string record_error) {
  return NewTargetFactory<dyn::TypedGetterPtr<T>>(std::move(name), kind, std::move(record_error),
                                                  [](const Result<T>& v) -> Result<Value> {
                                                    if (v.ok()) return Value::Bool(true);
                                                    if (dynamic_cast<const dyn::TypeError*>(v.error().node()) != nullptr) {
                                                      return Value::Bool(false);
                                                    }
                                                    return v.error();
                                                  });
}

// A test of the plain value; a getter failure is returned with the value false.
using ValueTest = bool (*)(const Value&);
dyn::FactoryPtr NewValueTestFactory(std::string name, std::string record_error, ValueTest test) {
  return NewTargetFactory<GetterPtr>(std::move(name), ParamKind::kGetter, std::move(record_error),
                                     [test](const Result<Value>& v) -> Result<Value> {
                                       if (!v.ok()) return v.error();
                                       return Value::Bool(test(*v));
                                     });
}

// The record lists of the log, metric and trace models that count as lists (profile lists do not).
constexpr std::array<std::string_view, 17> kRecordLists = {
    "plog.ResourceLogsSlice",
    "plog.ScopeLogsSlice",
    "plog.LogRecordSlice",
    "pmetric.ResourceMetricsSlice",
    "pmetric.ScopeMetricsSlice",
    "pmetric.MetricSlice",
    "pmetric.NumberDataPointSlice",
    "pmetric.HistogramDataPointSlice",
    "pmetric.ExponentialHistogramDataPointSlice",
    "pmetric.SummaryDataPointSlice",
    "pmetric.SummaryDataPointValueAtQuantileSlice",
    "pmetric.ExemplarSlice",
    "ptrace.ResourceSpansSlice",
    "ptrace.ScopeSpansSlice",
    "ptrace.SpanSlice",
    "ptrace.SpanEventSlice",
    "ptrace.SpanLinkSlice",
};

}  // namespace

bool IsListValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kPSlice:
    case Kind::kList: return true;
    case Kind::kPValue: return v.AsPValue().Type() == pcommon::ValueType::Slice;
    case Kind::kTypedList:
      switch (v.AsTyped()->elem) {
        case ElemKind::kString:
        case ElemKind::kBool:
        case ElemKind::kInt64:
        case ElemKind::kFloat64:
        case ElemKind::kBytes: return true;
        default: return false;
      }
    case Kind::kObject: {
      const std::string_view name = v.AsObject()->TypeName();
      for (std::string_view l : kRecordLists) {
        if (l == name) return true;
      }
      return false;
    }
    default: return false;
  }
}

bool IsEmptyValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kNil: return true;
    case Kind::kPValue: return v.AsPValue().Type() == pcommon::ValueType::Empty;
    case Kind::kPMap: return v.AsPMap().Len() == 0;
    case Kind::kPSlice: return v.AsPSlice().Len() == 0;
    case Kind::kMap: return v.AsMap() == nullptr || v.AsMap()->empty();
    case Kind::kList: return v.AsList() == nullptr || v.AsList()->empty();
    case Kind::kTypedList: return v.AsTyped()->size() == 0;
    case Kind::kBool: return !v.AsBool();
    case Kind::kInt:
    case Kind::kPlatformInt:
    case Kind::kUint8:
    case Kind::kDuration: return v.AsInt() == 0;
    case Kind::kFloat: return v.AsFloat() == 0.0;  // both zeros; NaN is not
    case Kind::kString:
    case Kind::kBytes: return v.AsString().empty();
    case Kind::kObject:
      // Identifiers are byte arrays: empty when every byte is zero. The other objects wrap a
      // record of the telemetry, which is never the zero record.
      if (const auto* id = ctxutil::ObjectAs<pcommon::TraceID>(v)) return id->IsEmpty();
      if (const auto* id = ctxutil::ObjectAs<pcommon::SpanID>(v)) return id->IsEmpty();
      if (const auto* id = ctxutil::ObjectAs<pdata::internal::ProfileID>(v)) return id->IsEmpty();
      return false;
    // A time always names an instant of its zone (the zero time lies outside the nanosecond
    // range), and a lambda is never null.
    default: return false;
  }
}

dyn::FactoryPtr NewBoolFactory() {
  return NewConversionFactory<bool>("Bool", ParamKind::kBoolLikeGetter, "BoolFactory args must be of type *BoolArguments[K]");
}

dyn::FactoryPtr NewDoubleFactory() {
  return NewConversionFactory<double>("Double", ParamKind::kFloatLikeGetter,
                                      "DoubleFactory args must be of type *DoubleArguments[K]");
}

dyn::FactoryPtr NewIntFactory() {
  return NewConversionFactory<int64_t>("Int", ParamKind::kIntLikeGetter, "IntFactory args must be of type *IntArguments[K]");
}

dyn::FactoryPtr NewStringFactory() {
  return NewConversionFactory<std::string>("String", ParamKind::kStringLikeGetter,
                                           "StringFactory args must be of type *StringArguments[K]");
}

dyn::FactoryPtr NewIsBoolFactory() {
  return NewTypeTestFactory<bool>("IsBool", ParamKind::kBoolGetter, "IsBoolFactory args must be of type *IsBoolArguments[K]");
}

dyn::FactoryPtr NewIsDoubleFactory() {
  return NewTypeTestFactory<double>("IsDouble", ParamKind::kFloatGetter,
                                    "IsDoubleFactory args must be of type *IsDoubleArguments[K]");
}

dyn::FactoryPtr NewIsIntFactory() {
  return NewTypeTestFactory<int64_t>("IsInt", ParamKind::kIntGetter, "IsIntFactory args must be of type *IsIntArguments[K]");
}

dyn::FactoryPtr NewIsStringFactory() {
  return NewTypeTestFactory<std::string>("IsString", ParamKind::kStringGetter,
                                         "IsStringFactory args must be of type *IsStringArguments[K]");
}

dyn::FactoryPtr NewIsMapFactory() {
  return NewTypeTestFactory<dyn::PMapRef>("IsMap", ParamKind::kPMapGetter,
                                          "IsMapFactory args must be of type *IsMapArguments[K]");
}

dyn::FactoryPtr NewIsListFactory() {
  return NewValueTestFactory("IsList", "IsListFactory args must be of type *IsListArguments[K]", &IsListValue);
}

dyn::FactoryPtr NewIsEmptyFactory() {
  return NewValueTestFactory("IsEmpty", "IsEmptyFactory args must be of type *IsEmptyArguments[K]", &IsEmptyValue);
}

dyn::FactoryPtr NewCoalesceFactory() {
  return NewStandardFactory(
      "Coalesce", {Param{"Values", ParamKind::kGetterList}}, "CoalesceFactory args must be of type *CoalesceArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        auto values = a.Get<std::vector<GetterPtr>>(0);
        if (values.empty()) return NewError("Coalesce requires at least one argument");
        return ExprFunc([values = std::move(values)](const Context& ctx, TCtx t) -> Result<Value> {
          for (const auto& g : values) {
            auto v = g->Get(ctx, t);
            if (!v.ok()) return v.error();
            if (!v->IsNil()) return std::move(*v);
          }
          return Value::Nil();
        });
      });
}

std::vector<dyn::FactoryPtr> TypeConversionConverters() {
  return {NewBoolFactory(),     NewCoalesceFactory(), NewDoubleFactory(), NewIntFactory(),
          NewIsBoolFactory(),   NewIsDoubleFactory(), NewIsEmptyFactory(), NewIsListFactory(),
          NewIsIntFactory(),    NewIsMapFactory(),    NewIsStringFactory(), NewStringFactory()};
}

}  // namespace kes::ktl::ktlfuncs
