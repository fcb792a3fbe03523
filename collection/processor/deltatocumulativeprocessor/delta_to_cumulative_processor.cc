/*
 * Turns delta points into running totals in place. ConsumeMetrics walks a batch and hands each
 * delta point to Accept, which finds or creates the stream's state, adds the point under that
 * state's lock and writes the total back into the point. Refused points are filtered out and show
 * up in a counter, not in the returned error. A background thread calls Sweep, which uses the
 * times Accept leaves in stale_ to drop idle streams from the three state maps.
 */
#include "collection/processor/deltatocumulativeprocessor/delta_to_cumulative_processor.h"

#include <chrono>
#include <utility>

#include "collection/processor/deltatocumulativeprocessor/internal/metrics/metrics.h"
#include "core/telemetryapi/attribute.h"

namespace kes::deltatocumulativeprocessor {

namespace {

namespace attr = telemetry::attribute;

int64_t UnixNanos(Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The "error" attribute of a refused point: "limit", or the type of the innermost error.
const attr::Set& ErrorSet(std::string_view which) {
  // Function-local statics are built once, on first use, and live until the program ends, so
  // Accept can keep a pointer to the returned set.
  static const attr::Set limit = attr::NewSet({attr::String("error", "limit")});
  static const attr::Set older = attr::NewSet({attr::String("error", delta::ErrOlderStart::kTypeName)});
  static const attr::Set order = attr::NewSet({attr::String("error", delta::ErrOutOfOrder::kTypeName)});
  static const attr::Set other = attr::NewSet({attr::String("error", "error")});
  if (which == "limit") return limit;
  if (which == delta::ErrOlderStart::kTypeName) return older;
  if (which == delta::ErrOutOfOrder::kTypeName) return order;
  return other;
}

std::string_view Cause(const Error& err) {
  if (errors::As<delta::ErrOlderStart>(err)) return delta::ErrOlderStart::kTypeName;
  if (errors::As<delta::ErrOutOfOrder>(err)) return delta::ErrOutOfOrder::kTypeName;
  return "error";
}

// Overloads on the point type let the Accept template serve all three kinds with one call.
Error Add(delta::Aggregator& a, pmetric::NumberDataPoint s, pmetric::NumberDataPoint p) { return a.Numbers(s, p); }
Error Add(delta::Aggregator& a, pmetric::HistogramDataPoint s, pmetric::HistogramDataPoint p) {
  return a.Histograms(s, p);
}
Error Add(delta::Aggregator& a, pmetric::ExponentialHistogramDataPoint s, pmetric::ExponentialHistogramDataPoint p) {
  return a.Exponential(s, p);
}

}  // namespace

// All three maps share one admission_, which makes the limit count streams of every kind together;
// it has to be declared before them in the class, as adder_ must be before aggr_. A null clock
// falls back to the system clock.
DeltaToCumulativeProcessor::DeltaToCumulativeProcessor(const Config& cfg,
                                                       std::shared_ptr<metadata::TelemetryBuilder> telemetry,
                                                       std::shared_ptr<consumer::Metrics> next,
                                                       std::shared_ptr<const Clock> clock)
    : cfg_(cfg),
      tel_(std::move(telemetry)),
      next_(std::move(next)),
      clock_(clock ? std::move(clock) : SystemClock()),
      admission_(cfg.MaxStreams),
      nums_(admission_),
      hist_(admission_),
      expo_(admission_),
      aggr_(adder_) {
  const Context bg;
  if (tel_->DeltatocumulativeStreamsMaxStale) {
    // Whole seconds, with any fraction cut off: 1.5 s is recorded as 1.
    tel_->DeltatocumulativeStreamsMaxStale->Record(
        bg, std::chrono::duration_cast<std::chrono::seconds>(cfg_.MaxStale).count());
  }
  if (tel_->DeltatocumulativeStreamsLimit) tel_->DeltatocumulativeStreamsLimit->Record(bg, cfg_.MaxStreams);
}

// The sweep thread reaches the maps through this, so it is joined before any member is destroyed.
DeltaToCumulativeProcessor::~DeltaToCumulativeProcessor() { (void)Shutdown(Context()); }

Error DeltaToCumulativeProcessor::Start(const Context&, const std::shared_ptr<component::Host>&) {
  std::lock_guard lock(sweep_mu_);
  // A second Start while the thread runs does nothing. After Shutdown the thread is no longer
  // joinable, so Start can launch a new one.
  if (cfg_.MaxStale == std::chrono::nanoseconds::zero() || sweeper_.joinable()) return {};
  std::shared_ptr<Ticker> ticker = clock_->NewTicker(std::chrono::minutes(1));
  sweeper_ = std::jthread([this, ticker](std::stop_token stop) {
    while (ticker->Wait(stop)) Sweep(clock_->Now());
  });
  return {};
}

Error DeltaToCumulativeProcessor::Shutdown(const Context&) {
  std::lock_guard lock(sweep_mu_);
  if (sweeper_.joinable()) {
    // The stop request must come before the join, which otherwise waits on a loop nobody told to
    // end. The join happens with sweep_mu_ held, so Sweep must not take that mutex.
    sweeper_.request_stop();
    sweeper_.join();
  }
  return {};
}

void DeltaToCumulativeProcessor::Sweep(Clock::TimePoint now) {
  const int64_t now_ns = UnixNanos(now);
  const int64_t max_stale = cfg_.MaxStale.count();
  // stale_ does not record a stream's kind, so the id is deleted from all three maps.
  stale_.RemoveIf([&](const Stream& id, std::atomic<int64_t>& last) {
    // Idle for exactly max_stale is still kept. With 5 minutes, a stream last seen 300 s ago stays
    // and one seen 330 s ago goes.
    if (now_ns - last.load() <= max_stale) return false;
    (void)nums_.LoadAndDelete(id);
    (void)hist_.LoadAndDelete(id);
    (void)expo_.LoadAndDelete(id);
    return true;
  });
}

// Returns whether the caller keeps the point. On true, dp has been overwritten with the stream's
// state.
template <class State, class Point>
bool DeltaToCumulativeProcessor::Accept(const Context& ctx, maps::Parallel<Stream, State>& m, State& spare,
                                        const Stream& id, Point dp, int64_t now_ns) {
  const attr::Set* refused = nullptr;
  // A new stream takes the spare as its state; a known stream returns its own and leaves the spare
  // for the next point.
  auto [state, loaded] = m.LoadOrStore(id, spare);
  if (maps::Exceeded(state, loaded)) {
    refused = &ErrorSet("limit");
  } else {
    // The time is stamped before the point is checked, so a point refused below for its start or
    // order still keeps its stream from being swept. A stream over the limit gets no entry here.
    stale_.LoadOrStore(
        id, [&](std::atomic<int64_t>& t) { t.store(now_ns); }, [&](std::atomic<int64_t>& t, bool) { t.store(now_ns); });
    // The map now holds the old spare; reusing it would make two streams share one total.
    if (!loaded) spare = std::make_shared<typename State::element_type>();
    Error err;
    {
      // One lock spans the addition and the copy, so the point leaves with the total right after
      // itself and not with one that another thread has already raised.
      std::lock_guard lock(state->mtx);
      err = Add(aggr_, state->v, dp);
      state->v.CopyTo(dp);
    }
    if (err) refused = &ErrorSet(Cause(err));
  }
  if (tel_->DeltatocumulativeDatapoints) {
    tel_->DeltatocumulativeDatapoints->Add(ctx, 1, refused ? *refused : attr::EmptySet());
  }
  return refused == nullptr;
}

Error DeltaToCumulativeProcessor::ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) {
  // One reading of the clock serves the whole batch. The spares below are also per call, so points
  // of known streams need no allocation of their own.
  const int64_t now_ns = UnixNanos(clock_->Now());
  auto nums = std::make_shared<Guarded<pmetric::OwnedNumberDataPoint>>();
  auto hists = std::make_shared<Guarded<pmetric::OwnedHistogramDataPoint>>();
  auto expos = std::make_shared<Guarded<pmetric::OwnedExponentialHistogramDataPoint>>();
  metrics::Filter(md, [&](const metrics::Metric& m) {
    if (m.AggregationTemporality() != pmetric::AggregationTemporalityDelta) return true;
    m.Filter([&](const Stream& id, auto dp) {
      using P = decltype(dp);
      if constexpr (std::is_same_v<P, pmetric::NumberDataPoint>) {
        return Accept(ctx, nums_, nums, id, dp, now_ns);
      } else if constexpr (std::is_same_v<P, pmetric::HistogramDataPoint>) {
        return Accept(ctx, hist_, hists, id, dp, now_ns);
      } else if constexpr (std::is_same_v<P, pmetric::ExponentialHistogramDataPoint>) {
        return Accept(ctx, expo_, expos, id, dp, now_ns);
      } else {
        return true;
      }
    });
    m.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
    // Drops a metric whose points were all refused, and a delta metric that arrived without
    // points.
    return m.Len() > 0;
  });
  if (md.MetricCount() == 0) return {};
  return next_->ConsumeMetrics(ctx, md);
}

}  // namespace kes::deltatocumulativeprocessor
