/*
 * Answers the gRPC health protocol from the status aggregator. GRPCServer owns the transport and
 * answers Check with a direct lookup; HealthService admits Check and Watch calls through the
 * interceptor and passes them on; each admitted Watch gets its own WatchReactor, which subscribes
 * to one service name. In the reactor, aggregator notifications and alarm expiries set want_, and
 * WriteLocked sends it once no write is in flight. Methods named ...Locked need the Link's mutex
 * held by the caller.
 */
#include "collection/internal/healthcheck/grpc_server.h"

#include <grpcpp/alarm.h>

#include <optional>

#include "core/pdata/kesgrpc/status.h"

namespace kes::healthcheck {

namespace {

using ::grpc::health::v1::HealthCheckRequest;
using ::grpc::health::v1::HealthCheckResponse;
using componentstatus::Status;
namespace status = collection::status;

// The answer before any component-health setting: both lesser errors still count as serving, while
// a fatal error and the starting and stopping states fall to the default.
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
  // The configured error rules come before the table, which would call both errors SERVING. With a
  // duration of one minute and an event at 12:00:00, 12:00:59 still falls through to SERVING and
  // 12:01:00 returns here.
  if (ev.Status() == Status::StatusRecoverableError && cfg.RecoveryElapsed(ev.Timestamp(), now)) {
    return HealthCheckResponse::NOT_SERVING;
  }
  if (cfg.IncludePermanent && ev.Status() == Status::StatusPermanentError) return HealthCheckResponse::NOT_SERVING;
  return TableServingStatus(ev.Status());
}

namespace {

// One Watch call. Owned by gRPC until OnDone, which deletes it; the aggregator's and the alarm's
// callbacks reach it through a Link that OnDone empties first, so a late callback finds nothing.
class WatchReactor final : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  // A watch refused by the interceptor chain: ends at once with the refusal.
  explicit WatchReactor(const grpc::Status& refusal) : link_(std::make_shared<Link>()) {
    link_->reactor = this;
    Finish(refusal);
  }

