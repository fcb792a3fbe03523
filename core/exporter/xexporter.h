// The extended exporter factory: a exporter factory that also offers profiles and a deprecated
// alias type. It is a exporter::Factory too, so it registers wherever one is expected; code that needs
// profiles tests the registered factory for this contract.
#pragma once

#include <memory>
#include <vector>

#include "core/consumer/xconsumer.h"
#include "core/exporter/exporter.h"

namespace kes::xexporter {

class Profiles : public component::Component, public xconsumer::Profiles {};

using CreateProfilesFunc = componentalias::SignalSlot<Profiles, exporter::Settings>::Fn;

namespace internal {
struct Record;
class FactoryImpl;
}  // namespace internal

class Factory : public exporter::Factory {
 public:
  virtual Result<std::shared_ptr<Profiles>> CreateProfiles(const Context& ctx, const exporter::Settings& set,
                                                           const component::ConfigPtr& cfg) const = 0;
  virtual component::StabilityLevel ProfilesStability() const = 0;

 private:
  Factory() = default;
  friend class internal::FactoryImpl;
};

class FactoryOption {
 public:
  explicit FactoryOption(std::function<void(internal::Record&)> fn) : fn_(std::move(fn)) {}
  void applyOption(internal::Record& r) const { fn_(r); }

 private:
  std::function<void(internal::Record&)> fn_;
};

FactoryOption WithTraces(exporter::CreateTracesFunc create, component::StabilityLevel stability);
FactoryOption WithMetrics(exporter::CreateMetricsFunc create, component::StabilityLevel stability);
FactoryOption WithLogs(exporter::CreateLogsFunc create, component::StabilityLevel stability);
FactoryOption WithProfiles(CreateProfilesFunc create, component::StabilityLevel stability);
FactoryOption WithDeprecatedTypeAlias(component::Type alias);

// Builds the wrapped base factory from the base-signal options and gives it the alias too.
std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options = {});

}  // namespace kes::xexporter
