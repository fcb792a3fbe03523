#include "core/processor/memorylimiterprocessor/internal/metadata/telemetry.h"

namespace kes::memorylimiterprocessor::metadata {

const component::Type& Type() {
  static const component::Type t = component::MustNewType("memory_limiter");
  return t;
}

std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options) {
  auto tb = componenttelemetry::Builder::New<TelemetryBuilder>(settings, kScopeName, options);
  auto counter = [&](std::string_view name, std::string description, std::string unit) {
    return tb->Keep(tb->meter().Int64Counter(
        name, {telemetry::WithDescription(std::move(description)), telemetry::WithUnit(std::move(unit))}));
  };
  tb->ProcessorMemoryLimiterAcceptedLogRecords =
      counter("kescol_processor_memory_limiter_accepted_log_records",
              "Number of log records successfully pushed into the next component in the pipeline. [Alpha]", "{record}");
  tb->ProcessorMemoryLimiterAcceptedMetricPoints =
      counter("kescol_processor_memory_limiter_accepted_metric_points",
              "Number of metric points successfully pushed into the next component in the pipeline. [Alpha]",
              "{datapoint}");
  tb->ProcessorMemoryLimiterAcceptedSpans =
      counter("kescol_processor_memory_limiter_accepted_spans",
              "Number of spans successfully pushed into the next component in the pipeline. [Alpha]", "{span}");
  tb->ProcessorMemoryLimiterRefusedLogRecords =
      counter("kescol_processor_memory_limiter_refused_log_records",
              "Number of log records that were rejected by the next component in the pipeline. [Alpha]", "{record}");
  tb->ProcessorMemoryLimiterRefusedMetricPoints =
      counter("kescol_processor_memory_limiter_refused_metric_points",
              "Number of metric points that were rejected by the next component in the pipeline. [Alpha]",
              "{datapoint}");
  tb->ProcessorMemoryLimiterRefusedSpans =
      counter("kescol_processor_memory_limiter_refused_spans",
              "Number of spans that were rejected by the next component in the pipeline. [Alpha]", "{span}");
  return {tb, tb->CreationErrors()};
}

Error TelemetryBuilder::Shutdown() { return UnregisterAll(); }

}  // namespace kes::memorylimiterprocessor::metadata
