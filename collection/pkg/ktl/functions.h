// Functions that statements call: their factories, declared parameters, bound arguments and the
// compiled expression.
//
// A function declares its parameters as a list of (name, kind, optional); the binder fills an
// Arguments record from a call's arguments by position or by name, and the factory's create
// function reads the record with Get<T> and GetOptional<T>. Optional parameters come after the
// required ones.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collection/pkg/ktl/getters.h"
#include "core/component/telemetry.h"
#include "core/featuregate/gate.h"

namespace kes::ktl::dyn {

class LambdaExpression;

using ExprFunc = std::function<Result<Value>(const Context&, TCtx)>;

// One compiled editor or converter call.
class Expr {
 public:
  Expr() = default;
  explicit Expr(ExprFunc f) : f_(std::move(f)) {}
  Result<Value> Eval(const Context& ctx, TCtx tctx) const { return f_(ctx, tctx); }
  explicit operator bool() const { return static_cast<bool>(f_); }

 private:
  ExprFunc f_;
};

struct FunctionContext {
  component::TelemetrySettings Set;
};

// What a parameter receives.
enum class ParamKind {
  kGetter,
  kSetter,
  kGetSetter,
  kStringGetter,
  kStringLikeGetter,
  kFloatGetter,
  kFloatLikeGetter,
  kIntGetter,
  kIntLikeGetter,
  kPMapGetter,
  kPSliceGetter,
  kDurationGetter,
  kTimeGetter,
  kBoolGetter,
  kBoolLikeGetter,
  kByteSliceLikeGetter,
  kPMapGetSetter,
  kPSliceGetSetter,
  kEnum,
  kString,
  kFloat,
  kInt,
  kBool,
  kLambda,
  kFunctionGetter,
  kByteSlice,  // a byte-string literal
  kStringList,
  kFloatList,
  kIntList,
  kGetterList,
  kPMapGetterList,
  kPSliceGetterList,
  kStringGetterList,
  kStringLikeGetterList,
  kFloatGetterList,
  kFloatLikeGetterList,
  kIntGetterList,
  kIntLikeGetterList,
  kDurationGetterList,
  kTimeGetterList,
  kBoolList,  // no list of this kind can be bound ("unsupported slice type")
};
// The kind's name in messages ("string", "ktl.StringGetter", "[]string", ...).
std::string_view ParamKindName(ParamKind k);

struct Param {
  std::string name;  // UpperCamelCase, matched by named arguments
  ParamKind kind;
  bool optional = false;
};
using Params = std::vector<Param>;

// A parameter that a call may leave out.
template <class T>
class Optional {
 public:
  Optional() = default;
  bool IsEmpty() const { return !has_value_; }
  const T& Get() const { return value_; }
  T GetOr(T def) const { return has_value_ ? value_ : std::move(def); }

 private:
  friend class Arguments;
  T value_{};
  bool has_value_ = false;
};

// The value types of bound parameters by kind: GetterPtr, GetSetterPtr (kSetter and kGetSetter),
// TypedGetterPtr<...>, std::shared_ptr<const PMapGetSetter> / PSliceGetSetter, int64_t (kEnum and
// kInt), std::string (kString, and kByteSlice as the raw bytes), double, bool,
// std::shared_ptr<const LambdaExpression>, std::shared_ptr<const FunctionGetter>, and
// std::vector<...> of the element types for the list kinds.
class Arguments {
 public:
  explicit Arguments(std::shared_ptr<const Params> params)
      : params_(std::move(params)), values_(params_->size()) {}

  const Params& params() const { return *params_; }
  size_t size() const { return values_.size(); }
  bool Has(size_t i) const { return values_[i].has_value(); }

  template <class T>
  const T& Get(size_t i) const {
    return std::any_cast<const T&>(values_[i]);
  }
  template <class T>
  Optional<T> GetOptional(size_t i) const {
    Optional<T> o;
    if (values_[i].has_value()) {
      o.value_ = std::any_cast<const T&>(values_[i]);
      o.has_value_ = true;
    }
    return o;
  }
  void Set(size_t i, std::any v) { values_[i] = std::move(v); }
  const std::any& Raw(size_t i) const { return values_[i]; }

 private:
  std::shared_ptr<const Params> params_;
  std::vector<std::any> values_;
};

using CreateFunctionFunc = std::function<Result<ExprFunc>(const FunctionContext&, const Arguments*)>;

class Factory {
 public:
  const std::string& Name() const { return name_; }
  // The declared parameters, or null for a function without parameters.
  const std::shared_ptr<const Params>& CreateDefaultArguments() const { return params_; }
  // Calls the create function with both arguments unchanged (args is null without parameters).
  Result<ExprFunc> CreateFunction(const FunctionContext& fctx, const Arguments* args) const {
    return create_(fctx, args);
  }

  // Fields an option may change while NewFactory runs.
  std::string name_;
  std::shared_ptr<const Params> params_;
  CreateFunctionFunc create_;
};
using FactoryPtr = std::shared_ptr<const Factory>;
using FactoryOption = std::function<void(Factory&)>;
using FactoryMap = std::map<std::string, FactoryPtr, std::less<>>;

FactoryPtr NewFactory(std::string name, std::shared_ptr<const Params> params, CreateFunctionFunc create,
                      std::vector<FactoryOption> options = {});
// Name to factory. With the gate ktl.PanicDuplicateName on, a repeated name stops the process
// with "duplicate factory name: <name>"; with it off the later factory wins.
FactoryMap CreateFactoryMap(const std::vector<FactoryPtr>& factories);

// A function handed to another function by name.
class FunctionGetter {
 public:
  virtual ~FunctionGetter() = default;
  virtual Result<Expr> Get(const Arguments& args) const = 0;
};
class StandardFunctionGetter final : public FunctionGetter {
 public:
  StandardFunctionGetter(FunctionContext fctx, FactoryPtr fact) : fctx_(std::move(fctx)), fact_(std::move(fact)) {}
  // Copies args position by position into a record of the function's own parameters and creates
  // the function from it.
  Result<Expr> Get(const Arguments& args) const override;

 private:
  FunctionContext fctx_;
  FactoryPtr fact_;
};
using FunctionGetterPtr = std::shared_ptr<const FunctionGetter>;

// The gates of the language core (registered at start-up).
const featuregate::Gate& PanicDuplicateNameGate();
const featuregate::Gate& EnableKesColContextGate();
const featuregate::Gate& EnableLambdaGate();

}  // namespace kes::ktl::dyn
