// A sampler whose strategy a sampling server decides: it reads the service's strategy as JSON over
// HTTP(S) from the server ("<endpoint>?service=<name>") when it is made and then at every interval,
// and samples by the last strategy it could read (by the initial sampler until the first).
//
// Strategy documents: "strategyType" (0 or "PROBABILISTIC", 1 or "RATE_LIMITING"),
// "probabilisticSampling" {"samplingRate"} (0 to 1), "rateLimitingSampling" {"maxTracesPerSecond"}
// and, taking precedence, "operationSampling" {"defaultSamplingProbability",
// "defaultLowerBoundTracesPerSecond", "perOperationStrategies": [{"operation",
// "probabilisticSampling"}]}: per span name a probability, with at least the lower bound of
// traces per second sampled. A document that cannot be fetched or read leaves the strategy as it
// was and is reported to the error handler.
//
// Threads: one polling thread per sampler, owned by it and joined when it goes. ShouldSample reads
// the current strategy through one atomic pointer and may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/internal/telemetrysdk/sdktrace/sdktrace.h"

namespace kes::sdktrace {

struct JaegerRemoteOptions {
  // The sampling server's strategies address (http or https).
  std::string endpoint = "http://localhost:5778/sampling";
  // The service whose strategy is asked for.
  std::string service_name;
  std::chrono::milliseconds interval{60000};
  // Used until a strategy was read; default TraceIDRatioBased(0.001).
  std::shared_ptr<const Sampler> initial_sampler;
  // Told of every failed fetch or unreadable document.
  std::function<void(const Error&)> on_error;
  // Largest strategy document read.
  size_t max_document_bytes = 1 << 20;
};

std::shared_ptr<const Sampler> JaegerRemote(JaegerRemoteOptions opts);

// The sampler of one strategy document (exposed for tests and for the sampler itself).
Result<std::shared_ptr<const Sampler>> SamplerFromStrategy(std::string_view json);

}  // namespace kes::sdktrace
