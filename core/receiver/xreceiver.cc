/*
 * Instantiates the kind factory template for receivers with profiles, and builds factories by
 * passing type, default config and options on to the generic componentalias helper.
 */
#include "core/receiver/xreceiver.h"

template class kes::componentalias::XKindFactory<kes::receiver::Factory, kes::xreceiver::Profiles>;

namespace kes::xreceiver {

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options) {
  return componentalias::NewKindFactory<Factory>(std::move(type), std::move(create_default_config), options);
}

}  // namespace kes::xreceiver
