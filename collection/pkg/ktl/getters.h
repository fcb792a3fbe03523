// Getters and setters: how parsed values are read and paths written.
//
// The language core is compiled once for every transform context: it reaches the context through
// the untyped handle TCtx (a pointer to the context's record). The typed wrappers of ktl.h (Getter<K>,
// Parser<K>, ...) put the record's type back at the edges, so that objects of two contexts never mix.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "collection/pkg/ktl/comparator.h"
#include "collection/pkg/ktl/internal/ktlcommon/value.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::ktl::dyn {

using ktlcommon::Value;
// The transform context of one evaluation: a pointer to the context's record (null while a text is
// parsed and constants are folded).
using TCtx = void*;

// A value of the wrong kind. Its message is its text; typed getters return it unwrapped.
class TypeError final : public ErrorNode {
 public:
  explicit TypeError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};
Error NewTypeError(std::string msg);
bool IsTypeError(const Error& err);

class Getter {
 public:
  virtual ~Getter() = default;
  virtual Result<Value> Get(const Context& ctx, TCtx tctx) const = 0;
  // Constants (literal getters) answer true; their Get ignores both arguments.
  virtual bool IsLiteral() const { return false; }
};
using GetterPtr = std::shared_ptr<const Getter>;

class Setter {
 public:
  virtual ~Setter() = default;
  virtual Error Set(const Context& ctx, TCtx tctx, const Value& v) const = 0;
};
using SetterPtr = std::shared_ptr<const Setter>;

class GetSetter : public Getter, public Setter {};
using GetSetterPtr = std::shared_ptr<const GetSetter>;

using GetFunc = std::function<Result<Value>(const Context&, TCtx)>;
using SetFunc = std::function<Error(const Context&, TCtx, const Value&)>;

// The getter-setter that the path contexts build for every path. Set hands the setter a value
// that owns its data (Value::Own), so that a value read from the same telemetry stays valid
// while the setter changes it.
class StandardGetSetter final : public GetSetter {
 public:
  StandardGetSetter(GetFunc getter, SetFunc setter) : getter_(std::move(getter)), setter_(std::move(setter)) {}
  Result<Value> Get(const Context& ctx, TCtx tctx) const override { return getter_(ctx, tctx); }
  Error Set(const Context& ctx, TCtx tctx, const Value& v) const override {
    if (v.Owned()) return setter_(ctx, tctx, v);
    return setter_(ctx, tctx, v.Own());
  }

 private:
  GetFunc getter_;
  SetFunc setter_;
};

// A constant. Get hands out a view of the held value (the statement keeps it alive).
class LiteralGetter final : public Getter {
 public:
  explicit LiteralGetter(Value v) : value_(std::move(v)) {}
  Result<Value> Get(const Context&, TCtx) const override { return value_.Borrow(); }
  bool IsLiteral() const override { return true; }
  const Value& value() const { return value_; }

 private:
  Value value_;
};
GetterPtr NewLiteral(Value v);

// Result kinds of the typed getters that are not plain C++ types. Each holds a value of the
// named kind (which keeps an owned container alive).
struct PMapRef {
  Value value;  // kPMap
  pcommon::Map Map() const { return value.AsPMap(); }
};
struct PSliceRef {
  Value value;  // kPSlice
  pcommon::Slice Slice() const { return value.AsPSlice(); }
};
struct ByteSliceRef {
  Value value;  // kBytes, possibly null
  bool IsNull() const { return value.kind() != ktlcommon::Kind::kBytes || value.IsNullBytes(); }
  std::string_view Bytes() const { return value.AsBytes(); }
};
using ktlcommon::Time;

