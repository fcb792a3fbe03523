// The attributes processor's behaviour: one record per signal holding the compiled actions and the
// skip expression, built once at create and only read afterwards (any number of pipeline threads
// call one record at once; each call edits data it alone holds).
#pragma once

#include <utility>

#include "collection/internal/coreinternal/attraction/attraction.h"
#include "collection/internal/filter/expr/expr.h"
#include "collection/pkg/ktl/contexts/ktllog/ktllog.h"
#include "collection/pkg/ktl/contexts/ktlmetric/ktlmetric.h"
#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/log/logger.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::attributesprocessor {

// The parts every signal's record holds: the component's logger, the compiled actions and the
// skip expression over the signal's transform context (none: every item is edited).
template <class K>
class AttributesRecord {
 public:
  AttributesRecord(log::Logger logger, attraction::AttrProc attr_proc, filter::expr::BoolExprPtr<K> skip_expr)
      : logger_(std::move(logger)), attr_proc_(std::move(attr_proc)), skip_expr_(std::move(skip_expr)) {}

 protected:
  log::Logger logger_;
  attraction::AttrProc attr_proc_;
  filter::expr::BoolExprPtr<K> skip_expr_;
};

// Edits the attributes of every span the skip expression leaves. An evaluation error ends the
// call with that error; the spans edited before it stay edited.
class SpanAttributesProcessor final : public AttributesRecord<ktlspan::TransformContext> {
 public:
  using AttributesRecord::AttributesRecord;
  Result<ptrace::Traces> ProcessTraces(const Context& ctx, const ptrace::Traces& td) const;
};

// The same for log records.
class LogAttributesProcessor final : public AttributesRecord<ktllog::TransformContext> {
 public:
  using AttributesRecord::AttributesRecord;
  Result<plog::Logs> ProcessLogs(const Context& ctx, const plog::Logs& ld) const;
};

// Selection per metric; a selected metric has the attributes of each of its data points edited,
// whatever its kind (an empty metric has none).
class MetricAttributesProcessor final : public AttributesRecord<ktlmetric::TransformContext> {
 public:
  using AttributesRecord::AttributesRecord;
  Result<pmetric::Metrics> ProcessMetrics(const Context& ctx, const pmetric::Metrics& md) const;
};

}  // namespace kes::attributesprocessor
