#include "core/processor/batchprocessor/internal/metadata/telemetry.h"

namespace kes::batchprocessor::metadata {

namespace {

template <class T>
std::shared_ptr<T> Take(std::vector<Error>& errs, telemetry::InstrumentResult<T> r) {
  if (!r.ok()) {
    errs.push_back(r.error());
    return nullptr;
  }
  return std::move(r).value();
}

// Records what a callback observes for one instrument.
class observerInt64 final : public telemetry::Int64Observer {
 public:
  observerInt64(telemetry::Observer& o, const telemetry::Int64Observable& inst) : o_(o), inst_(inst) {}
  void Observe(int64_t v, const telemetry::attribute::Set& attrs) override { o_.ObserveInt64(inst_, v, attrs); }

 private:
  telemetry::Observer& o_;
  const telemetry::Int64Observable& inst_;
};

}  // namespace

const component::Type& Type() {
  static const component::Type t = component::MustNewType("batch");
  return t;
}

std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options) {
  using telemetry::WithDescription;
  using telemetry::WithExplicitBucketBoundaries;
  using telemetry::WithUnit;
  auto tb = std::make_shared<TelemetryBuilder>();
  for (const auto& o : options) o(*tb);
  auto provider = settings.MeterProvider ? settings.MeterProvider : telemetry::NewNoopMeterProvider();
  tb->meter_ = provider->Meter(kScopeName);
  telemetry::Meter& m = *tb->meter_;
  std::vector<Error> errs;
  tb->ProcessorBatchBatchSendSize = Take(
      errs, m.Int64Histogram("kescol_processor_batch_batch_send_size",
                             {WithDescription("Number of units in the batch [Development]"), WithUnit("{unit}"),
                              WithExplicitBucketBoundaries({10,   25,   50,   75,   100,   250,   500,   750,
                                                            1000, 2000, 3000, 4000, 5000,  6000,  7000,  8000,
                                                            9000, 10000, 20000, 30000, 50000, 100000})}));
  std::vector<double> byte_bounds;
  for (double b = 128; b <= 16777216; b *= 2) byte_bounds.push_back(b);
  tb->ProcessorBatchBatchSendSizeBytes = Take(
      errs, m.Int64Histogram("kescol_processor_batch_batch_send_size_bytes",
                             {WithDescription("Number of bytes in batch that was sent. Only available on detailed "
                                              "level. [Development]"),
                              WithUnit("By"), WithExplicitBucketBoundaries(std::move(byte_bounds))}));
  tb->ProcessorBatchBatchSizeTriggerSend = Take(
      errs, m.Int64Counter("kescol_processor_batch_batch_size_trigger_send",
                           {WithDescription("Number of times the batch was sent due to a size trigger [Development]"),
                            WithUnit("{time}")}));
  tb->ProcessorBatchMetadataCardinality =
      Take(errs, m.Int64ObservableUpDownCounter(
                     "kescol_processor_batch_metadata_cardinality",
                     {WithDescription("Number of distinct metadata value combinations being processed [Development]"),
                      WithUnit("{combination}")}));
  tb->ProcessorBatchTimeoutTriggerSend = Take(
      errs,
      m.Int64Counter("kescol_processor_batch_timeout_trigger_send",
                     {WithDescription("Number of times the batch was sent due to a timeout trigger [Development]"),
                      WithUnit("{time}")}));
  return {tb, Join(errs, "\n")};
}

Error TelemetryBuilder::RegisterProcessorBatchMetadataCardinalityCallback(telemetry::Int64Callback cb) {
  std::shared_ptr<telemetry::Int64ObservableUpDownCounter> inst = ProcessorBatchMetadataCardinality;
  if (inst == nullptr) return NewError("kescol_processor_batch_metadata_cardinality was not created");
  auto reg = meter_->RegisterCallback(
      [cb = std::move(cb), inst](const Context& ctx, telemetry::Observer& o) -> Error {
        observerInt64 obs(o, *inst);
        (void)cb(ctx, obs);
        return Error();
      },
      {inst});
  if (!reg.ok()) return reg.error();
  std::lock_guard<std::mutex> lock(mu_);
  registrations_.push_back(std::move(reg).value());
  return Error();
}

Error TelemetryBuilder::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Error> errs;
  for (const auto& reg : registrations_) errs.push_back(reg->Unregister());
  registrations_.clear();
  return Join(errs, "\n");
}

}  // namespace kes::batchprocessor::metadata
