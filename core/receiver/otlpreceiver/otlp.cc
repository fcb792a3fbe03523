/*
 * Builds one receiver that accepts exports over gRPC, HTTP or both and hands them to the consumers
 * registered on it. Start wraps each registered consumer in a per-signal receiver, once for each
 * configured transport; the wrappers share the consumer but record under their own transport's
 * report. Services and routes are made during Start, so consumers have to be registered first.
 * HTTP is served on a thread the instance owns, and that thread uses the instance until Shutdown
 * or the destructor stops the server and joins it.
 */
#include "core/receiver/otlpreceiver/otlp.h"

#include <set>
#include <string>
#include <vector>

#include "core/component/componentattribute/keys.h"
#include "core/component/componentstatus/componentstatus.h"
#include "core/log/field.h"
#include "core/internal/telemetry/telemetry.h"
#include "core/pdata/plog/plogotlp/grpc.h"
#include "core/pdata/pmetric/pmetricotlp/grpc.h"
#include "core/pdata/pprofile/pprofileotlp/grpc.h"
#include "core/pdata/ptrace/ptraceotlp/grpc.h"
#include "core/receiver/otlpreceiver/otlphttp.h"

namespace kes::otlpreceiver {
namespace {

// The attribute the service attaches to a component's telemetry for the signal it was created
// for; the shared instance serves every signal and drops it.
constexpr std::string_view kSignalAttributeKey = componentattribute::kSignal;

// The handlers' view of the HTTP server's response.
class ServerResponseWriter final : public ResponseWriter {
 public:
  // Keeps only a reference to w, so the adapter must not outlive the call that handles the
  // request.
  explicit ServerResponseWriter(confighttp::ResponseWriter& w) : w_(w) {}
  void SetHeader(std::string_view name, std::string_view value) override { w_.Headers().Set(name, std::string(value)); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  void Write(std::string_view body) override { (void)w_.Write(body); }

 private:
  confighttp::ResponseWriter& w_;
};

Request ToRequest(confighttp::Request& r) {
  // The body is lent as a raw pointer and stays owned by r; the Request must not be used once r is
  // gone.
  return Request{r.ctx, r.method, r.path, r.headers.Get("Content-Type"), r.body.get()};
}

// A route per signal with a consumer; a path given to two signals cannot be routed and fails.
class RouteTable {
 public:
  explicit RouteTable(confighttp::ServeMux& mux) : mux_(mux) {}

  template <class Recv, class Handle>
  Error Add(const std::string& path, std::shared_ptr<Recv> recv, Handle handle) {
    // The path is claimed before the mux is touched. With traces and logs both on "/v1/traces",
    // the second Add fails here and the first route stays as it was.
    if (!paths_.insert(path).second) return Errorf("http: multiple registrations for {}", path);
    // The route shares ownership of recv and captures nothing of the table, which is gone by the
    // time requests arrive.
    mux_.HandleFunc(path, [recv = std::move(recv), handle](confighttp::ResponseWriter& w, confighttp::Request& r) {
      ServerResponseWriter rw(w);
      handle(rw, ToRequest(r), *recv);
    });
    return Error();
  }

