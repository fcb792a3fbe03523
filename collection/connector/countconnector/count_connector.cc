/*
 * Turns a batch of spans, metrics, log records or profiles into a batch of count metrics. Each
 * consume method gives CountResources a callback that builds fresh counters for one input
 * resource, walks its scopes and items with ForEachItem, passes the items to Count and ends with
 * Emit, which appends to the shared output. Emit has to come last, since it reads the finished
 * counts and time window. Failures from the resources gather in one list, and Finish decides from
 * that list whether the output goes downstream.
 */
#include "collection/connector/countconnector/count_connector.h"

#include <fmt/format.h>

#include "collection/connector/countconnector/counter.h"
#include "collection/connector/countconnector/internal/metadata/metadata.h"
#include "collection/internal/pdatautil/metric_points.h"
#include "core/base/text.h"
#include "core/consumer/consumererror/consumererror.h"
#include "core/pdata/pprofile/dictionary.h"

namespace kes::countconnector {

namespace {

using namespace filter::filterktl;  // NOLINT: the context names of this file

// Runs one item through a counter with a pooled transform context of its section.
template <class K>
void Count(const Context& ctx, Counter<K>& counter, K* tctx, pcommon::Map item, pcommon::Map scope,
           pcommon::Map resource, std::vector<Error>& errs) {
  // The error is held until the context has been closed, so a failed evaluation gives its context
  // back just as a successful one does.
  Error err = counter.Update(ctx, item, scope, resource, *tctx);
  tctx->Close();
  // An error does not stop the walk: later items are still evaluated, so the batch's final error
  // can name several failures.
  if (err) errs.push_back(std::move(err));
}

// The output resource of one input resource, when any of its counters counted something: the
// resource's attributes and one scope named after this package holding every counter's metrics.
template <class... Counters>
void Emit(const pmetric::Metrics& out, const pcommon::Resource& resource, uint64_t now, const Counters&... counters) {
  // The fold is true only if no counter holds a count. With spans counted but no events, the
  // resource is still emitted.
  if ((counters.Empty() && ...)) return;
  auto rm = out.ResourceMetrics().AppendEmpty();
  resource.Attributes().CopyTo(rm.Resource().Attributes());
  auto sm = rm.ScopeMetrics().AppendEmpty();
  sm.Scope().SetName(metadata::kScopeName);
  (counters.AppendMetricsTo(sm.Metrics(), now), ...);
}

// fn(scope, item) for every item of a resource container, scopes and items in order; the
// containers' list accessors are given as member functions.
template <class Resource, class ScopesOf, class ItemsOf, class Fn>
void ForEachItem(const Resource& r, ScopesOf scopes_of, ItemsOf items_of, Fn&& fn) {
  // The accessors are member pointers, so one loop serves the four signals; for traces this call
  // is r.ScopeSpans() and the inner one scope.Spans().
  const auto scopes = (r.*scopes_of)();
  for (int64_t s = 0; s < scopes.Len(); ++s) {
    const auto scope = scopes.At(s);
    const auto items = (scope.*items_of)();
    for (int64_t i = 0; i < items.Len(); ++i) fn(scope, items.At(i));
  }
}

// The data points of one metric, in order; false for a metric of no kind.
template <class Fn>
bool ForEachDataPoint(const pmetric::Metric& m, Fn&& fn) {
  return collection::pdatautil::VisitDataPoints(m, false, [&](const auto& points) {
    for (int64_t i = 0; i < points.Len(); ++i) fn(points.At(i));
    // True whatever the number of points, so a gauge without points is not taken for a metric of
    // no kind.
    return true;
  });
}

}  // namespace

// Reads the injected clock rather than the system's, which lets a test fix the fallback time.
uint64_t CountBase::Now() const { return static_cast<uint64_t>(pcommon::NewTimestampFromTime(clock_->Now())); }

Error CountBase::Finish(const Context& ctx, const pmetric::Metrics& out, std::vector<Error>& errs) const {
  // A single failed item in any resource discards the counts of the other resources too, because
  // they share one output.
  if (Error err = Join(errs)) return consumererror::NewPermanent(err);
  // Reached also when nothing was counted; the next consumer then gets a batch with no resources.
  return next_->ConsumeMetrics(ctx, out);
}

Error TracesCount::ConsumeTraces(const Context& ctx, const ptrace::Traces& td) {
  return CountResources(ctx, td.ResourceSpans(), [&](const ptrace::ResourceSpans& rs, const auto& out, auto& errs) {
    // Built inside the callback, so neither counts nor time windows carry over from one resource
    // to the next.
    Counter<SpanContext> spans(defs_.spans);
    Counter<SpanEventContext> events(defs_.span_events);
    const auto res_attrs = rs.Resource().Attributes();
    ForEachItem(rs, &ptrace::ResourceSpans::ScopeSpans, &ptrace::ScopeSpans::Spans,
                [&](const auto& ss, const auto& span) {
                  // Times are reported before any condition is checked, so spans that do not match
                  // still widen the window. With spans 100-200 and 150-300 and only the first
                  // matching, the point reads 100-300.
                  spans.UpdateTimestamp(static_cast<uint64_t>(span.StartTimestamp()));
                  spans.UpdateTimestamp(static_cast<uint64_t>(span.EndTimestamp()));
                  const auto scope_attrs = ss.Scope().Attributes();
                  Count(ctx, spans, ktlspan::NewTransformContextPtr(rs, ss, span), span.Attributes(), scope_attrs,
                        res_attrs, errs);
                  // Events are visited even when their span failed its own conditions; the two
                  // sections count independently.
                  for (int64_t e = 0; e < span.Events().Len(); ++e) {
                    const auto event = span.Events().At(e);
                    // Goes to the events counter alone: an event at 400 leaves a span window of
                    // 100-300 as it is.
                    events.UpdateTimestamp(static_cast<uint64_t>(event.Timestamp()));
                    // The span is part of the context, so conditions can refer to it, but its
                    // attributes are not among the three maps searched for splitting attributes.
                    Count(ctx, events, ktlspanevent::NewTransformContextPtr(rs, ss, span, event), event.Attributes(),
                          scope_attrs, res_attrs, errs);
                  }
                });
    Emit(out, rs.Resource(), Now(), spans, events);
  });
}

Error MetricsCount::ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) {
  // Metrics carry no attributes of their own here, and Config::Validate rejects attributes in that
  // section. Count still needs an item map, so one empty map serves the whole batch.
  const auto no_attributes = pcommon::NewMap();
  return CountResources(
      ctx, md.ResourceMetrics(), [&](const pmetric::ResourceMetrics& rm, const auto& out, auto& errs) {
        Counter<MetricContext> metrics(defs_.metrics);
        Counter<DataPointContext> points(defs_.data_points);
        const auto res_attrs = rm.Resource().Attributes();
        ForEachItem(rm, &pmetric::ResourceMetrics::ScopeMetrics, &pmetric::ScopeMetrics::Metrics,
                    [&](const auto& sm, const pmetric::Metric& m) {
                      const auto scope_attrs = sm.Scope().Attributes();
                      // No UpdateTimestamp call precedes this one, which is why metric counts are
                      // stamped with the current time.
                      Count(ctx, metrics, ktlmetric::NewTransformContextPtr(rm, sm, m), no_attributes, scope_attrs,
                            res_attrs, errs);
                      const bool has_kind = ForEachDataPoint(m, [&](const auto& dp) {
                        points.UpdateTimestamp(static_cast<uint64_t>(dp.Timestamp()));
                        Count(ctx, points, ktldatapoint::NewTransformContextPtr(rm, sm, m, ktldatapoint::DataPoint(dp)),
                              dp.Attributes(), scope_attrs, res_attrs, errs);
                      });
                      // The metric itself has already been counted at this point, but the error
                      // makes Finish drop the whole output.
                      if (!has_kind) {
                        errs.push_back(NewError(fmt::format("metric {}: invalid metric type: {}", text::Quote(m.Name()),
                                                            pmetric::String(m.Type()))));
                      }
                    });
        Emit(out, rm.Resource(), Now(), metrics, points);
      });
}

