// The observing layer of the sending queue: size and capacity gauges, the sizes of offered
// requests, the items it refused, and one span per offer.
#pragma once

#include <memory>

#include "core/exporter/exporterhelper/internal/metadata/telemetry.h"
#include "core/exporter/exporterhelper/internal/queue/queue.h"

namespace kes::exporterhelper::queue {

class ObsQueue final : public Queue {
 public:
  // Registers the gauges; their errors and the builder's are returned.
  static Result<std::shared_ptr<ObsQueue>> New(const Settings& settings, std::shared_ptr<Queue> delegate);

  int64_t Capacity() const override { return delegate_->Capacity(); }
  int64_t Size() const override { return delegate_->Size(); }
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return delegate_->Start(ctx, host);
  }
  Error Offer(const Context& ctx, const request::RequestPtr& req) override;
  // Shuts the wrapped queue down, then removes the gauges.
  Error Shutdown(const Context& ctx) override;

  const std::shared_ptr<Queue>& delegate() const { return delegate_; }

 private:
  ObsQueue() = default;

  std::shared_ptr<Queue> delegate_;
  std::shared_ptr<metadata::TelemetryBuilder> tb_;
  telemetry::attribute::Set metric_attr_;
  std::shared_ptr<telemetry::Int64Counter> enqueue_failed_;
  std::shared_ptr<telemetry::Int64Histogram> batch_size_;
  std::shared_ptr<telemetry::Int64Histogram> batch_size_bytes_;
  std::shared_ptr<telemetry::Tracer> tracer_;
};

// The sending queue of the settings: the persistent store when a storage is named, else the
// memory store; the consumers around it, calling consume; the observation around both.
Result<std::shared_ptr<Queue>> NewQueue(const Settings& settings, ConsumeFunc consume);

}  // namespace kes::exporterhelper::queue
