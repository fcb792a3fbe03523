/*
 * Picks the one counter that matches a signal and pairs it with a prebuilt attribute naming the
 * processor instance, so that Record has nothing left to look up.
 */
#include "collection/processor/filterprocessor/filter_telemetry.h"

#include <string>

#include "collection/processor/filterprocessor/internal/metadata/metadata.h"

namespace kes::filterprocessor {

Result<FilterTelemetry> FilterTelemetry::New(const processor::Settings& settings, pipeline::Signal signal) {
  auto builder = metadata::NewTelemetryBuilder(settings);
  if (!builder.ok()) return builder.error();
  FilterTelemetry t;
  t.builder_ = std::move(builder).value();
  if (signal == pipeline::SignalMetrics) {
    t.counter_ = t.builder_->ProcessorFilterDatapointsFiltered;
  } else if (signal == pipeline::SignalLogs) {
    t.counter_ = t.builder_->ProcessorFilterLogsFiltered;
  } else if (signal == pipeline::SignalTraces) {
    t.counter_ = t.builder_->ProcessorFilterSpansFiltered;
  } else if (signal == pipeline::SignalProfiles) {
    t.counter_ = t.builder_->ProcessorFilterProfilesFiltered;
  } else {
    return Errorf("unsupported signal type: {}", signal.String());
  }
  // The key is the component type and the value is the instance's ID, so instances with different
  // IDs report separate points of the same metric.
  t.attr_ = telemetry::attribute::NewSet(
      {telemetry::attribute::String(std::string(metadata::Type().String()), settings.ID.String())});
  return t;
}

}  // namespace kes::filterprocessor
