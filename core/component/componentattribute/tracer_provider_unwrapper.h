// The contract of a tracer provider that wraps another one (as the service wraps each component's
// provider to attach the component's attributes): a component that needs the provider underneath
// (to register a span processor, say) unwraps until it finds no wrapper.
#pragma once

#include <memory>

#include "core/telemetryapi/trace.h"

namespace kes::componentattribute {

class TracerProviderUnwrapper {
 public:
  virtual ~TracerProviderUnwrapper() = default;
  virtual std::shared_ptr<telemetry::TracerProvider> Unwrap() const = 0;
};

}  // namespace kes::componentattribute