 private:
  confighttp::ServeMux& mux_;
  std::set<std::string> paths_;
};

// An unset path stands for its default (a configuration built without the defaults).
std::string PathOr(const SanitizedURLPath& p, std::string_view def) {
  return p.IsZero() ? std::string(def) : p.RawText();
}

}  // namespace

Result<std::shared_ptr<otlpReceiver>> otlpReceiver::newOtlpReceiver(component::ConfigPtr cfg, receiver::Settings set) {
  // Only the telemetry base of set is replaced; its other fields, such as ID, stay. This comes
  // before the logger is used and before the reports copy the settings.
  static_cast<component::TelemetrySettings&>(set) =
      telemetry::DropInjectedAttributes(set, {std::string(kSignalAttributeKey)});
  set.Logger.Debug("created signal-agnostic logger");

  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<otlpReceiver> r(new otlpReceiver());
  // Taken before cfg is moved from; cfgHolder_ then keeps the object that cfg_ points to alive.
  r->cfg_ = &confmap::ConfigAs<Config>(*cfg);
  r->cfgHolder_ = std::move(cfg);
  r->settings_ = std::move(set);

  // Each out points at a member of r, so one loop fills both reports, which differ only in their
  // transport name.
  for (auto [transport, out] : {std::pair{"grpc", &r->obsrepGRPC_}, std::pair{"http", &r->obsrepHTTP_}}) {
    receiverhelper::ObsReportParams p;
    p.ID = r->settings_.ID;
    p.Transport = transport;
    p.LongLivedCtx = false;
    p.ReceiverSettings = r->settings_;
    auto obs = receiverhelper::NewObsReport(p);
    if (!obs.ok()) return obs.error();
    *out = std::move(obs).value();
  }
  return r;
}

otlpReceiver::~otlpReceiver() {
  // A receiver dropped without Shutdown still ends its serving thread.
  if (serverHTTP_) (void)serverHTTP_->Close();
  // Close has made Serve return, without which this join would not end. After a Shutdown the
  // thread is no longer joinable and the step is skipped.
  if (httpServeThread_.joinable()) httpServeThread_.join();
}

std::string otlpReceiver::GRPCAddr() const { return serverGRPC_ ? serverGRPC_->Addr() : std::string(); }

Error otlpReceiver::startGRPCServer(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  const configgrpc::ServerConfig* gcfg = cfg_->Protocols.GRPC.Get();
  // A transport that is not configured counts as success and leaves its server null, which the
  // rest of the class checks for.
  if (gcfg == nullptr) return Error();

  configgrpc::Extensions exts;
  if (host) exts = host->GetExtensions();
  // The extensions are passed as null without a host, which keeps that case distinct from a host
  // with an empty map.
  auto srv = gcfg->ToServer(ctx, host ? &exts : nullptr, settings_);
  if (!srv.ok()) return srv.error();
  serverGRPC_ = std::move(srv).value();

  using Interceptor = configgrpc::UnaryServerInterceptor;
  // A signal without a consumer gets no service, so gRPC answers its calls with UNIMPLEMENTED. All
  // registrations come before the server starts.
  if (nextTraces_) {
    auto impl = trace::New(nextTraces_, obsrepGRPC_);
    if (Error e = serverGRPC_->Register([&](grpc::ServerBuilder& b, const Interceptor& i) {
          return ptraceotlp::RegisterGRPCServer(b, impl, i);
        }))
      return e;
  }
  if (nextMetrics_) {
    auto impl = metrics::New(nextMetrics_, obsrepGRPC_);
    if (Error e = serverGRPC_->Register([&](grpc::ServerBuilder& b, const Interceptor& i) {
          return pmetricotlp::RegisterGRPCServer(b, impl, i);
        }))
      return e;
  }
  if (nextLogs_) {
    auto impl = logs::New(nextLogs_, obsrepGRPC_);
    if (Error e = serverGRPC_->Register([&](grpc::ServerBuilder& b, const Interceptor& i) {
          return plogotlp::RegisterGRPCServer(b, impl, i);
        }))
      return e;
  }
  if (nextProfiles_) {
    auto impl = profiles::New(nextProfiles_, obsrepGRPC_);
    if (Error e = serverGRPC_->Register([&](grpc::ServerBuilder& b, const Interceptor& i) {
          return pprofileotlp::RegisterGRPCServer(b, impl, i);
        }))
      return e;
  }

  // Listens on the section's address and serves on the server's own threads.
  if (Error e = serverGRPC_->Start(ctx)) return e;
  // Read after Start, when a configured port 0 has become the port actually bound.
  settings_.Logger.Info("Starting GRPC server", log::String("endpoint", serverGRPC_->Addr()));
  return Error();
}

Error otlpReceiver::startHTTPServer(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  const HTTPConfig* hcfg = cfg_->Protocols.HTTP.Get();
  if (hcfg == nullptr) return Error();

  auto mux = std::make_shared<confighttp::ServeMux>();
  RouteTable routes(*mux);
  if (nextTraces_) {
    if (Error e = routes.Add(PathOr(hcfg->TracesURLPath, kDefaultTracesURLPath), trace::New(nextTraces_, obsrepHTTP_),
                             handleTraces))
      return e;
  }
  if (nextMetrics_) {
    if (Error e = routes.Add(PathOr(hcfg->MetricsURLPath, kDefaultMetricsURLPath),
                             metrics::New(nextMetrics_, obsrepHTTP_), handleMetrics))
      return e;
  }
  if (nextLogs_) {
    if (Error e = routes.Add(PathOr(hcfg->LogsURLPath, kDefaultLogsURLPath), logs::New(nextLogs_, obsrepHTTP_),
                             handleLogs))
      return e;
  }
  if (nextProfiles_) {
    // This path is fixed, yet it goes through the table as well, so another signal configured to
    // the same path makes Start fail.
    if (Error e = routes.Add(std::string(kDefaultProfilesURLPath), profiles::New(nextProfiles_, obsrepHTTP_),
                             handleProfiles))
      return e;
  }

  confighttp::Extensions exts;
  if (host) exts = host->GetExtensions();
  // ToServer writes its defaults into the settings it is given: a copy, the configuration stays
  // as it was decoded.
  confighttp::ServerConfig scfg = hcfg->ServerConfig;
  auto srv = scfg.ToServer(
      ctx, host ? &exts : nullptr, settings_, mux,
      {confighttp::WithErrorHandler(
          [](confighttp::ResponseWriter& w, confighttp::Request& r, std::string_view msg, int status) {
            // Requests refused by the server layer are answered through the same errorHandler
            // format as the signal handlers' own failures.
            ServerResponseWriter rw(w);
            errorHandler(rw, r.headers.Get("Content-Type"), msg, status);
          })});
  if (!srv.ok()) return srv.error();
  serverHTTP_ = std::move(srv).value();

  // The port is bound here, on the caller's thread, so a busy port fails Start and does not
  // surface later in the serving thread.
  auto ln = scfg.ToListener(ctx);
  if (!ln.ok()) return ln.error();
  // Has to be read before ln is moved into the thread.
  httpAddr_ = (*ln)->Addr();
  settings_.Logger.Info("Starting HTTP server", log::String("endpoint", httpAddr_));

  // The captured host pointer keeps the host alive for the status report; this stays valid because
  // the destructor joins the thread. The lambda is mutable so that ln can be moved out.
  httpServeThread_ = std::jthread([this, host, ln = std::move(ln).value()]() mutable {
    Error err = serverHTTP_->Serve(std::move(ln));
    // ErrServerClosed is how Serve ends after Shutdown or Close; any other error is reported to
    // the host as fatal.
    if (err && !kes::errors::Is(err, confighttp::ErrServerClosed())) {
      componentstatus::ReportStatus(host, componentstatus::NewFatalErrorEvent(err));
    }
  });
  return Error();
}

Error otlpReceiver::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  if (Error e = startGRPCServer(ctx, host)) return e;
  // The gRPC server may already be serving by now, so it is stopped again; the returned error
  // joins the cause with whatever Shutdown reports.
  if (Error e = startHTTPServer(ctx, host)) return Join({e, Shutdown(ctx)});
  return Error();
}

Error otlpReceiver::Shutdown(const Context& ctx) {
  Error err;
  // Stopping the server first lets Serve return, which the join below waits for. Without an HTTP
  // server err stays empty.
  if (serverHTTP_) err = serverHTTP_->Shutdown(ctx);
  if (serverGRPC_) serverGRPC_->Shutdown(ctx);
  if (httpServeThread_.joinable()) httpServeThread_.join();
  return err;
}

}  // namespace kes::otlpreceiver
