// Metric readers: the meter provider hands each reader a producer of its own; a reader collects
// from it when asked (pull) or on a timer, handing the data to an exporter (push).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/internal/telemetrysdk/sdkmetric/data.h"
#include "core/internal/telemetrysdk/sdkmetric/view.h"

namespace kes::sdkmetric {

// The part of a meter provider one reader collects from. Collections of one producer are
// serialised; the callbacks of asynchronous instruments run inside Produce.
class Producer {
 public:
  virtual ~Producer() = default;
  // Fills out with the current data; the callbacks' errors are joined into the result, the data
  // still being filled.
  virtual Error Produce(const Context& ctx, ResourceMetrics& out) = 0;
};

// How a reader wants instruments aggregated by default and with which temporality.
using TemporalitySelector = std::function<Temporality(InstrumentKind)>;
using AggregationSelector = std::function<Aggregation(InstrumentKind)>;

// Cumulative for every kind.
Temporality CumulativeTemporality(InstrumentKind);
// Delta for every kind but up-down counters (cumulative).
Temporality DeltaTemporality(InstrumentKind);
// Delta for synchronous counters and histograms, cumulative for the rest.
Temporality LowMemoryTemporality(InstrumentKind);
// The instrument kind's own aggregation.
Aggregation DefaultAggregation(InstrumentKind);

class Reader {
 public:
  virtual ~Reader() = default;
  // Called once by the provider the reader belongs to; the reader keeps only a weak reference.
  virtual Error Register(std::weak_ptr<Producer> producer) = 0;
  virtual Temporality TemporalityFor(InstrumentKind k) const { return CumulativeTemporality(k); }
  virtual Aggregation AggregationFor(InstrumentKind k) const { return DefaultAggregation(k); }
  // Collects the current data. After Shutdown: "reader is shutdown".
  virtual Error Collect(const Context& ctx, ResourceMetrics& out) = 0;
  virtual Error ForceFlush(const Context& ctx) = 0;
  // Stops the reader (its threads and servers); later calls fail with "reader is shutdown".
  virtual Error Shutdown(const Context& ctx) = 0;
};

// "reader is shutdown"
const Error& ErrReaderShutdown();
// "reader is not registered"
const Error& ErrReaderNotRegistered();

// A reader that collects only when Collect is called (the pull side of an exporter).
class ManualReader : public Reader {
 public:
  explicit ManualReader(TemporalitySelector temporality = CumulativeTemporality,
                        AggregationSelector aggregation = DefaultAggregation);

  Error Register(std::weak_ptr<Producer> producer) override;
  Temporality TemporalityFor(InstrumentKind k) const override { return temporality_(k); }
  Aggregation AggregationFor(InstrumentKind k) const override { return aggregation_(k); }
  Error Collect(const Context& ctx, ResourceMetrics& out) override;
  Error ForceFlush(const Context&) override { return Error(); }
  Error Shutdown(const Context& ctx) override;

 private:
  TemporalitySelector temporality_;
  AggregationSelector aggregation_;
  mutable std::mutex mu_;
  std::weak_ptr<Producer> producer_;
  bool registered_ = false;
  bool shutdown_ = false;
};

// Where a push reader sends what it collected.
class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual Temporality TemporalityFor(InstrumentKind k) const { return CumulativeTemporality(k); }
  virtual Aggregation AggregationFor(InstrumentKind k) const { return DefaultAggregation(k); }
  virtual Error Export(const Context& ctx, const ResourceMetrics& rm) = 0;
  virtual Error ForceFlush(const Context& ctx) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
};

struct PeriodicReaderOptions {
  // Time between two exports (defaults 60 s) and the bound of one export (30 s).
  std::chrono::milliseconds interval{60000};
  std::chrono::milliseconds timeout{30000};
  // Export errors, which a background export has nowhere else to report.
  std::function<void(const Error&)> on_error;
};

// Collects and exports every interval on a thread of its own, started at Register and stopped by
// Shutdown, which makes one last collection and export first.
class PeriodicReader final : public Reader {
 public:
  PeriodicReader(std::shared_ptr<Exporter> exporter, PeriodicReaderOptions opts = {});
  ~PeriodicReader() override;

  Error Register(std::weak_ptr<Producer> producer) override;
  Temporality TemporalityFor(InstrumentKind k) const override { return exporter_->TemporalityFor(k); }
  Aggregation AggregationFor(InstrumentKind k) const override { return exporter_->AggregationFor(k); }
  Error Collect(const Context& ctx, ResourceMetrics& out) override;
  // Collects and exports now, then flushes the exporter.
  Error ForceFlush(const Context& ctx) override;
  Error Shutdown(const Context& ctx) override;

 private:
  Error CollectAndExport(const Context& ctx);
  void Run(std::stop_token st);

  std::shared_ptr<Exporter> exporter_;
  PeriodicReaderOptions opts_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::weak_ptr<Producer> producer_;
  bool registered_ = false;
  bool shutdown_ = false;
  // Serialises exports (timer, ForceFlush, Shutdown).
  std::mutex export_mu_;
  std::jthread thread_;
};

}  // namespace kes::sdkmetric