  WatchReactor(const GRPCServer& server, const std::string& service)
      : cfg_(server.component_health()), link_(std::make_shared<Link>()) {
    link_->reactor = this;
    std::tie(sub_, unsubscribe_) = server.aggregator()->Subscribe(service, status::Verbosity::kConcise);
    // The callback holds its own reference to the Link, so the mutex it locks still exists even if
    // the reactor has been deleted.
    sub_->SetNotify([link = link_] {
      std::lock_guard lock(link->mu);
      if (link->reactor != nullptr) link->reactor->TakeLocked();
    });
    // The copy filed at Subscribe (and anything recorded since) is taken now.
    std::lock_guard lock(link_->mu);
    TakeLocked();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(link_->mu);
    // Cleared before any finish: with writing_ still true, FinishLocked would only park the
    // status, and no further write would come to release it.
    writing_ = false;
    if (!ok) {
      FinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "Error sending; stream terminated."));
      return;
    }
    if (pending_finish_) {
      FinishLocked(*pending_finish_);
      return;
    }
    WriteLocked();
  }

  void OnCancel() override {
    std::lock_guard lock(link_->mu);
    FinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "Stream has ended."));
  }

  void OnDone() override {
    {
      std::lock_guard lock(link_->mu);
      link_->reactor = nullptr;
    }
    // Runs after the mutex is released, and only for a watch that subscribed; a refused one has no
    // unsubscribe function.
    if (unsubscribe_) unsubscribe_();
    alarm_.reset();
    delete this;
  }

 private:
  struct Link {
    std::mutex mu;
    WatchReactor* reactor = nullptr;
  };

  // Takes every waiting copy; the newest decides what is to be sent.
  void TakeLocked() {
    for (;;) {
      std::optional<status::AggregateStatus> copy;
      switch (sub_->TryTake(&copy)) {
        case status::Subscription::Take::kTimeout:
          // kTimeout means no copy is waiting. Writing only here collapses a burst: copies giving
          // NOT_SERVING and then SERVING lead to a write of SERVING at most.
          WriteLocked();
          return;
        case status::Subscription::Take::kClosed:
          FinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "Server shutting down."));
          return;
        case status::Subscription::Take::kValue:
          Decide(copy);
          break;
      }
    }
  }

  void Decide(const std::optional<status::AggregateStatus>& copy) {
    const auto now = std::chrono::system_clock::now();
    ServingStatus candidate;
    if (!copy) {
      candidate = HealthCheckResponse::SERVICE_UNKNOWN;
    } else if (cfg_.IncludeRecoverable && cfg_.RecoveryDuration.count() > 0 &&
               copy->Status() == Status::StatusRecoverableError && !cfg_.RecoveryElapsed(copy->Timestamp(), now)) {
      // Still within the recovery time: nothing changes until the deadline (an armed timer keeps
      // its deadline).
      if (!alarm_) ArmLocked(cfg_.RecoveryDeadline(copy->Timestamp()));
      // Holds the previous decision, or SERVING when there is none yet. After OK, an error at time
      // t with a 300 ms duration leaves want_ at SERVING until t + 300 ms.
      candidate = want_.value_or(HealthCheckResponse::SERVING);
    } else {
      // A copy outside the recovery window, such as OK after an error, ends the timer, so the old
      // deadline cannot turn the watch NOT_SERVING.
      DisarmLocked();
      candidate = ToServingStatus(cfg_, *copy->Event, now);
    }
    want_ = candidate;
  }

  void ArmLocked(std::chrono::system_clock::time_point deadline) {
    // Ties the alarm to this arming. If it gets generation 1 and DisarmLocked moves the counter to
    // 2, an expiry still carrying 1 is ignored by ExpiredLocked.
    const uint64_t generation = ++alarm_generation_;
    alarm_ = std::make_unique<grpc::Alarm>();
    alarm_->Set(deadline, [link = link_, generation](bool fired) {
      // A cancelled alarm reports false and leaves before the lock, which DisarmLocked's caller
      // may be holding.
      if (!fired) return;
      std::lock_guard lock(link->mu);
      if (link->reactor != nullptr) link->reactor->ExpiredLocked(generation);
    });
  }

  void DisarmLocked() {
    ++alarm_generation_;  // an expiry already on its way is discarded
    alarm_.reset();
  }

  void ExpiredLocked(uint64_t generation) {
    if (generation != alarm_generation_) return;
    alarm_.reset();
    if (want_ != HealthCheckResponse::NOT_SERVING) want_ = HealthCheckResponse::NOT_SERVING;
    WriteLocked();
  }

  // Starts the write of the newest status when it differs from the last one written.
  void WriteLocked() {
    // Does nothing when there is no new status or the stream is busy or ending; OnWriteDone calls
    // again after a write. If want_ went from SERVING to NOT_SERVING and back during a write, it
    // equals sent_ and no message follows.
    if (finished_ || writing_ || pending_finish_ || !want_ || want_ == sent_) return;
    sent_ = want_;
    // buffer_ must stay unchanged until OnWriteDone, since gRPC may read it during the write;
    // writing_ keeps a second call out.
    buffer_.set_status(*want_);
    writing_ = true;
    StartWrite(&buffer_);
  }

  // Ends the call once; after the write in flight when there is one.
  void FinishLocked(const grpc::Status& st) {
    if (finished_) return;
    if (writing_) {
      // The first reason is kept. If "Server shutting down." is parked and the write then fails,
      // the value_or below still ends the call with the parked status.
      if (!pending_finish_) pending_finish_ = st;
      return;
    }
    finished_ = true;
    DisarmLocked();
    Finish(pending_finish_.value_or(st));
  }

  const ComponentHealthConfig cfg_;
  const std::shared_ptr<Link> link_;
  std::shared_ptr<status::Subscription> sub_;
  status::UnsubscribeFunc unsubscribe_;
  // Guarded by link_->mu:
  std::optional<ServingStatus> want_;  // the status to be sent ("last")
  std::optional<ServingStatus> sent_;  // the status written or being written
  HealthCheckResponse buffer_;
  bool writing_ = false;
  bool finished_ = false;
  std::optional<grpc::Status> pending_finish_;
  std::unique_ptr<grpc::Alarm> alarm_;
  uint64_t alarm_generation_ = 0;
};

