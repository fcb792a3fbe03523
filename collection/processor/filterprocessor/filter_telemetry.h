// The per-processor counter of dropped items.
#pragma once

#include <cstdint>
#include <memory>

#include "collection/processor/filterprocessor/internal/metadata/metadata.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/pipeline/pipeline.h"
#include "core/processor/processor.h"
#include "core/telemetryapi/attribute.h"
#include "core/telemetryapi/metric.h"

namespace kes::filterprocessor {

// The counter of one signal (spans, data points, log records or profile samples dropped) with the
// attribute filter=<component id>. Never changed after creation; Record is safe for concurrent use.
class FilterTelemetry {
 public:
  // Fails with the builder's error, or "unsupported signal type: <signal>".
  static Result<FilterTelemetry> New(const processor::Settings& settings, pipeline::Signal signal);

  // Adds count to the counter, in the caller's context.
  void Record(const Context& ctx, int64_t count) const {
    if (counter_) counter_->Add(ctx, count, attr_);
  }

 private:
  std::shared_ptr<metadata::TelemetryBuilder> builder_;
  telemetry::attribute::Set attr_;
  std::shared_ptr<telemetry::Int64Counter> counter_;
};

}  // namespace kes::filterprocessor
