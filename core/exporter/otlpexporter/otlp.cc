/*
 * Sends batches over one gRPC channel and sorts each outcome for the exporter helper. start builds
 * the channel and the clients over it; a push checks its client, wraps the batch in a request and
 * goes through Export, which hands a failure to processError and logs a partial success. The push
 * methods take no lock, so start must finish before the first of them and shutdown must wait for
 * the last. endpointAttributes stands apart and needs only the configuration.
 */
#include "core/exporter/otlpexporter/otlp.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/channel_arguments.h>

#include <charconv>
#include <string_view>
#include <utility>

#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/exporterhelper/exporterhelper.h"
#include "core/pdata/rpcstatus/rpcstatus.h"
#include "core/internal/log/field.h"
#include "core/pdata/kesgrpc/status.h"

namespace kes::otlpexporter {

namespace {

namespace rpcstatus = pdata::rpcstatus;

const Error& ErrNotStarted() {
  static const Error e = NewError("otlp exporter not started");
  return e;
}

// Host and port by the usual rules: the port follows the last colon, a host with colons stands
// in square brackets (removed). False when the text does not split.
bool SplitHostPort(std::string_view hp, std::string_view* host, std::string_view* port) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    // In "[::1]:4317" the bracket closes at 4 and the last colon is at 5. A bare "[::1]" fails
    // here, because its last colon lies inside the brackets.
    if (end + 1 != i) return false;  // missing port, or too many colons
    *host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    *host = hp.substr(0, i);
    // "::1:4317" stops here: without brackets, the colons of the address cannot be told from the
    // one before the port.
    if (host->find(':') != std::string_view::npos) return false;
  }
  // j and k step past the one permitted pair, so a bracket found from there on is a stray one.
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  *port = hp.substr(i + 1);
  return true;
}

// A decimal 64-bit integer with an optional sign.
bool ParseInt64(std::string_view s, int64_t* out) {
  // std::from_chars accepts a minus sign but no plus, so one plus is taken off; a second is
  // refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  // Stopping short of the end is a failure: "4317x" parses as 4317 but leaves the x.
  return ec == std::errc() && p == s.data() + s.size();
}

// One export call: its failure classified by processError; a partial success is logged with its
// message and the count that rejected gives, under key.
template <class Client, class Request, class Rejected>
Error Export(const Client& client, const Context& ctx, Request req, const std::vector<pdata::kesgrpc::CallOption>& opts,
             const log::Logger& logger, const char* key, Rejected rejected) {
  auto resp = client.Export(ctx, req, opts);
  if (!resp.ok()) return processError(resp.error());
  auto ps = resp->PartialSuccess();
  // Either one is enough: a peer may send a message with nothing rejected, as a warning, or a
  // count with no text.
  if (!ps.ErrorMessage().empty() || rejected(ps) != 0) {
    logger.Warn("Partial success response", log::String("message", std::string(ps.ErrorMessage())),
                log::Int64(key, rejected(ps)));
  }
  // Still a success to the caller: an error here could bring the whole batch, accepted items
  // included, back for another attempt.
  return Error();
}

}  // namespace

std::vector<telemetry::attribute::KeyValue> endpointAttributes(const Config& cfg) {
  const std::string& ep = cfg.ClientConfig.Endpoint;
  std::string_view host, port;
  if (!SplitHostPort(ep, &host, &port)) return {telemetry::attribute::String("server.address", ep)};
  std::vector<telemetry::attribute::KeyValue> attrs{telemetry::attribute::String("server.address", std::string(host))};
  int64_t p = 0;
  if (ParseInt64(port, &p)) attrs.push_back(telemetry::attribute::Int64("server.port", p));
  return attrs;
}

baseExporter::baseExporter(std::shared_ptr<const void> owner, const Config* cfg, const exporter::Settings& set)
    : owner_(std::move(owner)), config_(cfg), settings_(set), userAgent_(UserAgent(set.BuildInfo)) {}

