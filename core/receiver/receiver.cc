/*
 * Instantiates the shared factory template once for the receiver kind's settings, signals and
 * consumers, and builds receiver factories by passing the type, default configuration and options
 * on to the shared code.
 */
#include "core/receiver/receiver.h"

template class kes::componentalias::KindFactory<kes::receiver::Settings, kes::receiver::Traces, kes::receiver::Metrics,
                                                kes::receiver::Logs, kes::componentalias::NextConsumer>;

namespace kes::receiver {

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options) {
  return componentalias::NewKindFactory<Factory>(std::move(type), std::move(create_default_config), options);
}

}  // namespace kes::receiver
