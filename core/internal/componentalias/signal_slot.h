// One signal (or connector pair) of a factory: its create function and stability level, and the
// create steps every factory shares.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/internal/componentalias/componentalias.h"
#include "core/pipeline/pipeline.h"

namespace kes::componentalias {

template <class Inst, class Settings, class... Next>
struct SignalSlot {
  using Fn = std::function<Result<std::shared_ptr<Inst>>(const Context&, const Settings&, const component::ConfigPtr&,
                                                         Next...)>;

  Fn create;
  component::StabilityLevel level;

  // Without a create function: not_supported (nothing else is looked at). Then the settings' ID
  // must belong to the factory. Then the create function's result, unchanged.
  Result<std::shared_ptr<Inst>> Create(const component::Factory& f, const Error& not_supported, const Context& ctx,
                                       const Settings& set, const component::ConfigPtr& cfg, Next... next) const {
    if (!create) return not_supported;
    if (Error e = ValidateComponentType(f, set.ID)) return e;
    return create(ctx, set, cfg, std::move(next)...);
  }
};

}  // namespace kes::componentalias
