/*
 * Describes the processor's own metrics in one table and builds them from it. NewTelemetryBuilder
 * hands the table, the scope name and the options to the shared componenttelemetry builder, so
 * adding an instrument takes a row here and a matching member in the header.
 */
#include "core/processor/batchprocessor/internal/metadata/telemetry.h"

namespace kes::batchprocessor::metadata {
namespace {

using B = TelemetryBuilder;

// The first entry of a row is a pointer to member, which lets a constant table name a field before
// any builder exists. Only the two histogram rows end with bucket bounds.
constexpr componenttelemetry::Instrument<B> kInstruments[] = {
    {&B::ProcessorBatchBatchSendSize, "kescol_processor_batch_batch_send_size",
     "Number of units in the batch [Development]", "{unit}", componenttelemetry::kBatchSendSizeBounds},
    {&B::ProcessorBatchBatchSendSizeBytes, "kescol_processor_batch_batch_send_size_bytes",
     "Number of bytes in batch that was sent. Only available on detailed level. [Development]", "By",
     componenttelemetry::kBatchSendSizeBytesBounds},
    {&B::ProcessorBatchBatchSizeTriggerSend, "kescol_processor_batch_batch_size_trigger_send",
     "Number of times the batch was sent due to a size trigger [Development]", "{time}"},
    {&B::ProcessorBatchMetadataCardinality, "kescol_processor_batch_metadata_cardinality",
     "Number of distinct metadata value combinations being processed [Development]", "{combination}"},
    {&B::ProcessorBatchTimeoutTriggerSend, "kescol_processor_batch_timeout_trigger_send",
     "Number of times the batch was sent due to a timeout trigger [Development]", "{time}"},
};
// Evaluated at compile time, so a table that WellFormed rejects stops the build.
static_assert(componenttelemetry::WellFormed<B>(kInstruments));

}  // namespace

const component::Type& Type() { return component::StaticType<"batch">(); }

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options) {
  return componenttelemetry::Builder::New<B>(settings, kScopeName, kInstruments, options);
}

}  // namespace kes::batchprocessor::metadata
