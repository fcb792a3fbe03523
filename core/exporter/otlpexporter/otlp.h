// The OTLP/gRPC exporter of one signal: one gRPC channel per created exporter, one unary Export
// call per batch, and the classification of the call's outcome into success, a logged partial
// success, or a permanent, throttled or retryable error for the exporter helper.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "core/config/configgrpc/configgrpc.h"
#include "core/exporter/exporter.h"
#include "core/exporter/exporterhelper/internal/user_agent.h"
#include "core/exporter/otlpexporter/config.h"
#include "core/telemetryapi/attribute.h"
#include "core/pdata/plog/plogotlp/grpc.h"
#include "core/pdata/pmetric/pmetricotlp/grpc.h"
#include "core/pdata/pprofile/pprofileotlp/grpc.h"
#include "core/pdata/ptrace/ptraceotlp/grpc.h"

namespace kes::otlpexporter {

// One instance per created signal exporter. start builds the channel and the export clients;
// after it the fields are only read, so pushes from the queue's consumers run concurrently.
class baseExporter {
 public:
  // cfg is kept alive by owner (the configuration handle of the create call).
  baseExporter(std::shared_ptr<const void> owner, const Config* cfg, const exporter::Settings& set);

  Error start(const Context& ctx, const std::shared_ptr<component::Host>& host);
  Error shutdown(const Context& ctx);

  Error pushTraces(const Context& ctx, const ptrace::Traces& td) const;
  Error pushMetrics(const Context& ctx, const pmetric::Metrics& md) const;
  Error pushLogs(const Context& ctx, const plog::Logs& ld) const;
  Error pushProfiles(const Context& ctx, const pprofile::Profiles& pd) const;

  const std::string& userAgent() const { return userAgent_; }

 private:
  std::shared_ptr<const void> owner_;
  const Config* config_;
  component::TelemetrySettings settings_;
  std::string userAgent_;

  std::shared_ptr<configgrpc::ClientConn> clientConn_;
  std::optional<ptraceotlp::GRPCClient> traceExporter_;
  std::optional<pmetricotlp::GRPCClient> metricExporter_;
  std::optional<plogotlp::GRPCClient> logExporter_;
  std::optional<pprofileotlp::GRPCClient> profileExporter_;
  std::vector<ptraceotlp::CallOption> callOptions_;
};

// The classification of a failed call: none for no error or OK; a permanent consumer error for
// codes that retrying cannot fix (ResourceExhausted too, unless the status carries RetryInfo);
// a throttling error when the status's RetryInfo asks for a delay; otherwise err unchanged.
Error processError(const Error& err);

// server.address (and server.port when the endpoint has a decimal port) of the endpoint as
// written, for the exporter helper's item counters.
std::vector<telemetry::attribute::KeyValue> endpointAttributes(const Config& cfg);

// "<description>/<version> (<os>/<arch>)".
using exporterhelper::internal::UserAgent;

}  // namespace kes::otlpexporter
