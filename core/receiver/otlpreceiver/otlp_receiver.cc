/*
 * Runs the OTLP endpoints of one configured receiver and routes each incoming export to the
 * consumer of its signal. NewOtlpReceiver prepares settings and one observation report per
 * transport, the Register calls attach consumers, and Start turns those consumers into gRPC
 * services and HTTP routes, so a Register call has to come before it. gRPC comes up first, and a
 * failure on the HTTP side takes it down again. The HTTP serving thread works on the instance's
 * own members, which is why both Shutdown and the destructor stop the server before joining.
 */
#include "core/receiver/otlpreceiver/otlp_receiver.h"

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
  // The adapter borrows w and is built on the stack for a single request.
  explicit ServerResponseWriter(confighttp::ResponseWriter& w) : w_(w) {}
  void SetHeader(std::string_view name, std::string_view value) override { w_.Headers().Set(name, std::string(value)); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  // The interface returns nothing from Write, so a failed write to the client goes unnoticed by
  // the handler.
  void Write(std::string_view body) override { w_.Write(body).IgnoreError(); }

 private:
  confighttp::ResponseWriter& w_;
};

Request ToRequest(confighttp::Request& r) {
  // The body pointer is borrowed from r, which must outlive the Request built here.
  return Request{r.ctx, r.method, r.path, r.headers.Get("Content-Type"), r.body.get()};
}

// A route per signal with a consumer; a path given to two signals cannot be routed and fails.
class RouteTable {
 public:
  explicit RouteTable(confighttp::ServeMux& mux) : mux_(mux) {}

  template <class Recv, class Handle>
  Error Add(const std::string& path, std::shared_ptr<Recv> recv, Handle handle) {
    // insert reports false for a path already in the set, and the function returns before
    // HandleFunc; the signal added first keeps the route.
    if (!paths_.insert(path).second) return Errorf("http: multiple registrations for {}", path);
    // Moving recv into the closure makes the route its owner, so the receiver lives as long as the
    // route does, not just as long as this table.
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
  // With "/custom" configured the result is "/custom"; with nothing configured it is def.
  return p.IsZero() ? std::string(def) : p.RawText();
}

}  // namespace

Result<std::shared_ptr<OtlpReceiver>> OtlpReceiver::NewOtlpReceiver(component::ConfigPtr cfg, receiver::Settings set) {
  // The cast limits the assignment to the telemetry part, so the ID used for the reports below
  // survives. The attribute is dropped first because the logger and the reports all take their
  // telemetry from set.
  static_cast<component::TelemetrySettings&>(set) =
      telemetry::DropInjectedAttributes(set, {std::string(kSignalAttributeKey)});
  set.Logger.Debug("created signal-agnostic logger");

  // Plain new, because std::make_shared has no access to the private constructor.
  std::shared_ptr<OtlpReceiver> r(new OtlpReceiver());
  // The pointer is taken while cfg still holds the configuration; the next line moves that
  // ownership into the instance.
  r->cfg_ = &confmap::ConfigAs<Config>(*cfg);
  r->cfg_holder_ = std::move(cfg);
  r->settings_ = std::move(set);

  for (auto [transport, out] : {std::pair{"grpc", &r->obsrep_grpc_}, std::pair{"http", &r->obsrep_http_}}) {
    receiverhelper::ObsReportParams p;
    p.ID = r->settings_.ID;
    p.Transport = transport;
    p.LongLivedCtx = false;
    p.ReceiverSettings = r->settings_;
    auto obs = receiverhelper::NewObsReport(p);
    // Returning early destroys r, whose destructor copes with a null server and a thread that was
    // never started.
    if (!obs.ok()) return obs.error();
    *out = std::move(obs).value();
  }
  return r;
}

OtlpReceiver::~OtlpReceiver() {
  // A receiver dropped without Shutdown still ends its serving thread.
  if (server_http_) server_http_->Close().IgnoreError();
  // The serving thread uses server_http_ through this, so it has to end before the members are
  // destroyed. Shutdown may have joined it already, hence the check.
  if (http_serve_thread_.joinable()) http_serve_thread_.join();
}

// Empty as long as there is no server object, which is also the case when gRPC is not configured.
std::string OtlpReceiver::GRPCAddr() const { return server_grpc_ ? server_grpc_->Addr() : std::string(); }

