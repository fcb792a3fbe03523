// The strategy store contract of the Jaeger remote-sampling extension: the sampling strategy of
// a service, from a strategies document (filesource) or another sampling service.
#pragma once

#include <memory>
#include <string_view>

#include "collection/extension/jaegerremotesampling/internal/samplingproto/sampling.pb.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::jaegerremotesampling::source {

// An answer: shared and never changed once made.
using StrategyPtr = std::shared_ptr<const jaeger::api_v2::SamplingStrategyResponse>;

class Source {
 public:
  virtual ~Source() = default;
  // The strategy of the service. Safe for concurrent calls.
  virtual Result<StrategyPtr> GetSamplingStrategy(const Context& ctx, std::string_view service_name) const = 0;
  // Releases the store (stops its threads); calls after the first do nothing.
  virtual Error Close() = 0;
};

}  // namespace kes::jaegerremotesampling::source
