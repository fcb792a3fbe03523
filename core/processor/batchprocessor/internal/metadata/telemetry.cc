#include "core/processor/batchprocessor/internal/metadata/telemetry.h"

namespace kes::batchprocessor::metadata {

const component::Type& Type() {
  static const component::Type t = component::MustNewType("batch");
  return t;
}

std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options) {
  using telemetry::WithDescription;
  using telemetry::WithExplicitBucketBoundaries;
  using telemetry::WithUnit;
  auto tb = componenttelemetry::Builder::New<TelemetryBuilder>(settings, kScopeName, options);
  telemetry::Meter& m = tb->meter();
  tb->ProcessorBatchBatchSendSize = tb->Keep(m.Int64Histogram("kescol_processor_batch_batch_send_size",
                             {WithDescription("Number of units in the batch [Development]"), WithUnit("{unit}"),
                              WithExplicitBucketBoundaries({10,   25,   50,   75,   100,   250,   500,   750,
                                                            1000, 2000, 3000, 4000, 5000,  6000,  7000,  8000,
                                                            9000, 10000, 20000, 30000, 50000, 100000})}));
  std::vector<double> byte_bounds;
  for (double b = 128; b <= 16777216; b *= 2) byte_bounds.push_back(b);
  tb->ProcessorBatchBatchSendSizeBytes = tb->Keep(m.Int64Histogram("kescol_processor_batch_batch_send_size_bytes",
                             {WithDescription("Number of bytes in batch that was sent. Only available on detailed "
                                              "level. [Development]"),
                              WithUnit("By"), WithExplicitBucketBoundaries(std::move(byte_bounds))}));
  tb->ProcessorBatchBatchSizeTriggerSend = tb->Keep(m.Int64Counter("kescol_processor_batch_batch_size_trigger_send",
                           {WithDescription("Number of times the batch was sent due to a size trigger [Development]"),
                            WithUnit("{time}")}));
  tb->ProcessorBatchMetadataCardinality =
      tb->Keep(m.Int64ObservableUpDownCounter(
                     "kescol_processor_batch_metadata_cardinality",
                     {WithDescription("Number of distinct metadata value combinations being processed [Development]"),
                      WithUnit("{combination}")}));
  tb->ProcessorBatchTimeoutTriggerSend = tb->Keep(m.Int64Counter("kescol_processor_batch_timeout_trigger_send",
                     {WithDescription("Number of times the batch was sent due to a timeout trigger [Development]"),
                      WithUnit("{time}")}));
  return {tb, tb->CreationErrors()};
}

Error TelemetryBuilder::RegisterProcessorBatchMetadataCardinalityCallback(telemetry::Int64Callback cb) {
  if (ProcessorBatchMetadataCardinality == nullptr) {
    return NewError("kescol_processor_batch_metadata_cardinality was not created");
  }
  return RegisterInt64(ProcessorBatchMetadataCardinality, std::move(cb));
}

Error TelemetryBuilder::Shutdown() { return UnregisterAll(); }

}  // namespace kes::batchprocessor::metadata