Error OtlpReceiver::StartGRPCServer(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  const configgrpc::ServerConfig* gcfg = cfg_->Protocols.GRPC.Get();
  // No gRPC section means no server and no error; the receiver may still serve HTTP.
  if (gcfg == nullptr) return Error();

  configgrpc::Extensions exts;
  if (host) exts = host->GetExtensions();
  auto srv = gcfg->ToServer(ctx, host ? &exts : nullptr, settings_);
  if (!srv.ok()) return srv.error();
  server_grpc_ = std::move(srv).value();

  using Interceptor = configgrpc::UnaryServerInterceptor;
  // Each signal is registered only if it has a consumer, and with the gRPC report, so its counts
  // stay apart from those of HTTP.
  if (next_traces_) {
    auto impl = std::make_shared<trace::Receiver>(next_traces_, obsrep_grpc_);
    if (Error e = server_grpc_->Register([&](grpc::ServerBuilder& b, const Interceptor& i) {
          return ptraceotlp::RegisterGRPCServer(b, impl, i);
        }))
      return e;
  }
  if (next_metrics_) {
    auto impl = std::make_shared<metrics::Receiver>(next_metrics_, obsrep_grpc_);
    if (Error e = server_grpc_->Register([&](grpc::ServerBuilder& b, const Interceptor& i) {
          return pmetricotlp::RegisterGRPCServer(b, impl, i);
        }))
      return e;
  }
  if (next_logs_) {
    auto impl = std::make_shared<logs::Receiver>(next_logs_, obsrep_grpc_);
    if (Error e = server_grpc_->Register([&](grpc::ServerBuilder& b, const Interceptor& i) {
          return plogotlp::RegisterGRPCServer(b, impl, i);
        }))
      return e;
  }
  if (next_profiles_) {
    auto impl = std::make_shared<profiles::Receiver>(next_profiles_, obsrep_grpc_);
    if (Error e = server_grpc_->Register([&](grpc::ServerBuilder& b, const Interceptor& i) {
          return pprofileotlp::RegisterGRPCServer(b, impl, i);
        }))
      return e;
  }

  // Listens on the section's address and serves on the server's own threads.
  if (Error e = server_grpc_->Start(ctx)) return e;
  // The address comes from the running server, so a configured port 0 is logged as the real port.
  settings_.Logger.Info("Starting GRPC server", log::String("endpoint", server_grpc_->Addr()));
  return Error();
}

Error OtlpReceiver::StartHTTPServer(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  const HTTPConfig* hcfg = cfg_->Protocols.HTTP.Get();
  if (hcfg == nullptr) return Error();

  auto mux = std::make_shared<confighttp::ServeMux>();
  // Needed only while the routes are added; the mux itself is handed on to the server.
  RouteTable routes(*mux);
  if (next_traces_) {
    if (Error e = routes.Add(PathOr(hcfg->TracesURLPath, kDefaultTracesURLPath), std::make_shared<trace::Receiver>(next_traces_, obsrep_http_),
                             HandleTraces))
      return e;
  }
  if (next_metrics_) {
    if (Error e = routes.Add(PathOr(hcfg->MetricsURLPath, kDefaultMetricsURLPath),
                             std::make_shared<metrics::Receiver>(next_metrics_, obsrep_http_), HandleMetrics))
      return e;
  }
  if (next_logs_) {
    if (Error e = routes.Add(PathOr(hcfg->LogsURLPath, kDefaultLogsURLPath), std::make_shared<logs::Receiver>(next_logs_, obsrep_http_),
                             HandleLogs))
      return e;
  }
  if (next_profiles_) {
    // Profiles have no configurable path here. Being added last, they are the signal that fails
    // when another one was configured to this path.
    if (Error e = routes.Add(std::string(kDefaultProfilesURLPath), std::make_shared<profiles::Receiver>(next_profiles_, obsrep_http_),
                             HandleProfiles))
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
            // Covers refusals made before a signal handler runs, so clients get those errors in
            // the handlers' format too.
            ServerResponseWriter rw(w);
            ErrorHandler(rw, r.headers.Get("Content-Type"), msg, status);
          })});
  if (!srv.ok()) return srv.error();
  server_http_ = std::move(srv).value();

  // Uses the same scfg copy that ToServer filled in. Binding on the caller's thread turns a busy
  // port into an error from Start.
  auto ln = scfg.ToListener(ctx);
  if (!ln.ok()) return ln.error();
  // ln is moved away below, so its address is saved first; when binding fails http_addr_ stays
  // empty.
  http_addr_ = (*ln)->Addr();
  settings_.Logger.Info("Starting HTTP server", log::String("endpoint", http_addr_));

  // The thread holds its own reference to host but only a plain this, which the join in the
  // destructor makes valid.
  http_serve_thread_ = std::jthread([this, host, ln = std::move(ln).value()]() mutable {
    Error err = server_http_->Serve(std::move(ln));
    // A requested stop ends Serve with ErrServerClosed and is not reported; any other error means
    // that HTTP serving has ended unexpectedly.
    if (err && !kes::errors::Is(err, confighttp::ErrServerClosed())) {
      componentstatus::ReportStatus(host, componentstatus::NewFatalErrorEvent(err));
    }
  });
  return Error();
}

Error OtlpReceiver::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  if (Error e = StartGRPCServer(ctx, host)) return e;
  // If the HTTP port is busy, server_http_ is set but no thread runs yet; Shutdown handles that
  // state and also stops the gRPC server that was already started.
  if (Error e = StartHTTPServer(ctx, host)) return Join({e, Shutdown(ctx)});
  return Error();
}

Error OtlpReceiver::Shutdown(const Context& ctx) {
  Error err;
  // Has to precede the join, which waits for Serve to return. The result comes from the HTTP
  // server alone.
  if (server_http_) err = server_http_->Shutdown(ctx);
  if (server_grpc_) server_grpc_->Shutdown(ctx);
  if (http_serve_thread_.joinable()) http_serve_thread_.join();
  return err;
}

}  // namespace kes::otlpreceiver