// What a string getter lends its text to (VisitText): a callable taking the text
// (std::string_view) and giving the value made from it, called once, while the text lives.
class TextVisitor {
 public:
  // The visitor refers to f, which must outlive it (visitors are passed down a call, never kept).
  template <class F>
    requires(!std::is_same_v<std::remove_cv_t<F>, TextVisitor>)  // a visitor is copied, not wrapped
  TextVisitor(F& f)  // NOLINT(google-explicit-constructor): passed as the callable itself
      : f_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* p, std::string_view s) -> Result<Value> { return (*static_cast<F*>(p))(s); }) {}
  Result<Value> operator()(std::string_view s) const { return call_(f_, s); }

 private:
  void* f_;
  Result<Value> (*call_)(void*, std::string_view);
};

template <class T>
class TypedGetter {
 public:
  virtual ~TypedGetter() = default;
  virtual Result<T> Get(const Context& ctx, TCtx tctx) const = 0;
  virtual bool IsLiteral() const { return false; }
  // String getters: hands visit the text Get would return, without copying it where the getter
  // reads it from a value that holds it (an attribute, a literal), and returns what visit returns
  // (or the getter's error). Only string getters are asked.
  virtual Result<Value> VisitText(const Context& ctx, TCtx tctx, TextVisitor visit) const {
    if constexpr (std::is_same_v<T, std::string>) {
      auto s = Get(ctx, tctx);
      if (!s.ok()) return s.error();
      return visit(*s);
    } else {
      return NewError("VisitText of a getter that is not a string getter");
    }
  }
};
template <class T>
using TypedGetterPtr = std::shared_ptr<const TypedGetter<T>>;

using StringGetter = TypedGetter<std::string>;
using StringLikeGetter = TypedGetter<std::optional<std::string>>;
using IntGetter = TypedGetter<int64_t>;
using IntLikeGetter = TypedGetter<std::optional<int64_t>>;
using FloatGetter = TypedGetter<double>;
using FloatLikeGetter = TypedGetter<std::optional<double>>;
using BoolGetter = TypedGetter<bool>;
using BoolLikeGetter = TypedGetter<std::optional<bool>>;
using DurationGetter = TypedGetter<std::chrono::nanoseconds>;
using TimeGetter = TypedGetter<Time>;
using PMapGetter = TypedGetter<PMapRef>;
using PSliceGetter = TypedGetter<PSliceRef>;
using ByteSliceLikeGetter = TypedGetter<ByteSliceRef>;

// A constant of a typed getter. A value converted from a literal getter may be a view of the
// literal's data (a map, list or byte string), so the literal is kept alive with it.
template <class T>
class LiteralTypedGetter final : public TypedGetter<T> {
 public:
  explicit LiteralTypedGetter(T v, GetterPtr source = nullptr) : value_(std::move(v)), source_(std::move(source)) {}
  Result<T> Get(const Context&, TCtx) const override { return value_; }
  Result<Value> VisitText(const Context& ctx, TCtx tctx, TextVisitor visit) const override {
    if constexpr (std::is_same_v<T, std::string>) {
      return visit(value_);
    } else {
      return TypedGetter<T>::VisitText(ctx, tctx, visit);
    }
  }
  bool IsLiteral() const override { return true; }

 private:
  T value_;
  GetterPtr source_;
};

// The conversion tables of the typed getters.
Result<std::string> ToString(const Value& v);
// The text ToString would copy out of v, where v holds one (a string, or a data-model string
// value); nothing for values ToString refuses.
std::optional<std::string_view> TextOf(const Value& v);
Result<std::optional<std::string>> ToStringLike(const Value& v);
Result<int64_t> ToInt(const Value& v);
Result<std::optional<int64_t>> ToIntLike(const Value& v);
Result<double> ToFloat(const Value& v);
Result<std::optional<double>> ToFloatLike(const Value& v);
Result<bool> ToBool(const Value& v);
Result<std::optional<bool>> ToBoolLike(const Value& v);
Result<std::chrono::nanoseconds> ToDuration(const Value& v);
Result<Time> ToTime(const Value& v);
Result<PMapRef> ToPMap(const Value& v);
Result<PSliceRef> ToPSlice(const Value& v);
Result<ByteSliceRef> ToByteSliceLike(const Value& v);

