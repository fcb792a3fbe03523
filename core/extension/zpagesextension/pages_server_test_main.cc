// Serves the zPages of a small service for the browser test: the extension on 127.0.0.1 (port from
// the first argument, 0 for any free one) with the service's host, expvar on and a few spans of the
// collector's own. Prints "listening on <address>" once serving, then runs until SIGINT or SIGTERM
// (at most 10 minutes) and shuts down.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/extension/zpagesextension/factory.h"
#include "core/extension/zpagesextension/testutil_test.h"
#include "core/log/core.h"
#include "core/internal/telemetrysdk/sdktrace/sdktrace.h"

int main(int argc, char** argv) {
  using namespace kes;  // NOLINT
  using namespace kes::zpagesextension;  // NOLINT
  const std::string port = argc > 1 ? argv[1] : "0";

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  // The SDK's tracer provider, as the collector runs it with its own traces on.
  auto provider = std::make_shared<sdktrace::TracerProvider>(sdktrace::TracerProviderOptions{});
  component::TelemetrySettings telemetry;
  telemetry.Logger = log::Logger(log::NewNopCore());
  telemetry.MeterProvider = telemetry::NewNoopMeterProvider();
  telemetry.TracerProvider = provider;
  Config cfg = confmap::ConfigAs<Config>(*CreateDefaultConfig());
  cfg.ServerConfig.NetAddr.Endpoint = "127.0.0.1:" + port;
  cfg.Expvar.Enabled = true;
  auto managed = testutil::StartManaged(cfg, telemetry);
  if (!managed.ok()) {
    std::fprintf(stderr, "start: %s\n", managed.error().Message().c_str());
    return 1;
  }
  for (const char* name : {"export", "<script>alert(1)</script>"}) {
    auto [ctx, span] = provider->Tracer("pages-server", {})->Start(Context(), name, {});
    span->End();
  }
  std::printf("listening on %s\n", managed->zpages->Addr().c_str());
  std::fflush(stdout);

  const timespec limit{600, 0};
  (void)sigtimedwait(&set, nullptr, &limit);
  if (Error err = managed->Shutdown()) {
    std::fprintf(stderr, "shutdown: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
