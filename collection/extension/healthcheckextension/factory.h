// The factory of the health check extension (type "health_check", alpha). The feature gate
// extension.healthcheck.useComponentStatus, read at each creation, chooses the component-status
// implementation over the legacy one.
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/extension/extension.h"

namespace kes::healthcheckextension {

std::shared_ptr<extension::Factory> NewFactory();

component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::healthcheckextension
