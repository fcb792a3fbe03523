/*
 * Builds the view list from three small helpers. Select makes a selector for a meter and, if one
 * is named, an instrument; Drop and WithoutAttributes extend that selector with a drop aggregation
 * or a list of excluded attribute keys. DefaultViews pushes one view per row, with the
 * level-dependent rows placed among the shared ones. No state is kept, so a call builds its list
 * afresh.
 */
#include "core/service/internal/metricviews/metricviews.h"

namespace kes::service::metricviews {

namespace {

sdkconfig::View Select(std::string_view meter, std::string_view instrument = "") {
  sdkconfig::View v;
  sdkconfig::ViewSelector& s = v.Selector.emplace();
  s.MeterName = std::string(meter);
  // An empty instrument leaves InstrumentName unset, which selects the meter's instruments as a
  // whole.
  if (!instrument.empty()) s.InstrumentName = std::string(instrument);
  return v;
}

sdkconfig::View Drop(std::string_view meter, std::string_view instrument = "") {
  sdkconfig::View v = Select(meter, instrument);
  // The nested optionals are emplaced from the outside in; the selector stays as Select left it.
  v.Stream.emplace().Aggregation.emplace().Drop.emplace();
  return v;
}

sdkconfig::View WithoutAttributes(std::string_view meter, std::string_view instrument, std::vector<std::string> keys) {
  sdkconfig::View v = Select(meter, instrument);
  // Only the listed keys go; the counter is still exported with its remaining attributes.
  v.Stream.emplace().AttributeKeys.emplace().Excluded = std::move(keys);
  return v;
}

}  // namespace

std::vector<sdkconfig::View> DefaultViews(configtelemetry::Level level) {
  const bool basic = level == configtelemetry::LevelBasic;
  const bool normal = level == configtelemetry::LevelNormal;
  std::vector<sdkconfig::View> views;
  // Past this return exactly one of basic and normal is true.
  if (!basic && !normal) return views;
  views.push_back(Drop(kGRPCInstrumentationScope));
  views.push_back(Drop(kHTTPInstrumentationScope));
  views.push_back(Drop(kProcessorHelperScope, "kescol_processor_internal_duration"));
  if (basic) {
    views.push_back(Drop(kArrowRecordScope, "arrow_batch_records"));
    views.push_back(Drop(kArrowRecordScope, "arrow_schema_resets"));
    views.push_back(Drop(kArrowRecordScope, "arrow_memory_inuse"));
  }
  views.push_back(Drop(kNetStatsScope, "kescol_*_compressed_size"));
  views.push_back(Drop(kNetStatsScope, "kescol_exporter_recv"));
  views.push_back(Drop(kNetStatsScope, "kescol_exporter_recv_wire"));
  views.push_back(Drop(kNetStatsScope, "kescol_receiver_sent"));
  views.push_back(Drop(kNetStatsScope, "kescol_receiver_sent_wire"));
  views.push_back(Drop(kExporterHelperScope, "kescol_exporter_queue_batch_send_size_bytes"));
  views.push_back(Drop(kExporterHelperScope, "kescol_exporter_queue_batch_send_size"));
  views.push_back(WithoutAttributes(kExporterHelperScope, "kescol_exporter_send_failed_*", {"error.type", "error.permanent"}));
  // Basic drops the batch processor's whole meter, while normal drops a single instrument and
  // keeps the rest.
  if (basic) views.push_back(Drop(kBatchProcessorScope));
  if (normal) views.push_back(Drop(kBatchProcessorScope, "kescol_processor_batch_batch_send_size_bytes"));
  views.push_back(Drop(kServiceScope, "kescol.*.consumed.size"));
  views.push_back(Drop(kServiceScope, "kescol.*.produced.size"));
  return views;
}

}  // namespace kes::service::metricviews
