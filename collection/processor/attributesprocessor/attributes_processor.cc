/*
 * Applies one compiled set of attribute actions to the spans, log records or metric points that
 * the skip expression leaves. Each Process method gives ForEachSelected the steps down from
 * resource to scope to item, a builder for the context the expression is evaluated on, and a
 * callback that does the edit. Edits are made in place, so on success the batch returned is the
 * one passed in.
 */
#include "collection/processor/attributesprocessor/attributes_processor.h"

#include "collection/internal/filter/expr/select.h"

namespace kes::attributesprocessor {

namespace {

// Applies the actions to the attributes of every point of a list.
template <class Points>
void EditPoints(const attraction::AttrProc& proc, const Context& ctx, const log::Logger& logger, const Points& points) {
  // At yields a handle to the stored point, so the edit reaches the batch even though the list is
  // passed as const.
  for (int64_t i = 0; i < points.Len(); ++i) proc.Process(ctx, logger, points.At(i).Attributes());
}

}  // namespace

Result<ptrace::Traces> SpanAttributesProcessor::ProcessTraces(const Context& ctx, const ptrace::Traces& td) const {
  Error err = filter::expr::ForEachSelected(
      ctx, skip_expr_, td.ResourceSpans(), [](const ptrace::ResourceSpans& rs) { return rs.ScopeSpans(); },
      [](const ptrace::ScopeSpans& ss) { return ss.Spans(); },
      [](const ptrace::ResourceSpans& rs, const ptrace::ScopeSpans& ss, const ptrace::Span& span) {
        // The context holds the span with its scope and resource, so a condition can rest on any
        // of the three levels.
        return ktlspan::NewTransformContextPtr(rs, ss, span);
      },
      [&](const ptrace::Span& span) { attr_proc_.Process(ctx, logger_, span.Attributes()); });
  // The error result carries no batch; a caller that wants to see the partial edits has to look at
  // its own td.
  if (err) return err;
  return td;
}

Result<plog::Logs> LogAttributesProcessor::ProcessLogs(const Context& ctx, const plog::Logs& ld) const {
  Error err = filter::expr::ForEachSelected(
      ctx, skip_expr_, ld.ResourceLogs(), [](const plog::ResourceLogs& rl) { return rl.ScopeLogs(); },
      [](const plog::ScopeLogs& sl) { return sl.LogRecords(); },
      [](const plog::ResourceLogs& rl, const plog::ScopeLogs& sl, const plog::LogRecord& lr) {
        return ktllog::NewTransformContextPtr(rl, sl, lr);
      },
      [&](const plog::LogRecord& lr) { attr_proc_.Process(ctx, logger_, lr.Attributes()); });
  if (err) return err;
  return ld;
}

Result<pmetric::Metrics> MetricAttributesProcessor::ProcessMetrics(const Context& ctx,
                                                                   const pmetric::Metrics& md) const {
  // The expression is evaluated per metric and not per point, so a metric has either all of its
  // points edited or none.
  Error err = filter::expr::ForEachSelected(
      ctx, skip_expr_, md.ResourceMetrics(), [](const pmetric::ResourceMetrics& rm) { return rm.ScopeMetrics(); },
      [](const pmetric::ScopeMetrics& sm) { return sm.Metrics(); },
      [](const pmetric::ResourceMetrics& rm, const pmetric::ScopeMetrics& sm, const pmetric::Metric& m) {
        return ktlmetric::NewTransformContextPtr(rm, sm, m);
      },
      [&](const pmetric::Metric& m) {
        // Each kind keeps its points in a list of its own type, so the kind must be known before
        // the matching accessor is called.
        switch (m.Type()) {
          case pmetric::MetricTypeGauge:
            EditPoints(attr_proc_, ctx, logger_, m.Gauge().DataPoints());
            break;
          case pmetric::MetricTypeSum:
            EditPoints(attr_proc_, ctx, logger_, m.Sum().DataPoints());
            break;
          case pmetric::MetricTypeHistogram:
            EditPoints(attr_proc_, ctx, logger_, m.Histogram().DataPoints());
            break;
          case pmetric::MetricTypeExponentialHistogram:
            EditPoints(attr_proc_, ctx, logger_, m.ExponentialHistogram().DataPoints());
            break;
          case pmetric::MetricTypeSummary:
            EditPoints(attr_proc_, ctx, logger_, m.Summary().DataPoints());
            break;
          default:
            break;
        }
      });
  if (err) return err;
  return md;
}

}  // namespace kes::attributesprocessor
