#include "core/service/internal/metadata/telemetry.h"

#include <string>

namespace kes::service::metadata {

namespace {

using telemetry::WithDescription;
using telemetry::WithUnit;

class ObserverInt64 final : public telemetry::Int64Observer {
 public:
  ObserverInt64(const telemetry::Int64Observable& inst, telemetry::Observer& obs) : inst_(inst), obs_(obs) {}
  void Observe(int64_t v, const telemetry::attribute::Set& attrs) override { obs_.ObserveInt64(inst_, v, attrs); }

 private:
  const telemetry::Int64Observable& inst_;
  telemetry::Observer& obs_;
};

class ObserverFloat64 final : public telemetry::Float64Observer {
 public:
  ObserverFloat64(const telemetry::Float64Observable& inst, telemetry::Observer& obs) : inst_(inst), obs_(obs) {}
  void Observe(double v, const telemetry::attribute::Set& attrs) override { obs_.ObserveFloat64(inst_, v, attrs); }

 private:
  const telemetry::Float64Observable& inst_;
  telemetry::Observer& obs_;
};

// Creates one instrument, joining a refusal onto errs.
template <class T, class Make>
std::shared_ptr<T> Create(std::vector<Error>& errs, Make&& make) {
  auto r = make();
  if (!r.ok()) {
    errs.push_back(r.error());
    return nullptr;
  }
  return std::move(r).value();
}

}  // namespace

std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options) {
  auto tb = std::make_shared<TelemetryBuilder>();
  for (const auto& o : options) o(*tb);
  auto provider = settings.MeterProvider ? settings.MeterProvider : telemetry::NewNoopMeterProvider();
  tb->meter_ = provider->Meter(kScopeName);
  telemetry::Meter& m = *tb->meter_;
  std::vector<Error> errs;

  auto counter = [&](std::string_view name, std::string description) {
    return Create<telemetry::Int64Counter>(errs, [&] {
      return m.Int64Counter(name, {WithDescription(std::move(description)), WithUnit("{item}")});
    });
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
  tb->ProcessCPUSeconds = Create<telemetry::Float64ObservableCounter>(errs, [&] {
    return m.Float64ObservableCounter(
        "kescol_process_cpu_seconds",
        {WithDescription("Total CPU user and system time in seconds [Alpha]"), WithUnit("s")});
  });
  tb->ProcessMemoryRss = Create<telemetry::Int64ObservableGauge>(errs, [&] {
    return m.Int64ObservableGauge(
        "kescol_process_memory_rss",
        {WithDescription("Total physical memory (resident set size) [Alpha]"), WithUnit("By")});
  });
  tb->ProcessRuntimeHeapAllocBytes = Create<telemetry::Int64ObservableGauge>(errs, [&] {
    return m.Int64ObservableGauge(
        "kescol_process_runtime_heap_alloc_bytes",
        {WithDescription("Bytes of allocated heap objects (see 'man 3 mallinfo2', field uordblks) [Alpha]"),
         WithUnit("By")});
  });
  tb->ProcessRuntimeTotalAllocBytes = Create<telemetry::Int64ObservableCounter>(errs, [&] {
    return m.Int64ObservableCounter(
        "kescol_process_runtime_total_alloc_bytes",
        {WithDescription("Cumulative bytes allocated for heap objects (see the allocator statistics of "
                         "'man 3 mallinfo2') [Alpha]"),
         WithUnit("By")});
  });
  tb->ProcessRuntimeTotalSysMemoryBytes = Create<telemetry::Int64ObservableGauge>(errs, [&] {
    return m.Int64ObservableGauge(
        "kescol_process_runtime_total_sys_memory_bytes",
        {WithDescription("Total bytes of memory obtained from the OS (see 'man 3 mallinfo2', fields arena and "
                         "hblkhd) [Alpha]"),
         WithUnit("By")});
  });
  tb->ProcessUptime = Create<telemetry::Float64ObservableCounter>(errs, [&] {
    return m.Float64ObservableCounter("kescol_process_uptime",
                                      {WithDescription("Uptime of the process [Alpha]"), WithUnit("s")});
  });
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
  return {tb, Join(errs, "\n")};
}

Error TelemetryBuilder::AddRegistration(telemetry::Callback cb, std::shared_ptr<telemetry::Observable> inst) {
  if (!inst) return NewError("instrument was not created");
  auto reg = meter_->RegisterCallback(std::move(cb), {std::move(inst)});
  if (!reg.ok()) return reg.error();
  std::lock_guard<std::mutex> lock(mu_);
  registrations_.push_back(std::move(reg).value());
  return Error();
}

Error TelemetryBuilder::Register(const std::shared_ptr<telemetry::Int64Observable>& inst, telemetry::Int64Callback cb) {
  // The callback holds its instrument: the meter keeps callbacks beyond the builder's life.
  return AddRegistration(
      [inst, cb = std::move(cb)](const Context& ctx, telemetry::Observer& o) {
        ObserverInt64 obs(*inst, o);
        (void)cb(ctx, obs);
        return Error();
      },
      inst);
}

Error TelemetryBuilder::Register(const std::shared_ptr<telemetry::Float64Observable>& inst,
                                 telemetry::Float64Callback cb) {
  // The callback holds its instrument: the meter keeps callbacks beyond the builder's life.
  return AddRegistration(
      [inst, cb = std::move(cb)](const Context& ctx, telemetry::Observer& o) {
        ObserverFloat64 obs(*inst, o);
        (void)cb(ctx, obs);
        return Error();
      },
      inst);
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

size_t TelemetryBuilder::RegistrationCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return registrations_.size();
}

}  // namespace kes::service::metadata
