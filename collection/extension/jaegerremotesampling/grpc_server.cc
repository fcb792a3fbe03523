/*
 * Serves sampling strategies, health and reflection from one gRPC server. A strategy, check or
 * watch call first passes the interceptor chain; then the store answers the strategy, the status
 * table in HealthServer answers the check, and a watch becomes an object driven by gRPC callbacks.
 * SamplingGRPCServer shares the table and the reflection canceller with its services, so it can
 * end open streams before it stops the server. Where two locks are needed, a watch takes its
 * link's mutex first and the HealthServer's second.
 */
#include "collection/extension/jaegerremotesampling/grpc_server.h"

#include <any>
#include <map>
#include <vector>

#include "collection/extension/jaegerremotesampling/internal/reflection/reflection_service.h"
#include "collection/extension/jaegerremotesampling/internal/samplingproto/sampling.grpc.pb.h"
#include "collection/internal/healthcheck/proto/health.grpc.pb.h"
#include "core/pdata/kesgrpc/service.h"
#include "core/pdata/kesgrpc/status.h"

namespace kes::jaegerremotesampling {

namespace {

using ::grpc::health::v1::HealthCheckRequest;
using ::grpc::health::v1::HealthCheckResponse;
using ServingStatus = HealthCheckResponse::ServingStatus;
using pdata::kesgrpc::UnaryServerInterceptor;

// Passes a call through the server's interceptor chain.
grpc::Status Admit(const UnaryServerInterceptor& chain, grpc::ServerContextBase* sctx, std::any req,
                   std::string_view method) {
  // The call context lasts only for the admission and is cancelled before this returns, so this
  // helper suits handlers that need no context afterwards. GetSamplingStrategy needs one and calls
  // AdmitCall itself.
  auto [ctx, cancel] = pdata::kesgrpc::NewServerCallContext(sctx);
  grpc::Status st = pdata::kesgrpc::AdmitCall(chain, ctx, std::move(req), {std::any(), method});
  cancel();
  return st;
}

// The sampling-manager service on a store.
class GRPCHandler final : public jaeger::api_v2::SamplingManager::Service {
 public:
  GRPCHandler(std::shared_ptr<source::Source> sampling_provider, UnaryServerInterceptor interceptor)
      : sampling_provider_(std::move(sampling_provider)), interceptor_(std::move(interceptor)) {}

  grpc::Status GetSamplingStrategy(grpc::ServerContext* sctx, const jaeger::api_v2::SamplingStrategyParameters* req,
                                   jaeger::api_v2::SamplingStrategyResponse* rsp) override {
    auto [ctx, cancel] = pdata::kesgrpc::NewServerCallContext(sctx);
    // The store is asked with the context that AdmitCall fills in here, not with the raw call
    // context, so whatever the chain put into it reaches the store.
    Context admitted;
    grpc::Status st =
        pdata::kesgrpc::AdmitCall(interceptor_, ctx, std::any(req),
                                  {std::any(), "/jaeger.api_v2.SamplingManager/GetSamplingStrategy"}, &admitted);
    if (st.ok()) {
      auto strategy = sampling_provider_->GetSamplingStrategy(admitted, req->servicename());
      if (strategy.ok()) {
        *rsp = **strategy;
      } else {
        st = pdata::kesgrpc::StatusFromError(strategy.error());
      }
    }
    // Comes after the store's answer because cancelling earlier would cancel the lookup; refused
    // and failed calls pass here too.
    cancel();
    return st;
  }

 private:
  const std::shared_ptr<source::Source> sampling_provider_;
  const UnaryServerInterceptor interceptor_;
};

}  // namespace

// The standard health service's state: the serving status per service name ("" the server), and
// the open watches, which Shutdown tells NOT_SERVING and then ends.
class HealthServer {
 public:
  HealthServer() {
    // Only these two names are known. Any other gives NOT_FOUND from Check, while Watch reports it
    // as SERVICE_UNKNOWN and stays open.
    statuses_[""] = HealthCheckResponse::SERVING;
    statuses_[kSamplingManagerService] = HealthCheckResponse::SERVING;
  }

