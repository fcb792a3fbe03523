/*
 * Holds the feature gates, parameter names and factories behind KTL functions. NewFactory ties a
 * name and a parameter list to a creation callback, and CreateFactoryMap indexes factories by
 * name. StandardFunctionGetter::Get takes arguments that are already built, checks them against
 * the factory's parameters and turns them into an expression. The gates are registered during
 * program start and read through their accessor functions.
 */
#include "collection/pkg/ktl/functions.h"

#include <fmt/format.h>

#include "core/base/fatal.h"
#include "core/base/text.h"
#include "core/featuregate/registry.h"

namespace kes::ktl::dyn {

// The function-local static registers the gate on the first call, and later calls return the same
// object. Code that runs during static initialisation in another source file can therefore call
// this before kRegistered is set up. The same holds for the two accessors below.
const featuregate::Gate& PanicDuplicateNameGate() {
  static const featuregate::Gate* g = featuregate::GlobalRegistry().MustRegister(
      "ktl.PanicDuplicateName", featuregate::Stage::kBeta,
      featuregate::WithRegisterDescription("When enabled, the CreateFactoryMap panics if the name is duplicated."),
      featuregate::WithRegisterFromVersion("v0.141.0"),
      featuregate::WithRegisterReferenceURL("https://github.com/kescol/kescol/issues/41000"));
  return *g;
}

const featuregate::Gate& EnableKesColContextGate() {
  static const featuregate::Gate* g = featuregate::GlobalRegistry().MustRegister(
      "ktl.contexts.enableKesColContext", featuregate::Stage::kBeta,
      featuregate::WithRegisterDescription("Enable the `kescol` context for KTL. This allows users using `kescol.*` "
                                           "paths in their KTL statements and conditions."),
      featuregate::WithRegisterFromVersion("v0.147.0"),
      featuregate::WithRegisterReferenceURL("https://github.com/kescol/kescol/issues/41001"));
  return *g;
}

const featuregate::Gate& EnableLambdaGate() {
  static const featuregate::Gate* g = featuregate::GlobalRegistry().MustRegister(
      "ktl.functions.enableLambda", featuregate::Stage::kAlpha,
      featuregate::WithRegisterDescription(
          "Allow KTL functions to take lambda arguments. When disabled, lambda arguments are rejected."),
      featuregate::WithRegisterFromVersion("v0.155.0"),
      featuregate::WithRegisterReferenceURL("https://github.com/kescol/kescol/issues/41002"));
  return *g;
}

namespace {
// Registers the gates while the program initialises, so --feature-gates can switch them.
[[maybe_unused]] const bool kRegistered =
    (PanicDuplicateNameGate(), EnableKesColContextGate(), EnableLambdaGate(), true);
}  // namespace

// Gives the type name used in error texts, such as the mismatch message in
// StandardFunctionGetter::Get. The switch has no default, so a compiler that warns about unhandled
// enumerators can point at a kind that was added without a name.
std::string_view ParamKindName(ParamKind k) {
  switch (k) {
    case ParamKind::kGetter: return "ktl.Getter";
    case ParamKind::kSetter: return "ktl.Setter";
    case ParamKind::kGetSetter: return "ktl.GetSetter";
    case ParamKind::kStringGetter: return "ktl.StringGetter";
    case ParamKind::kStringLikeGetter: return "ktl.StringLikeGetter";
    case ParamKind::kFloatGetter: return "ktl.FloatGetter";
    case ParamKind::kFloatLikeGetter: return "ktl.FloatLikeGetter";
    case ParamKind::kIntGetter: return "ktl.IntGetter";
    case ParamKind::kIntLikeGetter: return "ktl.IntLikeGetter";
    case ParamKind::kPMapGetter: return "ktl.PMapGetter";
    case ParamKind::kPSliceGetter: return "ktl.PSliceGetter";
    case ParamKind::kDurationGetter: return "ktl.DurationGetter";
    case ParamKind::kTimeGetter: return "ktl.TimeGetter";
    case ParamKind::kBoolGetter: return "ktl.BoolGetter";
    case ParamKind::kBoolLikeGetter: return "ktl.BoolLikeGetter";
    case ParamKind::kByteSliceLikeGetter: return "ktl.ByteSliceLikeGetter";
    case ParamKind::kPMapGetSetter: return "ktl.PMapGetSetter";
    case ParamKind::kPSliceGetSetter: return "ktl.PSliceGetSetter";
    case ParamKind::kEnum: return "ktl.Enum";
    case ParamKind::kString: return "string";
    case ParamKind::kFloat: return "float64";
    case ParamKind::kInt: return "int64";
    case ParamKind::kBool: return "bool";
    case ParamKind::kLambda: return "*ktl.LambdaExpression";
    case ParamKind::kFunctionGetter: return "ktl.FunctionGetter";
    case ParamKind::kByteSlice: return "[]uint8";
    case ParamKind::kStringList: return "[]string";
    case ParamKind::kFloatList: return "[]float64";
    case ParamKind::kIntList: return "[]int64";
    case ParamKind::kGetterList: return "[]ktl.Getter";
    case ParamKind::kPMapGetterList: return "[]ktl.PMapGetter";
    case ParamKind::kPSliceGetterList: return "[]ktl.PSliceGetter";
    case ParamKind::kStringGetterList: return "[]ktl.StringGetter";
    case ParamKind::kStringLikeGetterList: return "[]ktl.StringLikeGetter";
    case ParamKind::kFloatGetterList: return "[]ktl.FloatGetter";
    case ParamKind::kFloatLikeGetterList: return "[]ktl.FloatLikeGetter";
    case ParamKind::kIntGetterList: return "[]ktl.IntGetter";
    case ParamKind::kIntLikeGetterList: return "[]ktl.IntLikeGetter";
    case ParamKind::kDurationGetterList: return "[]ktl.DurationGetter";
    case ParamKind::kTimeGetterList: return "[]ktl.TimeGetter";
    case ParamKind::kBoolList: return "[]bool";
  }
  // Reached only for a value that matches no case.
  return "";
}

FactoryPtr NewFactory(std::string name, std::shared_ptr<const Params> params, CreateFunctionFunc create,
                      std::vector<FactoryOption> options) {
  auto f = std::make_shared<Factory>();
  f->name_ = std::move(name);
  f->params_ = std::move(params);
  f->create_ = std::move(create);
  // Options run last, on the filled factory, so they can override what was set above, and a later
  // option wins over an earlier one.
  for (const auto& o : options) o(*f);
  return f;
}

// With the gate enabled a repeated name is fatal. With it disabled the later factory replaces the
// earlier one, so for two factories named "A" the map keeps the second.
FactoryMap CreateFactoryMap(const std::vector<FactoryPtr>& factories) {
  FactoryMap m;
  for (const auto& f : factories) {
    // The lookup has to come before the assignment below, which would otherwise make each name
    // look like a duplicate.
    if (PanicDuplicateNameGate().IsEnabled() && m.count(f->Name()) != 0) Fatal("duplicate factory name: " + f->Name());
    m[f->Name()] = f;
  }
  return m;
}

// Checks run from the general to the particular: a factory exists, it has a parameter list, the
// counts agree, then the kinds agree position by position. Each failure returns its own error
// before the creation callback is called.
Result<Expr> StandardFunctionGetter::Get(const Arguments& args) const {
  if (fact_ == nullptr) return NewError("undefined function");
  const auto& tmpl = fact_->CreateDefaultArguments();
  if (tmpl == nullptr) {
    return NewError("factory for " + text::Quote(fact_->Name()) +
                    " must return a pointer to an Arguments value in its CreateDefaultArguments method");
  }
  // Equal sizes are required before the loop, which indexes both lists with the same i.
  if (tmpl->size() != args.size()) {
    return NewError(fmt::format("incorrect number of arguments. Expected: {} Received: {}", tmpl->size(), args.size()));
  }
  // A separate Arguments laid out by the function's own parameter list, so the caller's object
  // stays as it was.
  Arguments copy(tmpl);
  for (size_t i = 0; i < args.size(); ++i) {
    // Kinds must be identical, with no conversion: an argument of kind kInt is refused where the
    // function expects kIntGetter, although both concern integers.
    if ((*tmpl)[i].kind != args.params()[i].kind) {
      return NewError(fmt::format("argument {} is a {}, the function expects a {}", i, ParamKindName(args.params()[i].kind),
                                  ParamKindName((*tmpl)[i].kind)));
    }
    copy.Set(i, args.Raw(i));
  }
  // The callback gets a pointer to a local, so the function it returns must copy what it needs and
  // not keep the pointer.
  auto fn = fact_->CreateFunction(fctx_, &copy);
  // The text gains a prefix while the original error stays attached as the cause.
  if (!fn.ok()) return WithCause("couldn't create function: " + fn.error().Message(), fn.error());
  return Expr(std::move(*fn));
}

}  // namespace kes::ktl::dyn
