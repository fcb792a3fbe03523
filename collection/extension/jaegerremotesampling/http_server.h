// The HTTP side of the Jaeger remote-sampling extension: "/sampling?service=<name>" (any method)
// answers the service's strategy as JSON.
//
// Threads: one serving thread, started by Start and joined by Shutdown; requests run on the HTTP
// server's threads and call the store concurrently.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "collection/extension/jaegerremotesampling/internal/source/source.h"
#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "core/config/confighttp/server.h"

namespace kes::jaegerremotesampling {

// The JSON form of an answer, keys in this order: "strategyType" by its name ("PROBABILISTIC",
// "RATE_LIMITING"); "probabilisticSampling" {samplingRate}; "rateLimitingSampling"
// {maxTracesPerSecond}; "operationSampling" {defaultSamplingProbability,
// defaultLowerBoundTracesPerSecond, perOperationStrategies [{operation, probabilisticSampling
// {samplingRate}}], defaultUpperBoundTracesPerSecond}. An absent strategy object is left out, and
// so is a zero defaultUpperBoundTracesPerSecond; every other member is written, zero or empty
// too, since Jaeger clients drop answers that lack them (a per-operation answer without
// defaultLowerBoundTracesPerSecond, a probabilistic one without samplingRate). Fails on a number
// that JSON cannot hold (NaN, infinities) and on an operation name that is not UTF-8.
Result<std::string> StrategyToJSON(const jaeger::api_v2::SamplingStrategyResponse& rsp);

class SamplingHTTPServer {
 public:
  SamplingHTTPServer(const component::TelemetrySettings& telemetry, const confighttp::ServerConfig& settings,
                     std::shared_ptr<source::Source> strategy_store);
  ~SamplingHTTPServer();

  // Builds the server and its listener (their errors unchanged) and serves on a thread of its own.
  // A serving failure other than the server's closing is reported to the host as a fatal error.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host);
  // Shuts the server down gracefully within ctx, then waits for the serving thread. Nothing to do
  // when the server was never built.
  Error Shutdown(const Context& ctx);

  // The address listened on; empty before Start.
  std::string Addr() const;

  // The "/sampling" handler.
  void SamplingStrategyHandler(confighttp::ResponseWriter& w, confighttp::Request& r) const;

 private:
  const component::TelemetrySettings telemetry_;
  confighttp::ServerConfig settings_;
  const std::shared_ptr<source::Source> strategy_store_;
  std::shared_ptr<confighttp::ServeMux> mux_;
  std::unique_ptr<confighttp::Server> srv_;
  mutable std::mutex addr_mu_;
  std::string addr_;
  std::jthread serving_;
};

// Fails with "the strategy store has not been provided" without a store.
Result<std::unique_ptr<SamplingHTTPServer>> NewHTTP(const component::TelemetrySettings& telemetry,
                                                    const confighttp::ServerConfig& settings,
                                                    std::shared_ptr<source::Source> strategy_store);

}  // namespace kes::jaegerremotesampling
