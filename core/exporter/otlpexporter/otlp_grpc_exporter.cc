/*
 * Carries each batch to the peer as a single gRPC call and tells the exporter helper, through the
 * returned error, whether another attempt makes sense. Start turns the client settings into a
 * channel and puts a client for each signal on it; the push methods differ only in client, request
 * type and rejected-item counter and share Export for the rest. ProcessError keeps no state and
 * judges a failure by its status code and RetryInfo alone. Shutdown drops the clients without a
 * lock, so pushes must have ended by then.
 */
#include "core/exporter/otlpexporter/otlp_grpc_exporter.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/channel_arguments.h>

#include <string_view>
#include <utility>

#include "core/config/confignet/confignet.h"
#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/exporterhelper/exporterhelper.h"
#include "core/log/field.h"
#include "core/pdata/kesgrpc/status.h"
#include "core/pdata/rpcstatus/rpcstatus.h"

namespace kes::otlpexporter {

namespace {

namespace rpcstatus = pdata::rpcstatus;

// Answers a push made before Start has succeeded or after Shutdown. It goes back as it is, without
// the permanent mark that ProcessError gives to hopeless failures.
const Error& ErrNotStarted() {
  static const Error e = NewError("otlp exporter not started");
  return e;
}

// One export call: its failure classified by ProcessError; a partial success is logged with its
// message and the count that rejected gives, under key.
template <class Client, class Request, class Rejected>
Error Export(const Client& client, const Context& ctx, Request req, const std::vector<pdata::kesgrpc::CallOption>& opts,
             const log::Logger& logger, const char* key, Rejected rejected) {
  // The call is made once; repeating it is left to whoever receives the returned error.
  auto resp = client.Export(ctx, req, opts);
  if (!resp.ok()) return ProcessError(resp.error());
  auto ps = resp->PartialSuccess();
  if (!ps.ErrorMessage().empty() || rejected(ps) != 0) {
    logger.Warn("Partial success response", log::String("message", std::string(ps.ErrorMessage())),
                log::Int64(key, rejected(ps)));
  }
  // Reached after a partial success too: the rejected items are reported in the log only, and the
  // batch counts as delivered.
  return Error();
}

}  // namespace

// Passes the endpoint as configured, not SanitizedEndpoint(), so a scheme in it goes along.
std::vector<telemetry::attribute::KeyValue> EndpointAttributes(const Config& cfg) {
  return confignet::EndpointAttributes(cfg.ClientConfig.Endpoint);
}

// config_ is a plain pointer into what owner_ holds; dropping owner_ could leave it dangling when
// Start reads the client settings.
BaseExporter::BaseExporter(std::shared_ptr<const void> owner, const Config* cfg, const exporter::Settings& set)
    : owner_(std::move(owner)), config_(cfg), settings_(set), user_agent_(UserAgent(set.BuildInfo)) {}

Error BaseExporter::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  // The exporter's user agent goes in ahead of the client settings' own: a configured
  // user_agent takes its place rather than being added to it.
  std::vector<configgrpc::ToClientConnOption> extra;
  if (config_->ClientConfig.UserAgent.empty()) {
    extra.push_back(configgrpc::WithGrpcDialOption(
        [ua = user_agent_](grpc::ChannelArguments& args) { args.SetUserAgentPrefix(ua); }));
  }
  std::optional<configgrpc::Extensions> exts;
  // Without a host, exts stays empty and ToClientConn gets a null pointer in its place.
  if (host) exts = host->GetExtensions();
  auto conn = config_->ClientConfig.ToClientConn(ctx, exts ? &*exts : nullptr, settings_, extra);
  if (!conn.ok()) return conn.error();
  // No step from here on returns an error, so the connection, clients and call options are set
  // together or, on the return above, not touched.
  client_conn_ = std::move(*conn);
  const auto& ch = client_conn_->Channel();
  trace_exporter_.emplace(ptraceotlp::NewGRPCClient(ch));
  metric_exporter_.emplace(pmetricotlp::NewGRPCClient(ch));
  log_exporter_.emplace(plogotlp::NewGRPCClient(ch));
  profile_exporter_.emplace(pprofileotlp::NewGRPCClient(ch));
  // Assigns the list instead of appending to it, so calling Start again does not pile up options.
  call_options_ = {[wait = config_->ClientConfig.WaitForReady](grpc::ClientContext& cc) { cc.set_wait_for_ready(wait); }};
  return Error();
}