  std::optional<ServingStatus> Status(const std::string& service) const {
    std::lock_guard lock(mu_);
    auto it = statuses_.find(service);
    if (it == statuses_.end()) return std::nullopt;
    return it->second;
  }

  // Every status NOT_SERVING; every watch told so and ended; later watches end at once.
  void Shutdown();

  struct Watch;
  // One open Watch call, reached through a link that the call empties when it ends.
  struct Link {
    // Guards the pointer and also the state of the Watch behind it. It lives in the shared link,
    // not in the Watch, so that Shutdown can still lock it after the Watch has deleted itself.
    std::mutex mu;
    Watch* watch = nullptr;
  };
  // False once shut down.
  bool Add(const std::shared_ptr<Link>& link) {
    // The flag is tested and the link stored under one lock. A watch is thus either in the list
    // that Shutdown copies or refused here; none can slip in between.
    std::lock_guard lock(mu_);
    if (shut_down_) return false;
    watches_.push_back(link);
    return true;
  }
  // Erases nothing for a link that was never added, as with a refused call, so OnDone can call it
  // in every case.
  void Remove(const std::shared_ptr<Link>& link) {
    std::lock_guard lock(mu_);
    std::erase(watches_, link);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, ServingStatus, std::less<>> statuses_;
  std::vector<std::shared_ptr<Link>> watches_;
  bool shut_down_ = false;
};

// One Watch call: owned by gRPC until OnDone, which deletes it. Writes the service's status, then
// waits for the caller's cancellation or the server's shutdown. One write at a time; the newest
// status and the end wait behind it.
struct HealthServer::Watch final : public grpc::ServerWriteReactor<HealthCheckResponse> {
  Watch(HealthServer* server, const grpc::Status& refusal, const std::string& service)
      : server_(server), link_(std::make_shared<Link>()) {
    link_->watch = this;
    // Held to the end of the constructor: once Add has stored the link, a Shutdown on another
    // thread can reach this object and has to wait until it is complete.
    std::lock_guard lock(link_->mu);
    if (!refusal.ok()) {
      FinishLocked(refusal);
      return;
    }
    want_ = server->Status(service).value_or(HealthCheckResponse::SERVICE_UNKNOWN);
    WriteLocked();
    // A refused link is in no list that Shutdown will walk, so the watch has to end itself.
    if (!server->Add(link_)) EndLocked();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(link_->mu);
    writing_ = false;
    // After a failed write the stream is of no more use, so this status is used even if another
    // one was already parked.
    if (!ok) return FinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "Error sending; stream terminated."));
    WriteLocked();
    if (!writing_ && pending_finish_) FinishLocked(*pending_finish_);
  }

