/*
 * Builds function factories whose create step first checks the arguments record against the
 * declared parameters and only then runs the function's own create code. The text variant sits on
 * top: it declares one string parameter and wraps a plain text function in a body that visits the
 * target on each evaluation.
 */
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"

#include <memory>

namespace kes::ktl::ktlfuncs {

namespace {

// Order counts: the same parameters in another sequence do not match, because create functions
// fetch arguments by index.
bool SameParams(const dyn::Params& a, const dyn::Params& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].kind != b[i].kind || a[i].optional != b[i].optional) return false;
  }
  return true;
}

}  // namespace

dyn::FactoryPtr NewStandardFactory(std::string name, dyn::Params params, std::string record_error,
                                   StandardCreateFunction create) {
  // One shared object serves the factory and the closure, so a record made from it passes on the
  // address comparison alone and SameParams runs only for other records.
  auto declared = std::make_shared<const dyn::Params>(std::move(params));
  return dyn::NewFactory(
      std::move(name), declared,
      [declared, record_error = std::move(record_error), create = std::move(create)](
          const dyn::FunctionContext& fctx, const dyn::Arguments* args) -> Result<dyn::ExprFunc> {
        // The binder hands over a record made from the factory's own parameters; anything else
        // is refused by the function's own text.
        if (args == nullptr || (&args->params() != declared.get() && !SameParams(args->params(), *declared))) {
          return NewError(record_error);
        }
        return create(fctx, *args);
      });
}

dyn::FactoryPtr NewTextFactory(std::string name, std::string record_error, TextBody body) {
  return NewStandardFactory(std::move(name), {dyn::Param{"Target", dyn::ParamKind::kStringGetter}},
                            std::move(record_error),
                            [body](const dyn::FunctionContext&, const dyn::Arguments& a) -> Result<dyn::ExprFunc> {
                              auto target = a.Get<dyn::TypedGetterPtr<std::string>>(0);
                              // The getter and the function pointer are captured by value, so the
                              // body does not depend on the arguments record after creation.
                              return dyn::ExprFunc([target, body](const Context& ctx, dyn::TCtx t) -> Result<dyn::Value> {
                                return target->VisitText(ctx, t, body);
                              });
                            });
}

}  // namespace kes::ktl::ktlfuncs
