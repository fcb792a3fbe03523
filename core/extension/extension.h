// Extension factories: one factory per extension type, with a single create function and
// stability level (extensions carry no signal).
#pragma once

#include <memory>
#include <utility>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "core/internal/componentalias/componentalias.h"
#include "core/internal/componentalias/signal_slot.h"
#include "core/pipeline/pipeline.h"

namespace kes::extension {

struct Settings : component::TelemetrySettings {
  component::ID ID;
  component::BuildInfo BuildInfo;
};

// An extension is a component; what else it offers other components it offers through further
// contracts that they test for (storage, watchers, authentication).
class Extension : public component::Component {};

using CreateFunc = componentalias::SignalSlot<Extension, Settings>::Fn;

// The factory of an extension type, made by NewFactory.
class Factory : public componentalias::FactoryBase {
 public:
  Factory(component::Type type, component::CreateDefaultConfigFunc create_default_config, CreateFunc create,
          component::StabilityLevel stability)
      : FactoryBase(std::move(type), std::move(create_default_config)), slot_{std::move(create), stability} {}

  // The settings' ID must have the factory's type; then the create function's result, unchanged.
  Result<std::shared_ptr<Extension>> Create(const Context& ctx, const Settings& set,
                                            const component::ConfigPtr& cfg) const {
    return slot_.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg);
  }
  component::StabilityLevel Stability() const { return slot_.level; }

 private:
  componentalias::SignalSlot<Extension, Settings> slot_;
};

// The create function is required.
std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    CreateFunc create, component::StabilityLevel stability);

}  // namespace kes::extension