  // Can arrive while a write is under way; FinishLocked then parks the status until OnWriteDone.
  // On a finished watch it does nothing.
  void OnCancel() override {
    std::lock_guard lock(link_->mu);
    FinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "Stream has ended."));
  }

  void OnDone() override {
    {
      // The inner block releases the mutex before the object is deleted: link_ may be the last
      // owner, and the mutex must not be destroyed while locked. A Shutdown that still holds a
      // copy of the link finds the null pointer and skips it.
      std::lock_guard lock(link_->mu);
      link_->watch = nullptr;
    }
    server_->Remove(link_);
    delete this;
  }

  // The server shuts down: NOT_SERVING, then the end.
  void EndLocked() {
    want_ = HealthCheckResponse::NOT_SERVING;
    WriteLocked();
    FinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "Server shutting down."));
  }

 private:
  // Starts a write only if none is under way, no end is due and the status differs from the last
  // one sent. Both fields start as UNKNOWN, so the first real status, such as SERVING, is written.
  // gRPC reads buffer_ until OnWriteDone, which is why it is a member and is not touched while
  // writing_ is set.
  void WriteLocked() {
    if (finished_ || writing_ || pending_finish_ || want_ == sent_) return;
    sent_ = want_;
    buffer_.set_status(want_);
    writing_ = true;
    StartWrite(&buffer_);
  }

  // gRPC accepts one Finish per call, which finished_ ensures, and the first parked status wins
  // over later ones. Example: an idle watch last sent SERVING; EndLocked starts the NOT_SERVING
  // write, this parks "Server shutting down." because writing_ is set, and OnWriteDone finishes
  // with it.
  void FinishLocked(const grpc::Status& st) {
    if (finished_) return;
    if (writing_) {
      if (!pending_finish_) pending_finish_ = st;
      return;
    }
    finished_ = true;
    Finish(st);
  }

  HealthServer* const server_;
  const std::shared_ptr<Link> link_;
  ServingStatus want_ = HealthCheckResponse::UNKNOWN;
  ServingStatus sent_ = HealthCheckResponse::UNKNOWN;
  HealthCheckResponse buffer_;
  bool writing_ = false;
  bool finished_ = false;
  std::optional<grpc::Status> pending_finish_;
};

void HealthServer::Shutdown() {
  std::vector<std::shared_ptr<Link>> watches;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    for (auto& [name, st] : statuses_) st = HealthCheckResponse::NOT_SERVING;
    // The links are copied so that mu_ is free before any link is locked. The Watch constructor
    // holds its link's mutex while it calls Status and Add, which take mu_; locking in the
    // opposite order here could deadlock.
    watches = watches_;
  }
  for (const auto& link : watches) {
    std::lock_guard lock(link->mu);
    if (link->watch != nullptr) link->watch->EndLocked();
  }
}

namespace {

// Only Watch is switched to the callback API, so a long-lived watch occupies no thread; Check
// stays an ordinary synchronous method.
class HealthService final
    : public ::grpc::health::v1::Health::WithCallbackMethod_Watch<::grpc::health::v1::Health::Service> {
 public:
  HealthService(std::shared_ptr<HealthServer> server, UnaryServerInterceptor interceptor)
      : server_(std::move(server)), interceptor_(std::move(interceptor)) {}

  grpc::Status Check(grpc::ServerContext* sctx, const HealthCheckRequest* req, HealthCheckResponse* rsp) override {
    if (grpc::Status st = Admit(interceptor_, sctx, std::any(req), "/grpc.health.v1.Health/Check"); !st.ok()) return st;
    auto status = server_->Status(req->service());
    if (!status) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    rsp->set_status(*status);
    return grpc::Status::OK;
  }

  grpc::ServerWriteReactor<HealthCheckResponse>* Watch(grpc::CallbackServerContext* sctx,
                                                       const HealthCheckRequest* req) override {
    grpc::Status st = Admit(interceptor_, sctx, std::any(req), "/grpc.health.v1.Health/Watch");
    // A refused call gets a reactor too, since a callback method reports its status through
    // Finish. The object deletes itself in OnDone. It keeps a plain pointer to the HealthServer,
    // which this service's shared pointer holds alive.
    return new HealthServer::Watch(server_.get(), st, req->service());
  }

  grpc::Status List(grpc::ServerContext*, const ::grpc::health::v1::HealthListRequest*,
                    ::grpc::health::v1::HealthListResponse*) override {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method List not implemented");
  }

 private:
  const std::shared_ptr<HealthServer> server_;
  const UnaryServerInterceptor interceptor_;
};

}  // namespace

SamplingGRPCServer::SamplingGRPCServer(const component::TelemetrySettings& telemetry,
                                       const configgrpc::ServerConfig& settings,
                                       std::shared_ptr<source::Source> strategy_store)
    : telemetry_(telemetry),
      settings_(settings),
      strategy_store_(std::move(strategy_store)),
      health_(std::make_shared<HealthServer>()),
      reflection_(std::make_unique<reflection::StreamCanceller>()) {}

