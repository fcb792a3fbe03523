// The factory of the memory limiter extension (type "memory_limiter", beta).
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/extension/extension.h"
#include "core/extension/memorylimiterextension/config.h"
#include "core/internal/memorylimiter/memorylimiter.h"

namespace kes::memorylimiterextension {

std::shared_ptr<extension::Factory> NewFactory();

// The core's configuration with its defaults.
component::ConfigPtr CreateDefaultConfig();

namespace internal {
// NewFactory whose cores use the given hooks (tests drive the core with a fake memory reading).
std::shared_ptr<extension::Factory> NewFactoryWithHooks(memorylimiter::Hooks hooks);
}  // namespace internal

}  // namespace kes::memorylimiterextension
