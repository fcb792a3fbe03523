// Extension factories: one factory per extension type, with a single create function and
// stability level (extensions carry no signal).
#pragma once

#include <memory>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "core/internal/componentalias/componentalias.h"
#include "core/internal/componentalias/signal_slot.h"

namespace kes::extension {

struct Settings : component::TelemetrySettings {
  component::ID ID;
  component::BuildInfo BuildInfo;
};

// An extension is a component; what else it offers other components it offers through further
// contracts that they test for (storage, watchers, authentication).
class Extension : public component::Component {};

using CreateFunc = componentalias::SignalSlot<Extension, Settings>::Fn;

namespace internal {
class FactoryImpl;
}  // namespace internal

class Factory : public component::Factory, public componentalias::TypeAliasHolder {
 public:
  // The settings' ID must have the factory's type; then the create function's result, unchanged.
  virtual Result<std::shared_ptr<Extension>> Create(const Context& ctx, const Settings& set,
                                                    const component::ConfigPtr& cfg) const = 0;
  virtual component::StabilityLevel Stability() const = 0;

 private:
  Factory() = default;
  friend class internal::FactoryImpl;
};

// The create function is required.
std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    CreateFunc create, component::StabilityLevel stability);

}  // namespace kes::extension