// Does nothing after a completed Shutdown, which has taken the server away. Otherwise it stops
// with a deadline of zero, so calls in progress are given no time to finish.
SamplingGRPCServer::~SamplingGRPCServer() {
  std::lock_guard lock(mu_);
  if (grpc_server_) {
    health_->Shutdown();
    reflection_->CancelStreams();
    grpc_server_->Shutdown(WithTimeout(Context(), std::chrono::seconds(0)).first);
  }
}

Error SamplingGRPCServer::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  configgrpc::Extensions extensions;
  if (host) extensions = host->GetExtensions();
  auto srv = settings_.ToServer(ctx, host ? &extensions : nullptr, telemetry_);
  if (!srv.ok()) return srv.error();
  {
    std::lock_guard lock(mu_);
    // Set once the server is built, before registering and listening. If one of those fails,
    // Shutdown returns success instead of "gRPC server is not running".
    built_ = true;
  }
  // Each service admits its calls through the server's interceptor chain; gRPC decompresses their
  // (small) messages.
  using Builder = grpc::ServerBuilder;
  const auto kDecompress = configgrpc::Server::Decompression::kGRPCDecompresses;
  auto add = [&](std::function<std::unique_ptr<grpc::Service>(const UnaryServerInterceptor&)> make) {
    return (*srv)->Register(
        [&make](Builder& b, const UnaryServerInterceptor& i) {
          std::unique_ptr<grpc::Service> svc = make(i);
          // The builder keeps a plain pointer and does not own the service. Returning the owner
          // hands it to the server, which has to keep it for as long as calls can arrive.
          b.RegisterService(svc.get());
          return svc;
        },
        kDecompress);
  };
  Error err = add([this](const UnaryServerInterceptor& i) {
    return reflection::NewReflectionService({kSamplingManagerService, "grpc.health.v1.Health"}, i, reflection_.get());
  });
  if (!err) {
    err = add([this](const UnaryServerInterceptor& i) { return std::make_unique<GRPCHandler>(strategy_store_, i); });
  }
  if (!err) {
    err = add([this](const UnaryServerInterceptor& i) { return std::make_unique<HealthService>(health_, i); });
  }
  if (err) return err;
  if (Error listen = (*srv)->Start(ctx)) return Wrap(listen, "failed to listen on gRPC port");
  std::lock_guard lock(mu_);
  // Published only after listening has succeeded, so Addr stays empty until then and a failed
  // Start destroys its local server on return.
  grpc_server_ = std::move(srv).value();
  return Error();
}

Error SamplingGRPCServer::Shutdown(const Context& ctx) {
  std::unique_ptr<configgrpc::Server> srv;
  {
    std::lock_guard lock(mu_);
    if (!built_) return NewError("gRPC server is not running");
    // Moving the server out under the lock makes Addr empty at once and lets a second Shutdown
    // return success. The lock is not held during the stop, which may last as long as ctx allows.
    srv = std::move(grpc_server_);
  }
  if (!srv) return Error();
  // Open streams would hold a shutdown without a deadline for ever.
  health_->Shutdown();
  reflection_->CancelStreams();
  srv->Shutdown(ctx);
  return Error();
}

std::string SamplingGRPCServer::Addr() const {
  std::lock_guard lock(mu_);
  return grpc_server_ ? grpc_server_->Addr() : std::string();
}

Result<std::unique_ptr<SamplingGRPCServer>> NewGRPC(const component::TelemetrySettings& telemetry,
                                                    const configgrpc::ServerConfig& settings,
                                                    std::shared_ptr<source::Source> strategy_store) {
  // Checked here because GRPCHandler uses the store without testing it.
  if (!strategy_store) return NewError("the strategy store has not been provided");
  return std::make_unique<SamplingGRPCServer>(telemetry, settings, std::move(strategy_store));
}

}  // namespace kes::jaegerremotesampling
