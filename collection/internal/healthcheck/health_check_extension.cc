/*
 * Carries component status events from their reporters into the aggregator that the gRPC and HTTP
 * services read. ComponentStatusChanged puts an event in slot_ and waits; RecordLoop, on its own
 * thread, takes it and either records it or holds it until Ready. mu_ and cv_ guard and signal
 * slot_, the counters and the closed and ready flags. Start and Shutdown visit the services in the
 * order New added them, gRPC before HTTP.
 */
#include "collection/internal/healthcheck/health_check_extension.h"

#include "core/confmap/log_value.h"

namespace kes::healthcheck {

namespace status = collection::status;

HealthCheckExtension::HealthCheckExtension(const Config& cfg, const component::TelemetrySettings& telemetry)
    : config_(cfg), telemetry_(telemetry) {}

Result<std::shared_ptr<HealthCheckExtension>> HealthCheckExtension::New(const Context&, const Config& cfg,
                                                                        const extension::Settings& set) {
  std::shared_ptr<HealthCheckExtension> ext(new HealthCheckExtension(cfg, set));
  const ComponentHealthConfig* ch = cfg.ComponentHealth.Get();
  // Recoverable errors get priority only when they alone are counted; with both kinds, neither, or
  // no section, permanent errors do.
  const auto priority = ch != nullptr && ch->IncludeRecoverable && !ch->IncludePermanent
                            ? status::ErrorPriority::kRecoverable
                            : status::ErrorPriority::kPermanent;
  ext->aggregator_ = std::make_shared<status::Aggregator>(priority);
  if (const GRPCConfig* g = cfg.GRPC.Get()) {
    ext->grpc_ = std::make_unique<GRPCServer>(*g, ch != nullptr ? *ch : ComponentHealthConfig{}, set, ext->aggregator_);
    ext->subcomponents_.push_back(ext->grpc_.get());
  }
  if (const HTTPConfig* h = cfg.HTTP.Get()) {
    auto http = HTTPServer::New(*h, cfg.Legacy, ch, set, ext->aggregator_);
    if (!http.ok()) return http.error();
    ext->http_ = std::move(http).value();
    ext->subcomponents_.push_back(ext->http_.get());
  }
  HealthCheckExtension* self = ext.get();
  // Started last, so the thread sees a complete object and an early return above leaves no thread
  // running. The raw pointer is enough because the destructor joins; a shared one would keep the
  // object alive.
  ext->recorder_ = std::jthread([self] { self->RecordLoop(); });
  return ext;
}

HealthCheckExtension::~HealthCheckExtension() {
  CloseEvents();
  if (recorder_.joinable()) recorder_.join();
  aggregator_->Close();
}

void HealthCheckExtension::RecordLoop() {
  std::vector<EventSourcePair> pending;
  bool ready_seen = false;
  for (;;) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_ || (!ready_seen && ready_); });
    if (slot_) {
      // The slot goes before the ready check: an event taken before Ready is noticed lands in
      // pending behind the earlier ones and keeps its order.
      EventSourcePair p = std::move(*slot_);
      slot_.reset();
      ++taken_;
      lock.unlock();
      cv_.notify_all();
      if (ready_seen || p.event->Status() == componentstatus::StatusStarting) {
        aggregator_->RecordStatus(p.source, p.event);
      } else {
        pending.push_back(std::move(p));
      }
      continue;
    }
    // When Ready and closing coincide, held events are still recorded; closing without Ready drops
    // them.
    if (!ready_seen && ready_) {
      ready_seen = true;
      lock.unlock();
      for (const auto& p : pending) aggregator_->RecordStatus(p.source, p.event);
      pending.clear();
      continue;
    }
    return;  // closed and drained
  }
}

void HealthCheckExtension::ComponentStatusChanged(const componentstatus::InstanceIDPtr& source,
                                                  const componentstatus::EventPtr& event) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !slot_.has_value() || closed_; });
  if (closed_) {
    lock.unlock();
    telemetry_.Logger.Info("discarding event received after shutdown",
                           log::String("source", source->ComponentID().String()),
                           log::String("event", std::string(componentstatus::StatusString(event->Status()))));
    return;
  }
  slot_ = EventSourcePair{source, event};
  // Numbers this hand-over. With mine at 3 the caller leaves once taken_ reaches 3, even if
  // another event already fills slot_ again.
  const uint64_t mine = ++put_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ >= mine || closed_; });
}

void HealthCheckExtension::CloseEvents() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

Error HealthCheckExtension::Ready() {
  {
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  cv_.notify_all();
  return Error();
}

Error HealthCheckExtension::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  telemetry_.Logger.Debug("Starting health check extension V2", log::Any("config", confmap::ConfigLogValue(config_)));
  {
    std::lock_guard lock(mu_);
    host_ = host;
  }
  for (component::Component* c : subcomponents_) {
    if (Error err = c->Start(ctx, host)) return err;
  }
  return Error();
}

Error HealthCheckExtension::Shutdown(const Context& ctx) {
  std::shared_ptr<component::Host> host;
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return Error();
    shut_down_ = true;
    host = std::move(host_);
  }
  // Reported before CloseEvents, so the Stopped event can still enter, and without holding mu_,
  // which ComponentStatusChanged locks.
  if (host) componentstatus::ReportStatus(host, componentstatus::NewEvent(componentstatus::StatusStopped));
  CloseEvents();
  aggregator_->Close();
  std::vector<Error> errs;
  for (component::Component* c : subcomponents_) errs.push_back(c->Shutdown(ctx));
  if (recorder_.joinable()) recorder_.join();
  return Join(errs);
}

Error HealthCheckExtension::NotifyConfig(const Context& ctx, const confmap::Conf& conf) {
  std::vector<Error> errs;
  if (http_) errs.push_back(http_->NotifyConfig(ctx, conf));
  return Join(errs);
}

}  // namespace kes::healthcheck
