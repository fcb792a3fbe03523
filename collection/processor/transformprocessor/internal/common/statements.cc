/*
 * Walks a batch of traces, metrics, logs or profiles and passes the items of a record's context to
 * Apply, which its base class Group supplies. A Consume method first calls BeginWalk for the
 * settings of this batch, then descends through nested ForEach calls from resource containers to
 * scope containers and, for the finer contexts, on to spans, events, metrics, points, exemplars,
 * log records or profiles. The innermost lambda builds a transform context from the item and the
 * containers around it. An error travels back out through the same lambdas, so every enclosing
 * loop stops as well.
 */
#include "collection/processor/transformprocessor/internal/common/statements.h"

#include <algorithm>
#include <type_traits>

namespace kes::transformprocessor::common {

namespace {

// Calls fn on the items the list holds now, in order; items appended meanwhile are not visited,
// and a list that shrinks ends the walk at its new end. The first error ends the walk.
template <class Slice, class Fn>
Error ForEach(const Slice& list, Fn&& fn) {
  // The length is taken before the first call and read again on each turn. With 3 items, an append
  // that makes 4 still ends the walk after index 2, while a removal that leaves 2 ends it before
  // index 2 and keeps At() in range.
  const int64_t n = list.Len();
  for (int64_t i = 0; i < n && i < list.Len(); ++i) {
    if (Error err = fn(list.At(i))) return err;
  }
  return Error();
}

// The resource list of each signal and the scope list of each resource container.
ptrace::ResourceSpansSlice Resources(const ptrace::Traces& td) { return td.ResourceSpans(); }
// The templates below reach these overloads by unqualified name. They have to be declared ahead of
// those templates, because argument-dependent lookup searches the namespaces of the data types,
// not this one.
pmetric::ResourceMetricsSlice Resources(const pmetric::Metrics& md) { return md.ResourceMetrics(); }
plog::ResourceLogsSlice Resources(const plog::Logs& ld) { return ld.ResourceLogs(); }
pprofile::ResourceProfilesSlice Resources(const pprofile::Profiles& pd) { return pd.ResourceProfiles(); }
ptrace::ScopeSpansSlice Scopes(const ptrace::ResourceSpans& rs) { return rs.ScopeSpans(); }
pmetric::ScopeMetricsSlice Scopes(const pmetric::ResourceMetrics& rm) { return rm.ScopeMetrics(); }
plog::ScopeLogsSlice Scopes(const plog::ResourceLogs& rl) { return rl.ScopeLogs(); }
pprofile::ScopeProfilesSlice Scopes(const pprofile::ResourceProfiles& rp) { return rp.ScopeProfiles(); }

// fn(resource container, scope container) for every scope container of the batch.
template <class Data, class Fn>
Error ForEachScope(const Data& data, Fn&& fn) {
  // The scope list is fetched only when its resource container is reached, so its length is fixed
  // at that moment and not at the start of the batch.
  return ForEach(Resources(data), [&](const auto& r) {
    return ForEach(Scopes(r), [&](const auto& s) { return fn(r, s); });
  });
}

// fn(point) for every data point of the metric, by the metric's type.
template <class Fn>
Error ForEachDataPoint(const pmetric::Metric& m, Fn&& fn) {
  // The branches pass points of different types, so fn must be callable with each of them; callers
  // use generic lambdas.
  switch (m.Type()) {
    case pmetric::MetricTypeGauge:
      return ForEach(m.Gauge().DataPoints(), fn);
    case pmetric::MetricTypeSum:
      return ForEach(m.Sum().DataPoints(), fn);
    case pmetric::MetricTypeHistogram:
      return ForEach(m.Histogram().DataPoints(), fn);
    case pmetric::MetricTypeExponentialHistogram:
      return ForEach(m.ExponentialHistogram().DataPoints(), fn);
    case pmetric::MetricTypeSummary:
      return ForEach(m.Summary().DataPoints(), fn);
    default:
      // A metric of any other type has no points to visit. Returning success lets the walk go on
      // to the next metric, where an error would end the batch.
      return Error();
  }
}

// fn(resource container, scope container, metric) for every metric of the batch.
template <class Fn>
Error ForEachMetric(const pmetric::Metrics& md, Fn&& fn) {
  return ForEachScope(md, [&](const pmetric::ResourceMetrics& rm, const pmetric::ScopeMetrics& sm) {
    return ForEach(sm.Metrics(), [&](const pmetric::Metric& m) { return fn(rm, sm, m); });
  });
}

// fn(resource container, scope container, span) for every span of the batch.
template <class Fn>
Error ForEachSpan(const ptrace::Traces& td, Fn&& fn) {
  return ForEachScope(td, [&](const ptrace::ResourceSpans& rs, const ptrace::ScopeSpans& ss) {
    return ForEach(ss.Spans(), [&](const ptrace::Span& span) { return fn(rs, ss, span); });
  });
}

}  // namespace

// The resource and scope records walk every signal alike.
namespace {
// BeginWalk and Apply are protected in Group, so these free functions cannot call them. The
// record's own method passes a lambda that does.
template <class Data>
Error ApplyToResources(const Data& data, const std::function<Error(ktlresource::TransformContext*)>& apply) {
  return ForEach(Resources(data), [&](const auto& r) {
    // The context is handed over as a raw pointer, and apply must close it on every path;
    // Group::Apply does so.
    return apply(ktlresource::NewTransformContextPtr(r.Resource(), r));
  });
}
template <class Data>
Error ApplyToScopes(const Data& data, const std::function<Error(ktlscope::TransformContext*)>& apply) {
  return ForEachScope(data, [&](const auto& r, const auto& s) {
    // The arguments run from the inside out here: scope, resource, scope container, resource
    // container. The span, metric, log and profile contexts take the outer container first.
    return apply(ktlscope::NewTransformContextPtr(s.Scope(), r.Resource(), s, r));
  });
}
}  // namespace

Error ResourceStatements::ConsumeTraces(const kes::Context& ctx, const ptrace::Traces& td) const {
  // Walk keeps a reference to ctx, so it must not outlive this call. The lambdas may capture it by
  // reference because the walk finishes before the method returns.
  const Walk w = BeginWalk(ctx);
  return ApplyToResources(td, [&](ktlresource::TransformContext* t) { return Apply(w, t); });
}
Error ResourceStatements::ConsumeMetrics(const kes::Context& ctx, const pmetric::Metrics& md) const {
  const Walk w = BeginWalk(ctx);
  return ApplyToResources(md, [&](ktlresource::TransformContext* t) { return Apply(w, t); });
}
Error ResourceStatements::ConsumeLogs(const kes::Context& ctx, const plog::Logs& ld) const {
  const Walk w = BeginWalk(ctx);
  return ApplyToResources(ld, [&](ktlresource::TransformContext* t) { return Apply(w, t); });
}
Error ResourceStatements::ConsumeProfiles(const kes::Context& ctx, const pprofile::Profiles& pd) const {
  const Walk w = BeginWalk(ctx);
  return ApplyToResources(pd, [&](ktlresource::TransformContext* t) { return Apply(w, t); });
}

Error ScopeStatements::ConsumeTraces(const kes::Context& ctx, const ptrace::Traces& td) const {
  const Walk w = BeginWalk(ctx);
  // Statements run per scope container, not per resource: two resources with 3 and 0 scope
  // containers give 3 contexts, and the second resource is never seen by this record.
  return ApplyToScopes(td, [&](ktlscope::TransformContext* t) { return Apply(w, t); });
}
Error ScopeStatements::ConsumeMetrics(const kes::Context& ctx, const pmetric::Metrics& md) const {
  const Walk w = BeginWalk(ctx);
  return ApplyToScopes(md, [&](ktlscope::TransformContext* t) { return Apply(w, t); });
}
Error ScopeStatements::ConsumeLogs(const kes::Context& ctx, const plog::Logs& ld) const {
  const Walk w = BeginWalk(ctx);
  return ApplyToScopes(ld, [&](ktlscope::TransformContext* t) { return Apply(w, t); });
}
Error ScopeStatements::ConsumeProfiles(const kes::Context& ctx, const pprofile::Profiles& pd) const {
  const Walk w = BeginWalk(ctx);
  return ApplyToScopes(pd, [&](ktlscope::TransformContext* t) { return Apply(w, t); });
}

Error TraceStatements::ConsumeTraces(const kes::Context& ctx, const ptrace::Traces& td) const {
  const Walk w = BeginWalk(ctx);
  return ForEachSpan(td, [&](const ptrace::ResourceSpans& rs, const ptrace::ScopeSpans& ss, const ptrace::Span& span) {
    return Apply(w, ktlspan::NewTransformContextPtr(rs, ss, span));
  });
}

Error SpanEventStatements::ConsumeTraces(const kes::Context& ctx, const ptrace::Traces& td) const {
  const Walk w = BeginWalk(ctx);
  return ForEachSpan(td, [&](const ptrace::ResourceSpans& rs, const ptrace::ScopeSpans& ss, const ptrace::Span& span) {
    // A span without events yields no context, so neither the condition nor the statements run for
    // it.
    return ForEach(span.Events(), [&](const ptrace::SpanEvent& event) {
      return Apply(w, ktlspanevent::NewTransformContextPtr(rs, ss, span, event));
    });
  });
}

Error MetricStatements::ConsumeMetrics(const kes::Context& ctx, const pmetric::Metrics& md) const {
  const Walk w = BeginWalk(ctx);
  return ForEachMetric(md, [&](const pmetric::ResourceMetrics& rm, const pmetric::ScopeMetrics& sm,
                               const pmetric::Metric& m) {
    return Apply(w, ktlmetric::NewTransformContextPtr(rm, sm, m));
  });
}

Error DataPointStatements::ConsumeMetrics(const kes::Context& ctx, const pmetric::Metrics& md) const {
  const Walk w = BeginWalk(ctx);
  return ForEachMetric(md, [&](const pmetric::ResourceMetrics& rm, const pmetric::ScopeMetrics& sm,
                               const pmetric::Metric& m) {
    return ForEachDataPoint(m, [&](const auto& dp) {
      // Wrapping the point in ktldatapoint::DataPoint gives the different point types one form, so
      // a single context type and one parsed group serve them all.
      return Apply(w, ktldatapoint::NewTransformContextPtr(rm, sm, m, ktldatapoint::DataPoint(dp)));
    });
  });
}

Error ExemplarStatements::ConsumeMetrics(const kes::Context& ctx, const pmetric::Metrics& md) const {
  const Walk w = BeginWalk(ctx);
  return ForEachMetric(md, [&](const pmetric::ResourceMetrics& rm, const pmetric::ScopeMetrics& sm,
                               const pmetric::Metric& m) {
    return ForEachDataPoint(m, [&](const auto& dp) -> Error {
      // The test must be made at compile time: the discarded branch is not instantiated, so
      // Exemplars() is never required of a summary point. The decay is needed because decltype(dp)
      // is a const reference, which would never equal the plain type.
      if constexpr (std::is_same_v<std::decay_t<decltype(dp)>, pmetric::SummaryDataPoint>) {
        return Error();
      } else {
        return ForEach(dp.Exemplars(), [&](const pmetric::Exemplar& ex) {
          return Apply(w, ktlexemplar::NewTransformContextPtr(rm, sm, m, ktlexemplar::DataPoint(dp), ex));
        });
      }
    });
  });
}

Error LogStatements::ConsumeLogs(const kes::Context& ctx, const plog::Logs& ld) const {
  const Walk w = BeginWalk(ctx);
  return ForEachScope(ld, [&](const plog::ResourceLogs& rl, const plog::ScopeLogs& sl) {
    // Log records sit directly under the scope container, so this walk is one level shallower than
    // the one for span events.
    return ForEach(sl.LogRecords(), [&](const plog::LogRecord& lr) {
      return Apply(w, ktllog::NewTransformContextPtr(rl, sl, lr));
    });
  });
}

Error ProfileStatements::ConsumeProfiles(const kes::Context& ctx, const pprofile::Profiles& pd) const {
  const Walk w = BeginWalk(ctx);
  // The dictionary belongs to the whole batch rather than to a resource or scope container, so it
  // is fetched once before the walk and passed to every profile's context.
  const pprofile::ProfilesDictionary dictionary = pd.Dictionary();
  return ForEachScope(pd, [&](const pprofile::ResourceProfiles& rp, const pprofile::ScopeProfiles& sp) {
    return ForEach(sp.Profiles(), [&](const pprofile::Profile& p) {
      return Apply(w, ktlprofile::NewTransformContextPtr(rp, sp, p, dictionary));
    });
  });
}

}  // namespace kes::transformprocessor::common