class HealthService final : public ::grpc::health::v1::Health::WithCallbackMethod_Watch<::grpc::health::v1::Health::Service> {
 public:
  HealthService(GRPCServer* server, pdata::kesgrpc::UnaryServerInterceptor interceptor)
      : server_(server), interceptor_(std::move(interceptor)) {}

  grpc::Status Check(grpc::ServerContext* sctx, const HealthCheckRequest* req, HealthCheckResponse* rsp) override {
    if (grpc::Status st = Admit(sctx, req, "/grpc.health.v1.Health/Check"); !st.ok()) return st;
    return server_->Check(req->service(), rsp);
  }

  grpc::ServerWriteReactor<HealthCheckResponse>* Watch(grpc::CallbackServerContext* sctx,
                                                      const HealthCheckRequest* req) override {
    // A refusal also needs a reactor, because the callback API takes the call's status from one;
    // it deletes itself in OnDone.
    if (grpc::Status st = Admit(sctx, req, "/grpc.health.v1.Health/Watch"); !st.ok()) return new WatchReactor(st);
    return new WatchReactor(*server_, req->service());
  }

  grpc::Status List(grpc::ServerContext*, const ::grpc::health::v1::HealthListRequest*,
                    ::grpc::health::v1::HealthListResponse*) override {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method List not implemented");
  }

 private:
  grpc::Status Admit(grpc::ServerContextBase* sctx, const HealthCheckRequest* req, std::string_view method) {
    auto [ctx, cancel] = pdata::kesgrpc::NewServerCallContext(sctx);
    grpc::Status st = pdata::kesgrpc::AdmitCall(interceptor_, ctx, std::any(req), {std::any(server_), method});
    cancel();
    return st;
  }

  GRPCServer* server_;
  pdata::kesgrpc::UnaryServerInterceptor interceptor_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewHealthService(GRPCServer* server, pdata::kesgrpc::UnaryServerInterceptor interceptor) {
  return std::make_unique<HealthService>(server, std::move(interceptor));
}

GRPCServer::GRPCServer(const GRPCConfig& cfg, const ComponentHealthConfig& component_health,
                       const component::TelemetrySettings& telemetry, std::shared_ptr<status::Aggregator> aggregator)
    : config_(cfg), component_health_(component_health), telemetry_(telemetry), aggregator_(std::move(aggregator)) {}

GRPCServer::~GRPCServer() {
  std::lock_guard lock(mu_);
  if (grpc_server_) grpc_server_->Shutdown(WithTimeout(Context(), std::chrono::seconds(0)).first);
}

grpc::Status GRPCServer::Check(const std::string& service, HealthCheckResponse* rsp) const {
  auto st = aggregator_->GetAggregateStatus(service, status::Verbosity::kConcise);
  if (!st) return grpc::Status(grpc::StatusCode::NOT_FOUND, "Service not found.");
  rsp->set_status(ToServingStatus(component_health_, *st->Event, std::chrono::system_clock::now()));
  return grpc::Status::OK;
}

Error GRPCServer::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  configgrpc::Extensions extensions;
  if (host) extensions = host->GetExtensions();
  auto srv = config_.ServerConfig.ToServer(ctx, host ? &extensions : nullptr, telemetry_);
  if (!srv.ok()) return srv.error();
  // The health service reads its (small) messages as gRPC hands them over, decompressed.
  if (Error err = (*srv)->Register(
          [this](grpc::ServerBuilder& b, const pdata::kesgrpc::UnaryServerInterceptor& i) {
            std::unique_ptr<grpc::Service> svc = NewHealthService(this, i);
            b.RegisterService(svc.get());
            return svc;
          },
          configgrpc::Server::Decompression::kGRPCDecompresses)) {
    return err;
  }
  if (Error err = (*srv)->Start(ctx)) return err;
  std::lock_guard lock(mu_);
  // Stored only after a successful start, so after a failed first start Addr stays empty and
  // Shutdown has nothing to stop.
  grpc_server_ = std::move(srv).value();
  return Error();
}

Error GRPCServer::Shutdown(const Context& ctx) {
  std::unique_ptr<configgrpc::Server> srv;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and stopped outside it, so Addr does not wait for running calls to
    // end. A second Shutdown finds null and succeeds.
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
