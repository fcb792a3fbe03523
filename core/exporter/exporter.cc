/*
 * Creates exporter factories by handing the type, default configuration and options to the factory
 * code shared between component kinds.
 */
#include "core/exporter/exporter.h"

// Explicit instantiation: the template's members for these types are emitted here.
template class kes::componentalias::KindFactory<kes::exporter::Settings, kes::exporter::Traces, kes::exporter::Metrics,
                                                kes::exporter::Logs>;

namespace kes::exporter {

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options) {
  return componentalias::NewKindFactory<Factory>(std::move(type), std::move(create_default_config), options);
}

}  // namespace kes::exporter
