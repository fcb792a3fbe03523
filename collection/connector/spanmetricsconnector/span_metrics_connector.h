// The span metrics connector's instance: the exporter of a traces pipeline and the receiver of a
// metrics pipeline. ConsumeTraces counts a call, records the duration and (when enabled) counts
// the events of every span, per resource and, inside a resource, per series of dimension values;
// a flush thread started by Start hands the aggregate downstream as one Metrics container every
// metrics_flush_interval, and Shutdown flushes once more after stopping it.
//
// Threads: ConsumeTraces runs on the callers' threads, the flush on the connector's own thread;
// one mutex guards the whole aggregate. The next consumer is called outside the lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "collection/connector/spanmetricsconnector/config.h"
#include "collection/connector/spanmetricsconnector/internal/cache/cache.h"
#include "collection/connector/spanmetricsconnector/internal/metrics/adjusted_count.h"
#include "collection/connector/spanmetricsconnector/internal/metrics/metrics.h"
#include "collection/internal/common/lru/lru.h"
#include "collection/internal/pdatautil/logs.h"
#include "collection/pkg/ktl/ktlfuncs/glob.h"
#include "collection/pkg/pdatautil/hash.h"
#include "core/base/clock.h"
#include "core/connector/connector.h"
#include "core/log/logger.h"

namespace kes::spanmetricsconnector {

// The dimensions of one list: exact names (with defaults) and glob patterns, in configuration order.
struct DimensionList {
  std::vector<collection::pdatautil::Dimension> name_dimensions;
  std::vector<ktl::ktlfuncs::GlobPtr> glob_dimensions;
};

// Builds the dimension list of the entries; a glob that does not compile fails.
Result<DimensionList> NewDimensions(const std::vector<Dimension>& entries);

class ConnectorImp final : public connector::Traces {
 public:
  // Logs "Building spanmetrics connector"; fails with "must provide a positive size" for a
  // resource cache (or, delta, start-time cache) capacity of 0 or less.
  static Result<std::shared_ptr<ConnectorImp>> New(log::Logger logger, const Config& config,
                                                    std::shared_ptr<const Clock> clock, std::string instance_id,
                                                    std::shared_ptr<consumer::Metrics> next);
  ~ConnectorImp() override;

  consumer::Capabilities Capabilities() const override { return consumer::Capabilities{.MutatesData = false}; }
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override;

  const std::string& instance_id() const { return instance_id_; }

 private:
  struct ResourceMetrics {
    std::unique_ptr<metrics::HistogramMetrics> histograms;  // null when the histogram is disabled
    metrics::SumMetrics sums;
    metrics::SumMetrics events;
    pcommon::OwnedMap attributes;
    pcommon::Timestamp last_seen;
  };
  using ResourceKey = pdatautil::Hash;
  struct ResourceKeyHash {
    size_t operator()(const ResourceKey& k) const noexcept;
  };
  using ResourceCache = cache::Cache<ResourceKey, std::shared_ptr<ResourceMetrics>, ResourceKeyHash>;

  ConnectorImp(log::Logger logger, const Config& config, std::shared_ptr<const Clock> clock, std::string instance_id,
               std::shared_ptr<consumer::Metrics> next);

  void AggregateMetrics(const ptrace::Traces& td);
  std::shared_ptr<ResourceMetrics> GetOrCreateResourceMetrics(pcommon::Map attrs);
  std::unique_ptr<metrics::HistogramMetrics> InitHistogramMetrics() const;
  // The series key of the span into key_buf_.
  void BuildKey(std::string_view service_name, ptrace::Span span, const DimensionList& own, pcommon::Map other,
                const metrics::AdjustedCount& ac);
  pcommon::OwnedMap BuildAttributes(std::string_view service_name, ptrace::Span span, pcommon::InstrumentationScope scope,
                                    const DimensionList& own, pcommon::Map other,
                                    const metrics::AdjustedCount& ac) const;
  template <class Sink>
  void MatchDimensions(const DimensionList& list, pcommon::Map span_attrs, pcommon::Map other, Sink&& sink) const;

  void ExportMetrics(const Context& ctx);
  pmetric::Metrics BuildMetrics();
  void ResetState();
  void FlushLoop(std::stop_token stop, Context ctx);

  std::mutex lock_;
  log::Logger logger_;
  const Config config_;
  const std::shared_ptr<consumer::Metrics> metrics_consumer_;
  DimensionList dimensions_;
  DimensionList calls_dimensions_;
  DimensionList duration_dimensions_;
  DimensionList e_dimensions_;
  std::unique_ptr<ResourceCache> resource_metrics_;
  std::unordered_set<std::string> resource_metrics_key_attributes_;
  std::string key_buf_;
  std::shared_ptr<const Clock> clock_;
  std::unique_ptr<Ticker> ticker_;
  std::jthread flusher_;
  bool started_ = false;
  bool shut_down_ = false;
  std::unique_ptr<lru::Cache<std::string, pcommon::Timestamp>> last_delta_timestamps_;
  const std::string instance_id_;
  // Read once at creation: the gates are fixed before components are built.
  const bool use_kes_prefix_;
  const bool include_instance_id_;
  const bool exclude_resource_attributes_;
  const std::string metric_prefix_;
};

}  // namespace kes::spanmetricsconnector
