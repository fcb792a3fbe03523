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
#include "core/exporter/exporterhelper/user_agent.h"
#include "core/exporter/otlpexporter/config.h"
#include "core/telemetryapi/attribute.h"
#include "core/pdata/plog/plogotlp/grpc.h"
#include "core/pdata/pmetric/pmetricotlp/grpc.h"
#include "core/pdata/pprofile/pprofileotlp/grpc.h"
#include "core/pdata/ptrace/ptraceotlp/grpc.h"

namespace kes::otlpexporter {

// One instance per created signal exporter. start builds the channel and the export clients;
// after it the fields are only read, so pushes from the queue's consumers run concurrently.
class BaseExporter {
 public:
  // cfg is kept alive by owner (the configuration handle of the create call).
  BaseExporter(std::shared_ptr<const void> owner, const Config* cfg, const exporter::Settings& set);

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host);
  Error Shutdown(const Context& ctx);

  Error PushTraces(const Context& ctx, const ptrace::Traces& td) const;
  Error PushMetrics(const Context& ctx, const pmetric::Metrics& md) const;
  Error PushLogs(const Context& ctx, const plog::Logs& ld) const;
  Error PushProfiles(const Context& ctx, const pprofile::Profiles& pd) const;

  const std::string& user_agent() const { return user_agent_; }

 private:
  std::shared_ptr<const void> owner_;
  const Config* config_;
  component::TelemetrySettings settings_;
  std::string user_agent_;

  std::shared_ptr<configgrpc::ClientConn> client_conn_;
  std::optional<ptraceotlp::GRPCClient> trace_exporter_;
  std::optional<pmetricotlp::GRPCClient> metric_exporter_;
  std::optional<plogotlp::GRPCClient> log_exporter_;
  std::optional<pprofileotlp::GRPCClient> profile_exporter_;
  std::vector<ptraceotlp::CallOption> call_options_;
};

// The classification of a failed call: none for no error or OK; a permanent consumer error for
// codes that retrying cannot fix (ResourceExhausted too, unless the status carries RetryInfo);
// a throttling error when the status's RetryInfo asks for a delay; otherwise err unchanged.
Error ProcessError(const Error& err);

// server.address (and server.port when the endpoint has a decimal port) of the endpoint as
// written, for the exporter helper's item counters.
std::vector<telemetry::attribute::KeyValue> EndpointAttributes(const Config& cfg);

// "<description>/<version> (<os>/<arch>)".
using exporterhelper::UserAgent;

}  // namespace kes::otlpexporter
