// The metric SDK's meter provider: meters and instruments of the telemetry API backed by
// aggregators. Each reader gets a pipeline of its own (its aggregators, its temporality), every
// view applies in every pipeline, and the callbacks of asynchronous instruments run in the
// collection of the reader that asks, their observations reaching only that reader.
//
// Instruments stay usable after the provider is gone (they keep their aggregators alive); what
// they record then is read by nobody. Everything here is safe for concurrent use.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/telemetryapi/metric.h"
#include "core/internal/telemetrysdk/sdkmetric/reader.h"
#include "core/internal/telemetrysdk/sdkmetric/view.h"
#include "core/internal/telemetrysdk/sdkresource/resource.h"

namespace kes::sdkmetric {

struct MeterProviderOptions {
  sdkresource::Resource resource;
  std::vector<std::shared_ptr<Reader>> readers;
  // Applied in order; an instrument that no view matches gets its default stream, one that several
  // match gets a stream per view.
  std::vector<View> views;
};

class MeterProvider final : public telemetry::MeterProvider {
 public:
  // Use NewMeterProvider.
  struct State;
  explicit MeterProvider(std::shared_ptr<State> st);
  ~MeterProvider() override;

  // The same meter for the same name, version, schema and scope attributes. After Shutdown, a
  // meter whose instruments record nothing.
  std::shared_ptr<telemetry::Meter> Meter(std::string_view name,
                                          const std::vector<telemetry::MeterOption>& opts = {}) override;

  const sdkresource::Resource& Resource() const;
  // ForceFlush of every reader; errors joined.
  Error ForceFlush(const Context& ctx);
  // Shuts every reader down (stopping pull servers and push threads, the latter after one last
  // export) and ends every callback registration; errors joined. A second call fails with
  // "meter provider is shutdown".
  Error Shutdown(const Context& ctx);

 private:
  std::shared_ptr<State> st_;
};

// Validates the views and registers the provider with every reader; a reader given to two
// providers fails.
Result<std::shared_ptr<MeterProvider>> NewMeterProvider(MeterProviderOptions opts);

}  // namespace kes::sdkmetric
