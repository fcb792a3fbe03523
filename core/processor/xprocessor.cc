/*
 * Compiles the extended processor factory's template once and builds factories from it.
 */
#include "core/processor/xprocessor.h"

// Pairs with the header's extern template declaration, which keeps including files from
// instantiating the class implicitly.
template class kes::componentalias::XKindFactory<kes::processor::Factory, kes::xprocessor::Profiles>;

namespace kes::xprocessor {

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options) {
  return componentalias::NewKindFactory<Factory>(std::move(type), std::move(create_default_config), options);
}

}  // namespace kes::xprocessor
