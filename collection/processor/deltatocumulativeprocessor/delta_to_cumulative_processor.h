// The delta-to-cumulative processor: every delta sum, histogram and exponential histogram point is
// added into its stream's running state and replaced by a copy of it, so it leaves with the
// stream's first start time, its own time and the total so far. Other metrics pass unchanged.
// Streams are bounded by max_streams (all kinds together) and forgotten after max_stale without
// points, by a sweep once a minute.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "collection/internal/exp/metrics/identity/identity.h"
#include "collection/internal/exp/metrics/shardedmap/shardedmap.h"
#include "collection/processor/deltatocumulativeprocessor/config.h"
#include "collection/processor/deltatocumulativeprocessor/internal/data/data.h"
#include "collection/processor/deltatocumulativeprocessor/internal/delta/delta.h"
#include "collection/processor/deltatocumulativeprocessor/internal/maps/maps.h"
#include "collection/processor/deltatocumulativeprocessor/internal/metadata/metadata.h"
#include "core/base/clock.h"
#include "core/consumer/consumer.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/processor/processor.h"

namespace kes::deltatocumulativeprocessor {

// One stream's state point under its own lock.
template <class Owned>
struct Guarded {
  std::mutex mtx;
  Owned v;
};

class DeltaToCumulativeProcessor final : public processor::Metrics {
 public:
  DeltaToCumulativeProcessor(const Config& cfg, std::shared_ptr<metadata::TelemetryBuilder> telemetry,
                             std::shared_ptr<consumer::Metrics> next, std::shared_ptr<const Clock> clock);
  ~DeltaToCumulativeProcessor() override;

  // Starts the idle-stream sweep (once a minute) unless max_stale is 0.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  // Stops and joins the sweep; the maps stay and ConsumeMetrics keeps working.
  Error Shutdown(const Context& ctx) override;
  consumer::Capabilities Capabilities() const override { return {.MutatesData = true}; }
  // The next consumer's error, or none; a batch left without metrics is not passed on.
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override;

  // Streams stored, all kinds together.
  int64_t Size() const { return admission_.Size(); }
  // Forgets every stream idle for longer than max_stale at now (the sweep's step).
  void Sweep(Clock::TimePoint now);

 private:
  using Stream = exp::metrics::identity::Stream;
  using Nums = std::shared_ptr<Guarded<pmetric::OwnedNumberDataPoint>>;
  using Hists = std::shared_ptr<Guarded<pmetric::OwnedHistogramDataPoint>>;
  using Expos = std::shared_ptr<Guarded<pmetric::OwnedExponentialHistogramDataPoint>>;

  template <class State, class Point>
  bool Accept(const Context& ctx, maps::Parallel<Stream, State>& m, State& spare, const Stream& id, Point dp,
              int64_t now_ns);

  Config cfg_;
  std::shared_ptr<metadata::TelemetryBuilder> tel_;
  std::shared_ptr<consumer::Metrics> next_;
  std::shared_ptr<const Clock> clock_;
  maps::Context admission_;
  maps::Parallel<Stream, Nums> nums_;
  maps::Parallel<Stream, Hists> hist_;
  maps::Parallel<Stream, Expos> expo_;
  data::Adder adder_;
  delta::Aggregator aggr_;
  // Stream -> Unix nanoseconds of the call that last admitted one of its points.
  exp::metrics::shardedmap::ShardedMap<Stream, std::atomic<int64_t>, std::hash<Stream>, std::equal_to<Stream>> stale_;
  std::mutex sweep_mu_;
  std::jthread sweeper_;
};

}  // namespace kes::deltatocumulativeprocessor