Error BaseExporter::Shutdown(const Context&) {
  // client_conn_ is set only by a successful Start, so null means there is nothing to release.
  if (client_conn_ == nullptr) return Error();
  // The channel closes when its last reference goes; the clients hold it too.
  trace_exporter_.reset();
  metric_exporter_.reset();
  log_exporter_.reset();
  profile_exporter_.reset();
  client_conn_.reset();
  return Error();
}

Error BaseExporter::PushTraces(const Context& ctx, const ptrace::Traces& td) const {
  // Has to precede the dereference below, which is undefined on an empty optional; the other push
  // methods follow the same order.
  if (!trace_exporter_) return ErrNotStarted();
  return Export(*trace_exporter_, ctx, ptraceotlp::NewExportRequestFromTraces(td), call_options_,
                settings_.Logger, "dropped_spans",
                [](const auto& ps) { return ps.RejectedSpans(); });
}

Error BaseExporter::PushMetrics(const Context& ctx, const pmetric::Metrics& md) const {
  if (!metric_exporter_) return ErrNotStarted();
  return Export(*metric_exporter_, ctx, pmetricotlp::NewExportRequestFromMetrics(md), call_options_,
                settings_.Logger, "dropped_data_points",
                [](const auto& ps) { return ps.RejectedDataPoints(); });
}

Error BaseExporter::PushLogs(const Context& ctx, const plog::Logs& ld) const {
  if (!log_exporter_) return ErrNotStarted();
  return Export(*log_exporter_, ctx, plogotlp::NewExportRequestFromLogs(ld), call_options_,
                settings_.Logger, "dropped_log_records",
                [](const auto& ps) { return ps.RejectedLogRecords(); });
}

Error BaseExporter::PushProfiles(const Context& ctx, const pprofile::Profiles& pd) const {
  if (!profile_exporter_) return ErrNotStarted();
  return Export(*profile_exporter_, ctx, pprofileotlp::NewExportRequestFromProfiles(pd), call_options_,
                settings_.Logger, "dropped_profiles",
                [](const auto& ps) { return ps.RejectedProfiles(); });
}

Error ProcessError(const Error& err) {
  if (!err) return Error();
  using pdata::kesgrpc::StatusError;
  const StatusError* st = errors::As<StatusError>(err);
  // An error without a status counts as Unknown, which is permanent.
  if (st == nullptr) return consumererror::NewPermanent(err);
  // A status error that carries OK is taken as success, and err is dropped.
  if (st->code() == grpc::StatusCode::OK) return Error();

  std::optional<std::chrono::nanoseconds> retry_delay;
  if (!st->details().empty()) {
    // A parse failure is not reported: retry_delay just stays empty, which makes
    // RESOURCE_EXHAUSTED permanent and leaves the other codes as they are.
    auto details = rpcstatus::UnmarshalProto(st->details());
    if (details.ok()) retry_delay = rpcstatus::RetryDelay(*details);
  }

  bool retryable = false;
  switch (st->code()) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      retryable = true;
      break;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      // Only a server that says when to come back is asking for a retry.
      retryable = retry_delay.has_value();
      break;
    default:
      retryable = false;
  }
  // INVALID_ARGUMENT ends here through the default case even when its details carry a RetryInfo,
  // since the delay can rescue only RESOURCE_EXHAUSTED.
  if (!retryable) return consumererror::NewPermanent(err);
  std::chrono::nanoseconds delay = retry_delay.value_or(std::chrono::nanoseconds::zero());
  // ABORTED with a delay of 2 s returns a throttle error of 2 s; with no delay, or one of 0, it
  // returns err unchanged.
  if (delay != std::chrono::nanoseconds::zero()) return exporterhelper::NewThrottleRetry(err, delay);
  return err;
}

}  // namespace kes::otlpexporter
