// The collector's meter and tracer providers: SDK providers on the collector's resource, or
// providers that record nothing when the configuration switches the signal off.
#include "core/internal/telemetrysdk/sdkconfig/sdk.h"
#include "core/internal/telemetrysdk/sdktrace/propagation.h"
#include "core/service/internal/componentattribute/componentattribute.h"
#include "core/service/telemetry/kesconftelemetry/factory.h"

namespace kes::service::kesconftelemetry {

namespace {

// The signal is put into the text, as in "Telemetry metrics configuration is using ...". Metrics
// and traces share this helper.
void WarnDeprecated(const log::Logger& logger, std::string_view signal) {
  logger.Warn("Telemetry " + std::string(signal) +
                  " configuration is using the deprecated v0.2.0 Declarative Configuration format, please migrate to "
                  "the v0.3.0 format",
              log::String("url", std::string(kDeclarativeConfigURL)));
}

// Holds an SDK that CreateMeterProvider sets up with a meter provider alone. Shutdown therefore
// ends metrics without touching the SDKs that serve logs and traces.
class SDKMeterProvider final : public servicetelemetry::MeterProvider {
 public:
  explicit SDKMeterProvider(sdkconfig::SDK sdk) : sdk_(std::move(sdk)) {}
  std::shared_ptr<kes::telemetry::Meter> Meter(std::string_view name,
                                               const std::vector<kes::telemetry::MeterOption>& opts) override {
    return sdk_.MeterProvider()->Meter(name, opts);
  }
  Error Shutdown(const Context& ctx) override { return sdk_.Shutdown(ctx); }

