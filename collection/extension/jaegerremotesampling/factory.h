// The factory of the Jaeger remote-sampling extension (type "jaegerremotesampling", alpha).
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/extension/extension.h"

namespace kes::jaegerremotesampling {

std::shared_ptr<extension::Factory> NewFactory();

// HTTP on localhost:5778 (no timeouts, keep-alives off) and gRPC on localhost:14250, both over
// "tcp"; no source (so the default configuration fails validation until one is given).
component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::jaegerremotesampling
