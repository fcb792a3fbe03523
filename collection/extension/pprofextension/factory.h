// The factory of the profiling extension (type "pprof", beta).
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/extension/extension.h"

namespace kes::pprofextension {

std::shared_ptr<extension::Factory> NewFactory();

// Endpoint localhost:1777, sampling off, no profile file.
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::pprofextension
