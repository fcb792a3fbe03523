/*
 * Builds the shared Factory, moving the type and both functions into it; the create function runs
 * only on Factory::Create.
 */
#include "core/extension/extension.h"

namespace kes::extension {

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    CreateFunc create, component::StabilityLevel stability) {
  return std::make_shared<Factory>(std::move(type), std::move(create_default_config), std::move(create), stability);
}

}  // namespace kes::extension
