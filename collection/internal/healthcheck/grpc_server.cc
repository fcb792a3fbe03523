#include "collection/internal/healthcheck/grpc_server.h"

#include <optional>

#include "core/pdata/kesgrpc/status.h"

namespace kes::healthcheck {

namespace {

using ::grpc::health::v1::HealthCheckResponse;
using componentstatus::Status;
namespace status = collection::status;

constexpr auto kWatchSlice = std::chrono::milliseconds(100);

ServingStatus TableServingStatus(Status s) {
  switch (s) {
    case Status::StatusOK:
    case Status::StatusRecoverableError:
    case Status::StatusPermanentError:
      return HealthCheckResponse::SERVING;
    default:
      return HealthCheckResponse::NOT_SERVING;
  }
}

}  // namespace

ServingStatus ToServingStatus(const ComponentHealthConfig& cfg, const status::Event& ev,
                              std::chrono::system_clock::time_point now) {
  if (cfg.IncludeRecoverable && ev.Status() == Status::StatusRecoverableError &&
      now > ev.Timestamp() + std::chrono::duration_cast<std::chrono::system_clock::duration>(cfg.RecoveryDuration)) {
    return HealthCheckResponse::NOT_SERVING;
  }
  if (cfg.IncludePermanent && ev.Status() == Status::StatusPermanentError) return HealthCheckResponse::NOT_SERVING;
  return TableServingStatus(ev.Status());
}

namespace {

class InterceptedService final : public ::grpc::health::v1::Health::Service {
 public:
  InterceptedService(GRPCServer* server, pdata::kesgrpc::UnaryServerInterceptor interceptor)
      : server_(server), interceptor_(std::move(interceptor)) {}

  grpc::Status Check(grpc::ServerContext* ctx, const ::grpc::health::v1::HealthCheckRequest* req,
                     HealthCheckResponse* rsp) override {
    if (grpc::Status st = Admit(ctx, req, "/grpc.health.v1.Health/Check"); !st.ok()) return st;
    return server_->Check(ctx, req, rsp);
  }
  grpc::Status Watch(grpc::ServerContext* ctx, const ::grpc::health::v1::HealthCheckRequest* req,
                     grpc::ServerWriter<HealthCheckResponse>* writer) override {
    if (grpc::Status st = Admit(ctx, req, "/grpc.health.v1.Health/Watch"); !st.ok()) return st;
    return server_->Watch(ctx, req, writer);
  }
  grpc::Status List(grpc::ServerContext* ctx, const ::grpc::health::v1::HealthListRequest* req,
                    ::grpc::health::v1::HealthListResponse* rsp) override {
    return server_->List(ctx, req, rsp);
  }

 private:
  // Runs the chain with a handler that only notes that it was reached.
  grpc::Status Admit(grpc::ServerContext* sctx, const ::grpc::health::v1::HealthCheckRequest* req,
                     std::string_view method) {
    if (!interceptor_) return grpc::Status::OK;
    pdata::kesgrpc::detail::CallScope scope(watcher_, sctx);
    bool reached = false;
    pdata::kesgrpc::UnaryHandler next = [&](const Context&, std::any) -> Result<std::any> {
      reached = true;
      return std::any();
    };
    Result<std::any> out = interceptor_(scope.ctx(), std::any(req), {std::any(server_), method}, next);
    if (!out.ok()) return pdata::kesgrpc::StatusFromError(out.error());
    if (!reached) return grpc::Status(grpc::StatusCode::INTERNAL, "the call was not handed on");
    return grpc::Status::OK;
  }

