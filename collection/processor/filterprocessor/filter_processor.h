// The filter processor's behaviour: one record per signal, built once from the configuration and
// read-only afterwards, whose process call removes in place what its expressions match.
//
// A record holds either the consumers of the context-inferred groups (run one after another on the
// whole batch) or up to three skip expressions (resource, item, sub-item) from the per-context KTL
// lists or the legacy include/exclude sections, evaluated by one drop walk. Records are shared by
// every pipeline thread; each evaluation takes a transform context from its pool and closes it at
// once, and the combined error belongs to the call.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "collection/internal/filter/expr/expr.h"
#include "collection/internal/filter/filterconfig/filterconfig.h"
#include "collection/pkg/ktl/contexts/ktldatapoint/ktldatapoint.h"
#include "collection/pkg/ktl/contexts/ktllog/ktllog.h"
#include "collection/pkg/ktl/contexts/ktlmetric/ktlmetric.h"
#include "collection/pkg/ktl/contexts/ktlprofile/ktlprofile.h"
#include "collection/pkg/ktl/contexts/ktlresource/ktlresource.h"
#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"
#include "collection/pkg/ktl/contexts/ktlspanevent/ktlspanevent.h"
#include "collection/processor/filterprocessor/config.h"
#include "collection/processor/filterprocessor/filter_telemetry.h"
#include "collection/processor/filterprocessor/internal/condition/condition.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/log/logger.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"
#include "core/processor/processor.h"

namespace kes::filterprocessor {

template <class K>
using BoolExprPtr = filter::expr::BoolExprPtr<K>;
using ResourceExprPtr = BoolExprPtr<ktlresource::TransformContext>;

// What every record shares: the counter and the logger.
struct RecordBase {
  FilterTelemetry telemetry;
  log::Logger logger;
};

class FilterSpanProcessor : public RecordBase {
 public:
  static Result<std::shared_ptr<const FilterSpanProcessor>> New(const Config& cfg, const processor::Settings& settings);

  // The batch filtered in place; the skip-processing sentinel when nothing is left; the combined
  // evaluation errors (logged as "failed processing traces").
  Result<ptrace::Traces> ProcessTraces(const Context& ctx, const ptrace::Traces& td) const;

  bool HasFilters() const { return !consumers.empty() || skipResourceExpr || skipSpanExpr || skipSpanEventExpr; }
  std::vector<Error> ProcessConditions(const Context& ctx, const ptrace::Traces& td) const;
  Error ProcessSkipExpression(const Context& ctx, const ptrace::Traces& td) const;

  std::vector<condition::TracesConsumer> consumers;
  ResourceExprPtr skipResourceExpr;
  BoolExprPtr<ktlspan::TransformContext> skipSpanExpr;
  BoolExprPtr<ktlspanevent::TransformContext> skipSpanEventExpr;
};

class FilterMetricProcessor : public RecordBase {
 public:
  static Result<std::shared_ptr<const FilterMetricProcessor>> New(const Config& cfg,
                                                                  const processor::Settings& settings);

  Result<pmetric::Metrics> ProcessMetrics(const Context& ctx, const pmetric::Metrics& md) const;

  bool HasFilters() const {
    return !consumers.empty() || skipResourceExpr || skipMetricExpr || skipDataPointExpr;
  }
  std::vector<Error> ProcessConditions(const Context& ctx, const pmetric::Metrics& md) const;
  Error ProcessSkipExpression(const Context& ctx, const pmetric::Metrics& md) const;

  std::vector<condition::MetricsConsumer> consumers;
  ResourceExprPtr skipResourceExpr;
  BoolExprPtr<ktlmetric::TransformContext> skipMetricExpr;
  BoolExprPtr<ktldatapoint::TransformContext> skipDataPointExpr;
};

class FilterLogProcessor : public RecordBase {
 public:
  static Result<std::shared_ptr<const FilterLogProcessor>> New(const Config& cfg, const processor::Settings& settings);

  Result<plog::Logs> ProcessLogs(const Context& ctx, const plog::Logs& ld) const;

  bool HasFilters() const { return !consumers.empty() || skipResourceExpr || skipLogRecordExpr; }
  std::vector<Error> ProcessConditions(const Context& ctx, const plog::Logs& ld) const;
  Error ProcessSkipExpression(const Context& ctx, const plog::Logs& ld) const;

  std::vector<condition::LogsConsumer> consumers;
  ResourceExprPtr skipResourceExpr;
  BoolExprPtr<ktllog::TransformContext> skipLogRecordExpr;
};

class FilterProfileProcessor : public RecordBase {
 public:
  static Result<std::shared_ptr<const FilterProfileProcessor>> New(const Config& cfg,
                                                                   const processor::Settings& settings);

  Result<pprofile::Profiles> ProcessProfiles(const Context& ctx, const pprofile::Profiles& pd) const;

  bool HasFilters() const { return !consumers.empty() || skipResourceExpr || skipProfileExpr; }
  std::vector<Error> ProcessConditions(const Context& ctx, const pprofile::Profiles& pd) const;
  Error ProcessSkipExpression(const Context& ctx, const pprofile::Profiles& pd) const;

  std::vector<condition::ProfilesConsumer> consumers;
  ResourceExprPtr skipResourceExpr;
  BoolExprPtr<ktlprofile::TransformContext> skipProfileExpr;
};

// The legacy resource expression of metrics: true for a resource that fails to match include's
// resource attributes or matches exclude's. With the gate filter.filtermetric.useKTLBridge on, the
// resource bridge builds it from the sides that have resource attributes. Absent when no side has
// any.
Result<ResourceExprPtr> NewSkipResExpr(const std::optional<filter::filterconfig::MetricMatchProperties>& include,
                                       const std::optional<filter::filterconfig::MetricMatchProperties>& exclude);
// True when the resource's attributes match the side's resource attributes; absent for an absent
// side or one without resource attributes. Its evaluation never fails.
Result<ResourceExprPtr> NewResExpr(const std::optional<filter::filterconfig::MetricMatchProperties>& properties);

}  // namespace kes::filterprocessor
