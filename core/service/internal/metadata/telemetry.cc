#include "core/service/internal/metadata/telemetry.h"

#include <string>

namespace kes::service::metadata {

namespace {

using telemetry::WithDescription;
using telemetry::WithUnit;

}  // namespace

std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options) {
  auto tb = componenttelemetry::Builder::New<TelemetryBuilder>(settings, kScopeName, options);
  telemetry::Meter& m = tb->meter();

  auto counter = [&](std::string_view name, std::string description) {
    return tb->Keep(m.Int64Counter(name, {WithDescription(std::move(description)), WithUnit("{item}")}));
  };

  tb->ConnectorConsumedItems =
      counter("kescol.connector.consumed.items", "Number of items passed to the connector. [Development]");
  tb->ConnectorConsumedSize =
      counter("kescol.connector.consumed.size",
              "Size of items passed to the connector, based on ProtoMarshaler.Sizer. [Development]");
  tb->ConnectorProducedItems =
      counter("kescol.connector.produced.items", "Number of items emitted from the connector. [Development]");
  tb->ConnectorProducedSize =
      counter("kescol.connector.produced.size",
              "Size of items emitted from the connector, based on ProtoMarshaler.Sizer. [Development]");
  tb->ExporterConsumedItems =
      counter("kescol.exporter.consumed.items", "Number of items passed to the exporter. [Development]");
  tb->ExporterConsumedSize =
      counter("kescol.exporter.consumed.size",
              "Size of items passed to the exporter, based on ProtoMarshaler.Sizer. [Development]");
  tb->ProcessCPUSeconds = tb->Keep(m.Float64ObservableCounter(
      "kescol_process_cpu_seconds",
      {WithDescription("Total CPU user and system time in seconds [Alpha]"), WithUnit("s")}));
  tb->ProcessMemoryRss = tb->Keep(m.Int64ObservableGauge(
      "kescol_process_memory_rss",
      {WithDescription("Total physical memory (resident set size) [Alpha]"), WithUnit("By")}));
  tb->ProcessRuntimeHeapAllocBytes = tb->Keep(m.Int64ObservableGauge(
      "kescol_process_runtime_heap_alloc_bytes",
      {WithDescription("Bytes of allocated heap objects (see 'man 3 mallinfo2', field uordblks) [Alpha]"),
       WithUnit("By")}));
  tb->ProcessRuntimeTotalAllocBytes = tb->Keep(m.Int64ObservableCounter(
      "kescol_process_runtime_total_alloc_bytes",
      {WithDescription("Cumulative bytes allocated for heap objects (see the allocator statistics of "
                       "'man 3 mallinfo2') [Alpha]"),
       WithUnit("By")}));
  tb->ProcessRuntimeTotalSysMemoryBytes = tb->Keep(m.Int64ObservableGauge(
      "kescol_process_runtime_total_sys_memory_bytes",
      {WithDescription("Total bytes of memory obtained from the OS (see 'man 3 mallinfo2', fields arena and "
                       "hblkhd) [Alpha]"),
       WithUnit("By")}));
  tb->ProcessUptime = tb->Keep(m.Float64ObservableCounter(
      "kescol_process_uptime",
                                    {WithDescription("Uptime of the process [Alpha]"), WithUnit("s")}));
  tb->ProcessorConsumedItems =
      counter("kescol.processor.consumed.items", "Number of items passed to the processor. [Development]");
  tb->ProcessorConsumedSize =
      counter("kescol.processor.consumed.size",
              "Size of items passed to the processor, based on ProtoMarshaler.Sizer. [Development]");
  tb->ProcessorProducedItems =
      counter("kescol.processor.produced.items", "Number of items emitted from the processor. [Development]");
  tb->ProcessorProducedSize =
      counter("kescol.processor.produced.size",
              "Size of items emitted from the processor, based on ProtoMarshaler.Sizer. [Development]");
  tb->ReceiverProducedItems =
      counter("kescol.receiver.produced.items", "Number of items emitted from the receiver. [Development]");
  tb->ReceiverProducedSize =
      counter("kescol.receiver.produced.size",
              "Size of items emitted from the receiver, based on ProtoMarshaler.Sizer. [Development]");
  return {tb, tb->CreationErrors()};
}

Error TelemetryBuilder::Register(const std::shared_ptr<telemetry::Int64Observable>& inst, telemetry::Int64Callback cb) {
  if (!inst) return NewError("instrument was not created");
  return RegisterInt64(inst, std::move(cb));
}

Error TelemetryBuilder::Register(const std::shared_ptr<telemetry::Float64Observable>& inst,
                                 telemetry::Float64Callback cb) {
  if (!inst) return NewError("instrument was not created");
  return RegisterFloat64(inst, std::move(cb));
}

Error TelemetryBuilder::RegisterProcessCPUSecondsCallback(telemetry::Float64Callback cb) {
  return Register(ProcessCPUSeconds, std::move(cb));
}
Error TelemetryBuilder::RegisterProcessMemoryRssCallback(telemetry::Int64Callback cb) {
  return Register(ProcessMemoryRss, std::move(cb));
}
Error TelemetryBuilder::RegisterProcessRuntimeHeapAllocBytesCallback(telemetry::Int64Callback cb) {
  return Register(ProcessRuntimeHeapAllocBytes, std::move(cb));
}
Error TelemetryBuilder::RegisterProcessRuntimeTotalAllocBytesCallback(telemetry::Int64Callback cb) {
  return Register(ProcessRuntimeTotalAllocBytes, std::move(cb));
}
Error TelemetryBuilder::RegisterProcessRuntimeTotalSysMemoryBytesCallback(telemetry::Int64Callback cb) {
  return Register(ProcessRuntimeTotalSysMemoryBytes, std::move(cb));
}
Error TelemetryBuilder::RegisterProcessUptimeCallback(telemetry::Float64Callback cb) {
  return Register(ProcessUptime, std::move(cb));
}

size_t TelemetryBuilder::RegistrationCount() const { return Builder::RegistrationCount(); }

}  // namespace kes::service::metadata
