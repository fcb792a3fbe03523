// The factory of the resource detection processor (type "resource_detection", alias
// "resourcedetection"; traces, metrics and logs beta, profiles in development). Each factory keeps
// one resource provider per component id, shared by every pipeline and signal of that id until the
// last of its processors is shut down.
#pragma once

#include <memory>

#include "collection/processor/resourcedetectionprocessor/internal/resource_provider.h"
#include "core/component/component.h"
#include "core/processor/xprocessor.h"

namespace kes::resourcedetectionprocessor {

std::shared_ptr<xprocessor::Factory> NewFactory();

// Detectors ["env"], override on, refresh never, HTTP client timeout 5 s.
component::ConfigPtr CreateDefaultConfig();

namespace internal {
// The factory over the given retry waits (tests shorten them).
std::shared_ptr<xprocessor::Factory> NewFactoryWithRetryWait(RetryWait wait);
}  // namespace internal

}  // namespace kes::resourcedetectionprocessor