  GRPCServer* server_;
  pdata::kesgrpc::UnaryServerInterceptor interceptor_;
  // The data model's gRPC glue puts the call's grpc::ServerContext into the Context this way, which
  // is where the authentication interceptor reads the request metadata from.
  pdata::kesgrpc::detail::CallWatcher watcher_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewInterceptedService(GRPCServer* server,
                                                    pdata::kesgrpc::UnaryServerInterceptor interceptor) {
  return std::make_unique<InterceptedService>(server, std::move(interceptor));
}

GRPCServer::GRPCServer(const GRPCConfig& cfg, const ComponentHealthConfig& component_health,
                       const component::TelemetrySettings& telemetry, std::shared_ptr<status::Aggregator> aggregator)
    : config_(cfg), component_health_(component_health), telemetry_(telemetry), aggregator_(std::move(aggregator)) {}

GRPCServer::~GRPCServer() {
  std::lock_guard lock(mu_);
  if (grpc_server_) grpc_server_->Shutdown(WithTimeout(Context(), std::chrono::seconds(0)).first);
}

grpc::Status GRPCServer::Check(grpc::ServerContext*, const ::grpc::health::v1::HealthCheckRequest* req,
                               HealthCheckResponse* rsp) {
  auto st = aggregator_->GetAggregateStatus(req->service(), status::Verbosity::kConcise);
  if (!st) return grpc::Status(grpc::StatusCode::NOT_FOUND, "Service not found.");
  rsp->set_status(ToServingStatus(component_health_, *st->Event, std::chrono::system_clock::now()));
  return grpc::Status::OK;
}

grpc::Status GRPCServer::Watch(grpc::ServerContext* ctx, const ::grpc::health::v1::HealthCheckRequest* req,
                               grpc::ServerWriter<HealthCheckResponse>* writer) {
  auto [sub, unsubscribe] = aggregator_->Subscribe(req->service(), status::Verbosity::kConcise);
  struct Unsubscribe {
    status::UnsubscribeFunc fn;
    ~Unsubscribe() { fn(); }
  } guard{unsubscribe};

  std::optional<ServingStatus> last;
  std::optional<std::chrono::steady_clock::time_point> recovery_timer;
  auto send = [&](ServingStatus s) {
    last = s;
    HealthCheckResponse rsp;
    rsp.set_status(s);
    return writer->Write(rsp);
  };
  const grpc::Status send_failed(grpc::StatusCode::CANCELLED, "Error sending; stream terminated.");
  for (;;) {
    if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "Stream has ended.");
    auto deadline = std::chrono::steady_clock::now() + kWatchSlice;
    if (recovery_timer && *recovery_timer < deadline) deadline = *recovery_timer;
    std::optional<status::AggregateStatus> copy;
    const auto take = sub->WaitUntil(deadline, &copy);
    if (take == status::Subscription::Take::kClosed) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "Server shutting down.");
    }
    if (take == status::Subscription::Take::kValue) {
      ServingStatus candidate;
      if (!copy) {
        candidate = HealthCheckResponse::SERVICE_UNKNOWN;
      } else if (component_health_.IncludeRecoverable && component_health_.RecoveryDuration.count() > 0 &&
                 copy->Status() == Status::StatusRecoverableError) {
        if (!recovery_timer) recovery_timer = std::chrono::steady_clock::now() + component_health_.RecoveryDuration;
        candidate = last.value_or(HealthCheckResponse::SERVING);
      } else {
        recovery_timer.reset();
        candidate = ToServingStatus(component_health_, *copy->Event, std::chrono::system_clock::now());
      }
      if (candidate != last && !send(candidate)) return send_failed;
    }
    if (recovery_timer && std::chrono::steady_clock::now() >= *recovery_timer) {
      recovery_timer.reset();
      if (last != HealthCheckResponse::NOT_SERVING && !send(HealthCheckResponse::NOT_SERVING)) return send_failed;
    }
  }
}

grpc::Status GRPCServer::List(grpc::ServerContext*, const ::grpc::health::v1::HealthListRequest*,
                              ::grpc::health::v1::HealthListResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method List not implemented");
}

Error GRPCServer::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  configgrpc::Extensions extensions;
  if (host) extensions = host->GetExtensions();
  auto srv = config_.ServerConfig.ToServer(ctx, host ? &extensions : nullptr, telemetry_);
  if (!srv.ok()) return srv.error();
  if (Error err = (*srv)->Register([this](grpc::ServerBuilder& b, const pdata::kesgrpc::UnaryServerInterceptor& i) {
        std::unique_ptr<grpc::Service> svc = NewInterceptedService(this, i);
        b.RegisterService(svc.get());
        return svc;
      })) {
    return err;
  }
  if (Error err = (*srv)->Start(ctx)) return err;
  std::lock_guard lock(mu_);
  grpc_server_ = std::move(srv).value();
  return Error();
}

Error GRPCServer::Shutdown(const Context& ctx) {
  std::unique_ptr<configgrpc::Server> srv;
  {
    std::lock_guard lock(mu_);
    srv = std::move(grpc_server_);
  }
  if (!srv) return Error();
  srv->Shutdown(ctx);
  return ctx.Err();
}

std::string GRPCServer::Addr() const {
  std::lock_guard lock(mu_);
  return grpc_server_ ? grpc_server_->Addr() : std::string();
}

}  // namespace kes::healthcheck
