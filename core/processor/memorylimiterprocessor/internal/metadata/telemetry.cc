#include "core/processor/memorylimiterprocessor/internal/metadata/telemetry.h"

namespace kes::memorylimiterprocessor::metadata {

namespace {

std::shared_ptr<telemetry::Int64Counter> Counter(std::vector<Error>& errs, telemetry::Meter& m,
                                                 std::string_view name, std::string description,
                                                 std::string unit) {
  auto r = m.Int64Counter(name, {telemetry::WithDescription(std::move(description)), telemetry::WithUnit(std::move(unit))});
  if (!r.ok()) {
    errs.push_back(r.error());
    return nullptr;
  }
  return std::move(r).value();
}

}  // namespace

const component::Type& Type() {
  static const component::Type t = component::MustNewType("memory_limiter");
  return t;
}

std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options) {
  auto tb = std::make_shared<TelemetryBuilder>();
  for (const auto& o : options) o(*tb);
  auto provider = settings.MeterProvider ? settings.MeterProvider : telemetry::NewNoopMeterProvider();
  tb->meter_ = provider->Meter(kScopeName);
  telemetry::Meter& m = *tb->meter_;
  std::vector<Error> errs;
  tb->ProcessorMemoryLimiterAcceptedLogRecords =
      Counter(errs, m, "kescol_processor_memory_limiter_accepted_log_records",
              "Number of log records successfully pushed into the next component in the pipeline. [Alpha]", "{record}");
  tb->ProcessorMemoryLimiterAcceptedMetricPoints =
      Counter(errs, m, "kescol_processor_memory_limiter_accepted_metric_points",
              "Number of metric points successfully pushed into the next component in the pipeline. [Alpha]",
              "{datapoint}");
  tb->ProcessorMemoryLimiterAcceptedSpans =
      Counter(errs, m, "kescol_processor_memory_limiter_accepted_spans",
              "Number of spans successfully pushed into the next component in the pipeline. [Alpha]", "{span}");
  tb->ProcessorMemoryLimiterRefusedLogRecords =
      Counter(errs, m, "kescol_processor_memory_limiter_refused_log_records",
              "Number of log records that were rejected by the next component in the pipeline. [Alpha]", "{record}");
  tb->ProcessorMemoryLimiterRefusedMetricPoints =
      Counter(errs, m, "kescol_processor_memory_limiter_refused_metric_points",
              "Number of metric points that were rejected by the next component in the pipeline. [Alpha]",
              "{datapoint}");
  tb->ProcessorMemoryLimiterRefusedSpans =
      Counter(errs, m, "kescol_processor_memory_limiter_refused_spans",
              "Number of spans that were rejected by the next component in the pipeline. [Alpha]", "{span}");
  return {tb, Join(errs, "\n")};
}

Error TelemetryBuilder::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Error> errs;
  for (const auto& reg : registrations_) errs.push_back(reg->Unregister());
  registrations_.clear();
  return Join(errs, "\n");
}

}  // namespace kes::memorylimiterprocessor::metadata
