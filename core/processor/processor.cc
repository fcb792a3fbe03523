/*
 * Holds the single explicit instantiation of the processor factory template and forwards factory
 * creation to the shared kind-factory code.
 */
#include "core/processor/processor.h"

// The arguments must stay identical to those of the extern declaration in the header.
template class kes::componentalias::KindFactory<kes::processor::Settings, kes::processor::Traces,
                                                kes::processor::Metrics, kes::processor::Logs,
                                                kes::componentalias::NextConsumer>;

namespace kes::processor {

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options) {
  return componentalias::NewKindFactory<Factory>(std::move(type), std::move(create_default_config), options);
}

}  // namespace kes::processor
