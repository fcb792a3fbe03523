// The factory of the memory limiter processor (type "memory_limiter"; traces, metrics and logs
// beta, profiles alpha). Every processor made from one configuration entry, for whatever signal
// and pipeline, shares one memory limiter core with one checking thread.
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/internal/memorylimiter/memorylimiter.h"
#include "core/processor/memorylimiterprocessor/config.h"
#include "core/processor/xprocessor.h"

namespace kes::memorylimiterprocessor {

std::shared_ptr<xprocessor::Factory> NewFactory();

// The core's configuration with its defaults.
component::ConfigPtr CreateDefaultConfig();

namespace internal {
// NewFactory whose cores use the given hooks (tests drive the core with a fake memory reading).
std::shared_ptr<xprocessor::Factory> NewFactoryWithHooks(memorylimiter::Hooks hooks);
}  // namespace internal

}  // namespace kes::memorylimiterprocessor
