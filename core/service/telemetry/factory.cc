/*
 * Implements a telemetry factory as a set of replaceable callbacks with no-op fallbacks.
 * NewFactory creates a FactoryImpl, lets the options fill in its callbacks, and hands it out as a
 * pointer to const. Each of the logger, meter, resource and tracer methods then forwards to its
 * callback if one was set. The no-op providers pair an inner provider from kes::telemetry with a
 * shutdown function supplied by the caller.
 */
#include "core/service/telemetry/factory.h"

namespace kes::service::servicetelemetry {

class FactoryImpl final : public Factory {
 public:
  explicit FactoryImpl(component::CreateDefaultConfigFunc f) : create_default_config_(std::move(f)) {}

  component::ConfigPtr CreateDefaultConfig() const override { return create_default_config_.CreateDefaultConfig(); }

  Result<LoggerResult> CreateLogger(const Context& ctx, const LoggerSettings& set,
                                    const component::Config& cfg) const override {
    // The callback's result, including an error, goes back unchanged; the fallback is used only
    // when no callback was set, not when one fails.
    if (create_logger_) return create_logger_(ctx, set, cfg);
    return LoggerResult{log::NewNop(), {}};
  }

  Result<std::shared_ptr<MeterProvider>> CreateMeterProvider(const Context& ctx, const MeterSettings& set,
                                                             const component::Config& cfg) const override {
    if (create_meter_provider_) return create_meter_provider_(ctx, set, cfg);
    // Unqualified lookup finds this namespace's function, whose provider also has Shutdown, not
    // the one in kes::telemetry.
    return NewNoopMeterProvider();
  }

  Result<ResourcePtr> CreateResource(const Context& ctx, const Settings& set, const component::Config& cfg) const override {
    if (create_resource_) return create_resource_(ctx, set, cfg);
    // Each call without a callback makes a new resource, so callers do not share one.
    return ResourcePtr(std::make_shared<const pcommon::OwnedResource>(pcommon::NewResource()));
  }

  Result<std::shared_ptr<TracerProvider>> CreateTracerProvider(const Context& ctx, const TracerSettings& set,
                                                               const component::Config& cfg) const override {
    if (create_tracer_provider_) return create_tracer_provider_(ctx, set, cfg);
    return NewNoopTracerProvider();
  }

  component::CreateDefaultConfigFunc create_default_config_;
  // A callback left empty selects the fallback in the matching Create method. The option lambdas
  // below write these fields directly, which is why they are public.
  CreateResourceFunc create_resource_;
  CreateLoggerFunc create_logger_;
  CreateMeterProviderFunc create_meter_provider_;
  CreateTracerProviderFunc create_tracer_provider_;
};

namespace {

class NoopMeterProvider final : public MeterProvider {
 public:
  // The kes::telemetry qualification matters: without it the name would resolve to this
  // namespace's function, which itself constructs this class.
  explicit NoopMeterProvider(component::ShutdownFunc shutdown)
      : inner_(kes::telemetry::NewNoopMeterProvider()), shutdown_(std::move(shutdown)) {}
  std::shared_ptr<kes::telemetry::Meter> Meter(std::string_view name,
                                               const std::vector<kes::telemetry::MeterOption>& opts) override {
    return inner_->Meter(name, opts);
  }
  // The inner provider takes no part in shutdown; the result is whatever the supplied function
  // returns.
  Error Shutdown(const Context& ctx) override { return shutdown_.Shutdown(ctx); }

 private:
  std::shared_ptr<kes::telemetry::MeterProvider> inner_;
  component::ShutdownFunc shutdown_;
};

class NoopTracerProvider final : public TracerProvider {
 public:
  explicit NoopTracerProvider(component::ShutdownFunc shutdown)
      : inner_(kes::telemetry::NewNoopTracerProvider()), shutdown_(std::move(shutdown)) {}
  std::shared_ptr<kes::telemetry::Tracer> Tracer(std::string_view name,
                                                 const std::vector<kes::telemetry::TracerOption>& opts) override {
    return inner_->Tracer(name, opts);
  }
  Error Shutdown(const Context& ctx) override { return shutdown_.Shutdown(ctx); }

 private:
  std::shared_ptr<kes::telemetry::TracerProvider> inner_;
  component::ShutdownFunc shutdown_;
};

}  // namespace

FactoryOption WithCreateResource(CreateResourceFunc f) {
  // The lambda copies f into the factory instead of moving it, so one option can be applied to
  // several factories.
  return FactoryOption([f = std::move(f)](FactoryImpl& impl) { impl.create_resource_ = f; });
}
FactoryOption WithCreateLogger(CreateLoggerFunc f) {
  return FactoryOption([f = std::move(f)](FactoryImpl& impl) { impl.create_logger_ = f; });
}
FactoryOption WithCreateMeterProvider(CreateMeterProviderFunc f) {
  return FactoryOption([f = std::move(f)](FactoryImpl& impl) { impl.create_meter_provider_ = f; });
}
FactoryOption WithCreateTracerProvider(CreateTracerProviderFunc f) {
  return FactoryOption([f = std::move(f)](FactoryImpl& impl) { impl.create_tracer_provider_ = f; });
}

std::shared_ptr<const Factory> NewFactory(component::CreateDefaultConfigFunc create_default_config,
                                          const std::vector<FactoryOption>& options) {
  auto f = std::make_shared<FactoryImpl>(std::move(create_default_config));
  // Options run in vector order and each overwrites its field, so the last one wins: with
  // WithCreateLogger(a) followed by WithCreateLogger(b), create_logger_ ends up holding b.
  for (const auto& o : options) o.Apply(*f);
  return f;
}

std::shared_ptr<MeterProvider> NewNoopMeterProvider(component::ShutdownFunc shutdown) {
  return std::make_shared<NoopMeterProvider>(std::move(shutdown));
}

std::shared_ptr<TracerProvider> NewNoopTracerProvider(component::ShutdownFunc shutdown) {
  return std::make_shared<NoopTracerProvider>(std::move(shutdown));
}

}  // namespace kes::service::servicetelemetry
