// Test helpers shared by the unit tests and the page server of the browser test: a recording
// tracer provider that takes span processors and counts them, a tracer provider wrapper as the
// service hands components, a host that offers nothing, and the extension run as the service runs
// it (over the service's host with a built traces pipeline).
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/component/componentattribute/tracer_provider_unwrapper.h"
#include "core/extension/zpagesextension/factory.h"
#include "core/extension/zpagesextension/zpagesextension.h"
#include "core/telemetryapi/metric.h"
#include "core/telemetryapi/trace.h"
#include "core/internal/telemetrysdk/sdktrace/sdktrace.h"
#include "core/service/extensions/extensions.h"
#include "core/service/servicetest/servicetest.h"

namespace kes::zpagesextension::testutil {

// Hands ended spans to the span processors registered while it runs.
class FanOut final : public sdktrace::SpanProcessor {
 public:
  void OnEnd(const sdktrace::SpanData& span) override {
    std::vector<std::shared_ptr<sdktrace::SpanProcessor>> ps;
    {
      std::lock_guard lock(mu);
      ps = processors;
    }
    for (const auto& p : ps) p->OnEnd(span);
  }
  Error ForceFlush(const Context&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }

  std::mutex mu;
  std::vector<std::shared_ptr<sdktrace::SpanProcessor>> processors;
};

// A recording tracer provider that takes span processors.
class RegisteringProvider final : public telemetry::TracerProvider, public RegisterableTracerProvider {
 public:
  RegisteringProvider() : fanout_(std::make_shared<FanOut>()), sdk_(MakeSDK(fanout_)) {}
  std::shared_ptr<telemetry::Tracer> Tracer(std::string_view name,
                                            const std::vector<telemetry::TracerOption>& opts) override {
    return sdk_->Tracer(name, opts);
  }
  void RegisterSpanProcessor(std::shared_ptr<sdktrace::SpanProcessor> sp) override {
    std::lock_guard lock(fanout_->mu);
    fanout_->processors.push_back(std::move(sp));
  }
  Error UnregisterSpanProcessor(const std::shared_ptr<sdktrace::SpanProcessor>& sp) override {
    {
      std::lock_guard lock(fanout_->mu);
      if (std::erase(fanout_->processors, sp) == 0) return Error();
    }
    return sp->Shutdown(Context());
  }
  size_t Registered() {
    std::lock_guard lock(fanout_->mu);
    return fanout_->processors.size();
  }

 private:
  static std::shared_ptr<sdktrace::TracerProvider> MakeSDK(std::shared_ptr<FanOut> f) {
    sdktrace::TracerProviderOptions o;
    o.processors.push_back(std::move(f));
    return std::make_shared<sdktrace::TracerProvider>(std::move(o));
  }
  std::shared_ptr<FanOut> fanout_;
  std::shared_ptr<sdktrace::TracerProvider> sdk_;
};

// A tracer provider wrapped as the service wraps each component's: it hands out the tracers of the
// provider underneath and lets a component unwrap it.
class WrappedProvider final : public telemetry::TracerProvider,
                              public componentattribute::TracerProviderUnwrapper {
 public:
  explicit WrappedProvider(std::shared_ptr<telemetry::TracerProvider> tp) : tp_(std::move(tp)) {}
  std::shared_ptr<telemetry::Tracer> Tracer(std::string_view name,
                                            const std::vector<telemetry::TracerOption>& opts) override {
    return tp_->Tracer(name, opts);
  }
  std::shared_ptr<telemetry::TracerProvider> Unwrap() const override { return tp_; }

 private:
  std::shared_ptr<telemetry::TracerProvider> tp_;
};

// A host that offers nothing beyond the extensions.
class BareHost final : public component::Host {
 public:
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override { return {}; }
};

// The zPages extension run as the service runs it: created by the extensions manager (which hands it
// telemetry wrapped with its attributes) and started with the extensions' host wrapper over the
// service's host.
struct ManagedZPages {
  std::shared_ptr<component::Host> host;
  std::shared_ptr<service::extensions::Extensions> extensions;
  std::shared_ptr<ZPagesExtension> zpages;

  Error Shutdown() { return extensions ? extensions->Shutdown(Context()) : Error(); }
};

inline Result<ManagedZPages> StartManaged(const Config& cfg, component::TelemetrySettings telemetry) {
  // Build information that needs escaping on the service's pages.
  const component::BuildInfo info{"kescol", "<b>collector</b>", "1.2.3"};
  auto started = service::servicetest::StartExtension(Context(), std::move(telemetry), info,
                                                      component::MustNewID("zpages"),
                                                      confmap::NewConfig(Config(cfg)), NewFactory());
  if (!started.ok()) return started.error();
  ManagedZPages m{started->host, started->extensions, std::dynamic_pointer_cast<ZPagesExtension>(started->extension)};
  if (!m.zpages) return NewError("the zpages extension is not a ZPagesExtension");
  return m;
}

}  // namespace kes::zpagesextension::testutil