// The fixed-size big-endian form of an int (8 bytes), a float (8 bytes) or a bool (1 byte).
std::string ValueToBytes(const Value& v);
// JSON with sorted keys and <, > and & escaped, as the converting string getter writes it.
Result<std::string> ToJSON(const Value& v);

template <class T>
class StandardTypedGetter final : public TypedGetter<T> {
 public:
  using Convert = Result<T> (*)(const Value&);
  StandardTypedGetter(GetterPtr getter, std::string name, Convert convert)
      : getter_(std::move(getter)), name_(std::move(name)), convert_(convert) {}
  Result<T> Get(const Context& ctx, TCtx tctx) const override {
    auto v = Read(ctx, tctx);
    if (!v.ok()) return v.error();
    return convert_(*v);
  }
  // The plain string getter lends the text as it lies in the value read.
  Result<Value> VisitText(const Context& ctx, TCtx tctx, TextVisitor visit) const override {
    if constexpr (std::is_same_v<T, std::string>) {
      if (convert_ != &ToString) return TypedGetter<T>::VisitText(ctx, tctx, visit);
      auto v = Read(ctx, tctx);
      if (!v.ok()) return v.error();
      if (std::optional<std::string_view> text = TextOf(*v)) return visit(*text);
      auto s = convert_(*v);
      if (!s.ok()) return s.error();
      return visit(*s);
    } else {
      return TypedGetter<T>::VisitText(ctx, tctx, visit);
    }
  }

 private:
  // (One result, returned in place.)
  Result<Value> Read(const Context& ctx, TCtx tctx) const {
    Result<Value> v = getter_->Get(ctx, tctx);
    if (!v.ok()) v = WithCause("error getting value in " + name_ + ": " + v.error().Message(), v.error());
    return v;
  }

  GetterPtr getter_;
  std::string name_;
  Convert convert_;
};

// Builds the typed getter over a plain getter; a constant is converted once, now, and a failing
// conversion is returned. type_name is the getter's own type name for its messages
// ("ktl.StandardStringGetter[ktlspan.TransformContext]").
template <class T>
Result<TypedGetterPtr<T>> NewStandardTypedGetter(GetterPtr getter, std::string type_name,
                                                 typename StandardTypedGetter<T>::Convert convert) {
  auto g = std::make_shared<const StandardTypedGetter<T>>(getter, std::move(type_name), convert);
  if (getter->IsLiteral()) {
    auto v = g->Get(Context(), nullptr);
    if (!v.ok()) return v.error();
    return TypedGetterPtr<T>(std::make_shared<const LiteralTypedGetter<T>>(std::move(*v), std::move(getter)));
  }
  return TypedGetterPtr<T>(std::move(g));
}

// The value of a constant getter, or nothing.
template <class T>
std::optional<T> GetLiteralValue(const TypedGetterPtr<T>& getter) {
  if (getter == nullptr || !getter->IsLiteral()) return std::nullopt;
  auto v = getter->Get(Context(), nullptr);
  if (!v.ok()) return std::nullopt;
  return std::move(*v);
}
std::optional<Value> GetLiteralValue(const GetterPtr& getter);

// A getter-setter of a map or list parameter that must be a path: Get converts with the map or
// list getter's table, Set writes through the path.
template <class T>
class TypedGetSetter final : public TypedGetter<T>, public Setter {
 public:
  TypedGetSetter(TypedGetterPtr<T> getter, GetSetterPtr path) : getter_(std::move(getter)), path_(std::move(path)) {}
  Result<T> Get(const Context& ctx, TCtx tctx) const override { return getter_->Get(ctx, tctx); }
  Error Set(const Context& ctx, TCtx tctx, const Value& v) const override { return path_->Set(ctx, tctx, v); }

 private:
  TypedGetterPtr<T> getter_;
  GetSetterPtr path_;
};
using PMapGetSetter = TypedGetSetter<PMapRef>;
using PSliceGetSetter = TypedGetSetter<PSliceRef>;

}  // namespace kes::ktl::dyn
