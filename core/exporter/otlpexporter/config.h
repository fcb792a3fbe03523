// The configuration of the OTLP/gRPC exporter: the per-attempt timeout, the sending queue, the
// retry settings and the gRPC client settings (timeout and client keys at the top level).
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/config/configgrpc/configgrpc.h"
#include "core/config/configoptional/optional.h"
#include "core/config/configretry/backoff.h"
#include "core/confmap/confmap.h"
#include "core/exporter/exporterhelper/exporterhelper.h"

namespace kes::otlpexporter {

struct Config {
  exporterhelper::TimeoutConfig TimeoutConfig;
  configoptional::Optional<exporterhelper::QueueBatchConfig> QueueConfig;
  configretry::BackOffConfig RetryConfig;
  configgrpc::ClientConfig ClientConfig;

  template <class V>
  void Visit(V& v) {
    v.Squash("timeoutconfig", TimeoutConfig);
    v("sending_queue", QueueConfig);
    v("retry_on_failure", RetryConfig);
    v.Squash("clientconfig", ClientConfig);
  }

  // "requires a non-empty "endpoint"" when nothing is left of the endpoint once its scheme is
  // taken off.
  Error Validate() const;

  // The endpoint without a leading "http://", "https://" or "dns://" ("dns:///").
  std::string SanitizedEndpoint() const;
};

}  // namespace kes::otlpexporter