Error LogsCount::ConsumeLogs(const Context& ctx, const plog::Logs& ld) {
  return CountResources(ctx, ld.ResourceLogs(), [&](const plog::ResourceLogs& rl, const auto& out, auto& errs) {
    Counter<LogContext> logs(defs_.logs);
    ForEachItem(rl, &plog::ResourceLogs::ScopeLogs, &plog::ScopeLogs::LogRecords, [&](const auto& sl, const auto& r) {
      // Uses the record's own time and not its observed time, so a record with only the latter
      // leaves the window unchanged.
      logs.UpdateTimestamp(static_cast<uint64_t>(r.Timestamp()));
      Count(ctx, logs, ktllog::NewTransformContextPtr(rl, sl, r), r.Attributes(), sl.Scope().Attributes(),
            rl.Resource().Attributes(), errs);
    });
    Emit(out, rl.Resource(), Now(), logs);
  });
}

Error ProfilesCount::ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) {
  // The dictionary belongs to the batch, not to a resource, so it is fetched once for the profiles
  // of all resources.
  const auto dictionary = pd.Dictionary();
  return CountResources(
      ctx, pd.ResourceProfiles(), [&](const pprofile::ResourceProfiles& rp, const auto& out, auto& errs) {
        Counter<ProfileContext> profiles(defs_.profiles);
        ForEachItem(rp, &pprofile::ResourceProfiles::ScopeProfiles, &pprofile::ScopeProfiles::Profiles,
                    [&](const auto& sp, const auto& profile) {
                      profiles.UpdateTimestamp(static_cast<uint64_t>(profile.Time()));
                      // Profiles refer to their attributes by index into the shared table, so a
                      // map has to be built before the lookup. An index outside the table fails
                      // here.
                      auto attrs = pprofile::FromAttributeIndices(dictionary.AttributeTable(), profile, dictionary);
                      if (!attrs.ok()) {
                        errs.push_back(attrs.error());
                        // Leaves only this profile's callback; the walk goes on with the next
                        // profile.
                        return;
                      }
                      Count(ctx, profiles, ktlprofile::NewTransformContextPtr(rp, sp, profile, dictionary), *attrs,
                            sp.Scope().Attributes(), rp.Resource().Attributes(), errs);
                    });
        Emit(out, rp.Resource(), Now(), profiles);
      });
}

}  // namespace kes::countconnector