Error baseExporter::start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  // The exporter's user agent goes in ahead of the client settings' own: a configured
  // user_agent takes its place rather than being added to it.
  std::vector<configgrpc::ToClientConnOption> extra;
  if (config_->ClientConfig.UserAgent.empty()) {
    extra.push_back(configgrpc::WithGrpcDialOption(
        [ua = userAgent_](grpc::ChannelArguments& args) { args.SetUserAgentPrefix(ua); }));
  }
  std::optional<configgrpc::Extensions> exts;
  if (host) exts = host->GetExtensions();
  // exts is declared in this scope because the call gets a pointer into it; without a host that
  // pointer is null.
  auto conn = config_->ClientConfig.ToClientConn(ctx, exts ? &*exts : nullptr, settings_, extra);
  if (!conn.ok()) return conn.error();
  // Nothing is stored before this point, so when a first start fails the clients stay unset and
  // pushes answer that the exporter is not started.
  clientConn_ = std::move(*conn);
  const auto& ch = clientConn_->Channel();
  traceExporter_.emplace(ptraceotlp::NewGRPCClient(ch));
  metricExporter_.emplace(pmetricotlp::NewGRPCClient(ch));
  logExporter_.emplace(plogotlp::NewGRPCClient(ch));
  profileExporter_.emplace(pprofileotlp::NewGRPCClient(ch));
  // wait is copied into the lambda, so the option needs neither this object nor the configuration
  // later.
  callOptions_ = {[wait = config_->ClientConfig.WaitForReady](grpc::ClientContext& cc) { cc.set_wait_for_ready(wait); }};
  return Error();
}

Error baseExporter::shutdown(const Context&) {
  // Makes a shutdown before start, or a second one, do nothing.
  if (clientConn_ == nullptr) return Error();
  // The channel closes when its last reference goes; the clients hold it too.
  traceExporter_.reset();
  metricExporter_.reset();
  logExporter_.reset();
  profileExporter_.reset();
  clientConn_.reset();
  return Error();
}

Error baseExporter::pushTraces(const Context& ctx, const ptrace::Traces& td) const {
  if (!traceExporter_) return ErrNotStarted();
  return Export(*traceExporter_, ctx, ptraceotlp::NewExportRequestFromTraces(td), callOptions_,
                settings_.Logger, "dropped_spans",
                [](const auto& ps) { return ps.RejectedSpans(); });
}

Error baseExporter::pushMetrics(const Context& ctx, const pmetric::Metrics& md) const {
  if (!metricExporter_) return ErrNotStarted();
  return Export(*metricExporter_, ctx, pmetricotlp::NewExportRequestFromMetrics(md), callOptions_,
                settings_.Logger, "dropped_data_points",
                [](const auto& ps) { return ps.RejectedDataPoints(); });
}

Error baseExporter::pushLogs(const Context& ctx, const plog::Logs& ld) const {
  if (!logExporter_) return ErrNotStarted();
  return Export(*logExporter_, ctx, plogotlp::NewExportRequestFromLogs(ld), callOptions_,
                settings_.Logger, "dropped_log_records",
                [](const auto& ps) { return ps.RejectedLogRecords(); });
}

Error baseExporter::pushProfiles(const Context& ctx, const pprofile::Profiles& pd) const {
  if (!profileExporter_) return ErrNotStarted();
  return Export(*profileExporter_, ctx, pprofileotlp::NewExportRequestFromProfiles(pd), callOptions_,
                settings_.Logger, "dropped_profiles",
                [](const auto& ps) { return ps.RejectedProfiles(); });
}

Error processError(const Error& err) {
  if (!err) return Error();
  using pdata::kesgrpc::StatusError;
  const StatusError* st = errors::As<StatusError>(err);
  // An error without a status counts as Unknown, which is permanent.
  if (st == nullptr) return consumererror::NewPermanent(err);
  if (st->code() == grpc::StatusCode::OK) return Error();

  std::optional<std::chrono::nanoseconds> retry_delay;
  // Read ahead of the switch, because the RESOURCE_EXHAUSTED case depends on it. Details that do
  // not parse count as no delay, and the code alone decides.
  if (!st->details().empty()) {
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
  if (!retryable) return consumererror::NewPermanent(err);
  // UNAVAILABLE with a RetryInfo of 5 s becomes a throttle error of 5 s. A missing or zero delay
  // returns err itself, so RESOURCE_EXHAUSTED with a zero delay still counts as retryable, only
  // without a prescribed wait.
  std::chrono::nanoseconds delay = retry_delay.value_or(std::chrono::nanoseconds::zero());
  if (delay != std::chrono::nanoseconds::zero()) return exporterhelper::NewThrottleRetry(err, delay);
  return err;
}

}  // namespace kes::otlpexporter