 private:
  sdkconfig::SDK sdk_;
};

// Unwraps to the SDK's tracer provider, so that a component that adds span processors while the
// collector runs (the zPages extension) finds it underneath the service's wrappers.
class SDKTracerProvider final : public servicetelemetry::TracerProvider,
                                public componentattribute::TracerProviderUnwrapper {
 public:
  explicit SDKTracerProvider(sdkconfig::SDK sdk) : sdk_(std::move(sdk)) {}
  std::shared_ptr<kes::telemetry::Tracer> Tracer(std::string_view name,
                                                 const std::vector<kes::telemetry::TracerOption>& opts) override {
    return sdk_.TracerProvider()->Tracer(name, opts);
  }
  std::shared_ptr<kes::telemetry::TracerProvider> Unwrap() const override { return sdk_.TracerProvider(); }
  // Shuts down the whole SDK object, which CreateTracerProvider sets up for traces alone.
  Error Shutdown(const Context& ctx) override { return sdk_.Shutdown(ctx); }

 private:
  sdkconfig::SDK sdk_;
};

// Spans that record nothing and leave the caller's context as it was.
class NoopNoContextTracer final : public kes::telemetry::Tracer {
 public:
  std::pair<Context, std::shared_ptr<kes::telemetry::Span>> Start(const Context& parent, std::string_view,
                                                                  const kes::telemetry::SpanStartOptions&) override {
    // Handing back the parent itself means that a span already in the caller's context stays the
    // current one. The new span is built from an empty span context and is not placed in the
    // returned context.
    return {parent, kes::telemetry::NewNonRecordingSpan(trace::SpanContext())};
  }
};

class NoopNoContextTracerProvider final : public servicetelemetry::TracerProvider {
 public:
  std::shared_ptr<kes::telemetry::Tracer> Tracer(std::string_view, const std::vector<kes::telemetry::TracerOption>&) override {
    // The tracer has no state, so a new one for each call behaves the same as a shared one.
    return std::make_shared<NoopNoContextTracer>();
  }
  Error Shutdown(const Context&) override { return Error(); }
};

}  // namespace

// The deprecation warning comes before the level check, so it appears even when metrics are off.
// The resource is looked at after that check, so level none succeeds without one.
Result<std::shared_ptr<servicetelemetry::MeterProvider>> CreateMeterProvider(const Context& ctx, const servicetelemetry::MeterSettings& set,
                                                                      const component::Config& cfg) {
  const Config& c = confmap::ConfigAs<Config>(cfg);
  if (c.Metrics.MigratedFromV02) WarnDeprecated(set.Logger, "metrics");
  if (c.Metrics.Level == configtelemetry::LevelNone) {
    set.Logger.Info("Internal metrics telemetry disabled");
    return servicetelemetry::NewNoopMeterProvider();
  }
  std::vector<sdkconfig::View> views;
  // Views from the configuration replace the defaults instead of adding to them. The defaults
  // depend on the level, and with neither source the list stays empty.
  if (c.Metrics.Views) {
    views = *c.Metrics.Views;
  } else if (set.DefaultViews) {
    views = set.DefaultViews(c.Metrics.Level);
  }
  auto fixed = CreateFixedResourceConfig(c.Resource, set.Resource);
  if (!fixed.ok()) return fixed.error();
  sdkconfig::SDKConfiguration sdk_cfg;
  sdk_cfg.Resource = std::move(*fixed);
  // The readers are copied because the configuration is const here; the views are a local list and
  // can be moved.
  sdk_cfg.MeterProvider = sdkconfig::MeterProvider{c.Metrics.Readers, std::move(views)};
  auto sdk = sdkconfig::NewSDK(ctx, sdk_cfg);
  if (!sdk.ok()) return sdk.error();
  return std::shared_ptr<servicetelemetry::MeterProvider>(std::make_shared<SDKMeterProvider>(std::move(*sdk)));
}

// Members keep the order of the names, so [tracecontext, b3] gives a composite of those two in
// that order. An empty list gives a composite with no members, and a single unknown name fails the
// whole list.
Result<std::shared_ptr<const sdktrace::TextMapPropagator>> TextMapPropagatorFromConfig(const std::vector<std::string>& names) {
  std::vector<std::shared_ptr<const sdktrace::TextMapPropagator>> members;
  for (const auto& n : names) {
    if (n == "tracecontext") {
      members.push_back(sdktrace::NewTraceContextPropagator());
    } else if (n == "b3") {
      members.push_back(sdktrace::NewB3Propagator());
    } else {
      return NewError("unsupported trace propagator");
    }
  }
  return sdktrace::NewCompositePropagator(std::move(members));
}

// Unlike the meter provider, this checks the resource before the off switch, so a missing resource
// is an error even when traces are disabled.
Result<std::shared_ptr<servicetelemetry::TracerProvider>> CreateTracerProvider(const Context& ctx,
                                                                        const servicetelemetry::TracerSettings& set,
                                                                        const component::Config& cfg) {
  const Config& c = confmap::ConfigAs<Config>(cfg);
  if (c.Traces.MigratedFromV02) WarnDeprecated(set.Logger, "traces");
  auto fixed = CreateFixedResourceConfig(c.Resource, set.Resource);
  if (!fixed.ok()) return fixed.error();
  // Without processors no span would be exported, so an empty list counts as off whatever the
  // level says. The no-op provider also leaves contexts unchanged.
  if (c.Traces.Level == configtelemetry::LevelNone || c.Traces.Processors.empty()) {
    set.Logger.Info("Internal trace telemetry disabled");
    return std::shared_ptr<servicetelemetry::TracerProvider>(std::make_shared<NoopNoContextTracerProvider>());
  }
  auto propagator = TextMapPropagatorFromConfig(c.Traces.Propagators);
  // Adds context to the text and keeps the original error as the cause, giving "error creating
  // propagator: unsupported trace propagator".
  if (!propagator.ok()) return WithCause("error creating propagator: " + propagator.error().Message(), propagator.error());
  // Reached when traces are on; the disabled path returns earlier and leaves the propagator as it
  // was.
  sdktrace::SetTextMapPropagator(*propagator);
  sdkconfig::SDKConfiguration sdk_cfg;
  sdk_cfg.Resource = std::move(*fixed);
  // Limits and sampler are passed on as configured, with no defaults filled in here.
  sdk_cfg.TracerProvider = sdkconfig::TracerProvider{c.Traces.Processors, c.Traces.Limits, c.Traces.Sampler};
  auto sdk = sdkconfig::NewSDK(ctx, sdk_cfg);
  if (!sdk.ok()) return sdk.error();
  // The wrapper takes over the SDK, so the tracers handed out and the later Shutdown act on the
  // same instance.
  return std::shared_ptr<servicetelemetry::TracerProvider>(std::make_shared<SDKTracerProvider>(std::move(*sdk)));
}

}  // namespace kes::service::kesconftelemetry
