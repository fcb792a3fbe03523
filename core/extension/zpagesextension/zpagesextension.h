// The zPages extension: live diagnostic pages of the running collector under "/debug", served with
// the HTTP server settings of its configuration.
//
//   /debug/tracez      the collector's own recent spans, when the tracer provider (reached through
//                      every Unwrap) accepts span processors (RegisterableTracerProvider)
//   /debug/expvarz     the process's exported variables as JSON, when expvar.enabled
//   /debug/servicez, /debug/pipelinez, /debug/extensionz, /debug/featurez
//                      the service's own pages, when the host offers hostcapabilities::ZPages
//
// Start opens the listener, builds the server and serves on one thread owned by the extension;
// Shutdown closes the server (open connections are dropped), joins that thread and unregisters the
// span processor. A serving failure other than the close is reported as a FatalError status event
// through the host, when the host reports status. Start and Shutdown run on one thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "core/config/confighttp/server.h"
#include "core/extension/extension.h"
#include "core/extension/zpagesextension/config.h"
#include "core/extension/zpagesextension/spanprocessor.h"
#include "core/internal/telemetrysdk/sdktrace/sdktrace.h"

namespace kes::zpagesextension {

// A tracer provider that takes span processors while it runs (the SDK's tracer provider is one).
// The extension looks for it on the provider it reaches by unwrapping the one in its telemetry
// settings.
using RegisterableTracerProvider = sdktrace::RegisterableTracerProvider;

class ZPagesExtension final : public extension::Extension {
 public:
  ZPagesExtension(const Config& cfg, component::TelemetrySettings telemetry);
  ~ZPagesExtension() override;

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;

  // The listener's bound address ("127.0.0.1:55679") once started; empty before.
  std::string Addr() const;
  // The span processor that feeds "/debug/tracez".
  const std::shared_ptr<SpanProcessor>& span_processor() const { return span_processor_; }

 private:
  Config config_;
  component::TelemetrySettings telemetry_;
  std::shared_ptr<SpanProcessor> span_processor_;
  std::unique_ptr<confighttp::Server> server_;
  // The serving thread; joinable once started (the stop signal of the design is its end).
  std::jthread serving_;
  mutable std::mutex addr_mu_;
  std::string addr_;
};

// A new extension holding the configuration, the telemetry settings and a new span processor.
std::shared_ptr<ZPagesExtension> NewServer(const Config& cfg, const component::TelemetrySettings& telemetry);

}  // namespace kes::zpagesextension
