/*
 * Defines the service's instruments as a constant table and builds a TelemetryBuilder from it.
 * Each row ties a field of the builder to a metric name, description and unit. The table is
 * checked at compile time, then NewTelemetryBuilder passes it with the scope name, settings and
 * options to the shared componenttelemetry::Builder, which does the creation work.
 */
#include "core/service/internal/metadata/telemetry.h"

namespace kes::service::metadata {
namespace {

using B = TelemetryBuilder;

// Rows read field, name, description, unit; the test's Want struct puts the unit before the
// description, so take care when copying between them. A row does not state the kind of
// instrument, which lies in the type of the field: ProcessMemoryRss, for example, is an
// Int64ObservableGauge. Row order is creation order and so the order of the lines in a creation
// error. A new instrument needs a field in TelemetryBuilder, a row here and an entry at the same
// position in the test's list.
constexpr componenttelemetry::Instrument<B> kInstruments[] = {
    {&B::ConnectorConsumedItems, "kescol.connector.consumed.items",
     "Number of items passed to the connector. [Development]", "{item}"},
    {&B::ConnectorConsumedSize, "kescol.connector.consumed.size",
     "Size of items passed to the connector, based on ProtoMarshaler.Sizer. [Development]", "{item}"},
    {&B::ConnectorProducedItems, "kescol.connector.produced.items",
     "Number of items emitted from the connector. [Development]", "{item}"},
    {&B::ConnectorProducedSize, "kescol.connector.produced.size",
     "Size of items emitted from the connector, based on ProtoMarshaler.Sizer. [Development]", "{item}"},
    {&B::ExporterConsumedItems, "kescol.exporter.consumed.items",
     "Number of items passed to the exporter. [Development]", "{item}"},
    {&B::ExporterConsumedSize, "kescol.exporter.consumed.size",
     "Size of items passed to the exporter, based on ProtoMarshaler.Sizer. [Development]", "{item}"},
    {&B::ProcessCPUSeconds, "kescol_process_cpu_seconds", "Total CPU user and system time in seconds [Alpha]", "s"},
    {&B::ProcessMemoryRss, "kescol_process_memory_rss", "Total physical memory (resident set size) [Alpha]", "By"},
    {&B::ProcessRuntimeHeapAllocBytes, "kescol_process_runtime_heap_alloc_bytes",
     "Bytes of allocated heap objects (see tcmalloc's generic.current_allocated_bytes, or 'man 3 mallinfo2', "
     "fields uordblks and hblkhd) [Alpha]", "By"},
    {&B::ProcessRuntimeTotalAllocBytes, "kescol_process_runtime_total_alloc_bytes",
     "Cumulative bytes allocated for heap objects (see the allocator statistics of tcmalloc or 'man 3 mallinfo2') "
     "[Alpha]",
     "By"},
    {&B::ProcessRuntimeTotalSysMemoryBytes, "kescol_process_runtime_total_sys_memory_bytes",
     "Total bytes of memory obtained from the OS (see tcmalloc's generic.heap_size less "
     "tcmalloc.pageheap_unmapped_bytes, or 'man 3 mallinfo2', fields arena and hblkhd) [Alpha]", "By"},
    {&B::ProcessUptime, "kescol_process_uptime", "Uptime of the process [Alpha]", "s"},
    {&B::ProcessorConsumedItems, "kescol.processor.consumed.items",
     "Number of items passed to the processor. [Development]", "{item}"},
    {&B::ProcessorConsumedSize, "kescol.processor.consumed.size",
     "Size of items passed to the processor, based on ProtoMarshaler.Sizer. [Development]", "{item}"},
    {&B::ProcessorProducedItems, "kescol.processor.produced.items",
     "Number of items emitted from the processor. [Development]", "{item}"},
    {&B::ProcessorProducedSize, "kescol.processor.produced.size",
     "Size of items emitted from the processor, based on ProtoMarshaler.Sizer. [Development]", "{item}"},
    {&B::ReceiverProducedItems, "kescol.receiver.produced.items",
     "Number of items emitted from the receiver. [Development]", "{item}"},
    {&B::ReceiverProducedSize, "kescol.receiver.produced.size",
     "Size of items emitted from the receiver, based on ProtoMarshaler.Sizer. [Development]", "{item}"},
};
// Stops the build if the table breaks the shared builder's rules. This needs kInstruments to stay
// constexpr.
static_assert(componenttelemetry::WellFormed<B>(kInstruments));

}  // namespace

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options) {
  // B is named explicitly because the table's member pointers and the options refer to the derived
  // class, whose fields New has to fill. The result is returned as it comes, error included.
  return componenttelemetry::Builder::New<B>(settings, kScopeName, kInstruments, options);
}

}  // namespace kes::service::metadata
