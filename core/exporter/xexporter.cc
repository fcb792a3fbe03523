/*
 * Holds the explicit instantiation that the header's extern template declaration counts on, and
 * builds the factory by passing its arguments on to componentalias::NewKindFactory.
 */
#include "core/exporter/xexporter.h"

template class kes::componentalias::XKindFactory<kes::exporter::Factory, kes::xexporter::Profiles>;

namespace kes::xexporter {

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options) {
  return componentalias::NewKindFactory<Factory>(std::move(type), std::move(create_default_config), options);
}

}  // namespace kes::xexporter
