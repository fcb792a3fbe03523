// The drop walks of the consumer records: resource containers, scope containers, items and
// sub-items in storage order, removed in place.

#include "collection/processor/filterprocessor/internal/condition/condition.h"
#include "core/processor/processorhelper/processorhelper.h"

namespace kes::filterprocessor::condition {
namespace {

using filter::expr::BoolExprPtr;

enum class Outcome { kFailed, kMatched, kNotMatched };

// Evaluates expr on a transform context taken from its pool by take() and closed again before the
// walk goes deeper. A failure is appended to errs.
template <class K, class Take>
Outcome Test(const BoolExprPtr<K>& expr, const Context& ctx, Take take, std::vector<Error>& errs) {
  K* tctx = take();
  auto matched = expr->Eval(ctx, *tctx);
  tctx->Close();
  if (!matched.ok()) {
    errs.push_back(matched.error());
    return Outcome::kFailed;
  }
  return *matched ? Outcome::kMatched : Outcome::kNotMatched;
}

// Removes every element of list that expr matches; a failed element stays.
template <class K, class List, class Take>
void RemoveMatching(const BoolExprPtr<K>& expr, const Context& ctx, const List& list, Take take,
                    std::vector<Error>& errs) {
  list.RemoveIf([&](auto item) { return Test(expr, ctx, [&] { return take(item); }, errs) == Outcome::kMatched; });
}

// The resource and scope levels every signal shares. scopes_of(rc) gives a resource container's
// scope containers; walk_items(rc, sc) walks a scope container's items when an item expression is
// set and returns how many items are left. walk_scopes and walk_items_on say whether any
// expression below the resource, or below the scope, is set.
template <class ResourceSlice, class ScopesOf, class WalkItems>
void WalkResources(const Context& ctx, const BoolExprPtr<ResourceContext>& resource_expr,
                   const BoolExprPtr<ScopeContext>& scope_expr, bool walk_items_on, const ResourceSlice& resources,
                   ScopesOf scopes_of, WalkItems walk_items, std::vector<Error>& errs) {
  resources.RemoveIf([&](auto rc) {
    if (resource_expr) {
      Outcome o = Test(resource_expr, ctx, [&] { return ktlresource::NewTransformContextPtr(rc.Resource(), rc); }, errs);
      if (o != Outcome::kNotMatched) return o == Outcome::kMatched;
    }
    auto scopes = scopes_of(rc);
    if (scope_expr || walk_items_on) {
      scopes.RemoveIf([&](auto sc) {
        if (scope_expr) {
          Outcome o = Test(
              scope_expr, ctx, [&] { return ktlscope::NewTransformContextPtr(sc.Scope(), rc.Resource(), sc, rc); }, errs);
          if (o != Outcome::kNotMatched) return o == Outcome::kMatched;
        }
        return walk_items(rc, sc) == 0;
      });
    }
    return scopes.Len() == 0;
  });
}

Error CallResult(int64_t resources_left, const std::vector<Error>& errs) {
  if (resources_left == 0) return processorhelper::ErrSkipRestOfPipeline();
  return Join(errs, "; ");
}

// The data points of one metric: the matched ones are removed; the errors of this list, joined.
template <class Points>
Error HandleDataPoints(const BoolExprPtr<DataPointContext>& expr, const Context& ctx, pmetric::ResourceMetrics rm,
                       pmetric::ScopeMetrics sm, pmetric::Metric metric, const Points& points) {
  std::vector<Error> errs;
  RemoveMatching(expr, ctx, points, [&](auto dp) {
    return ktldatapoint::NewTransformContextPtr(rm, sm, metric, ktldatapoint::DataPoint(dp));
  }, errs);
  return Join(errs, "; ");
}

// The walk of signals with one item level (logs, profiles): items_of(sc) gives a scope
// container's items, take(rc, sc, item) the item's transform context.
template <class K, class ResourceSlice, class ScopesOf, class ItemsOf, class Take>
Error ConsumeItems(const Context& ctx, const BoolExprPtr<ResourceContext>& resource_expr,
                   const BoolExprPtr<ScopeContext>& scope_expr, const BoolExprPtr<K>& item_expr,
                   const ResourceSlice& resources, ScopesOf scopes_of, ItemsOf items_of, Take take) {
  std::vector<Error> errs;
  WalkResources(
      ctx, resource_expr, scope_expr, item_expr != nullptr, resources, scopes_of,
      [&](const auto& rc, const auto& sc) {
        auto items = items_of(sc);
        if (item_expr) RemoveMatching(item_expr, ctx, items, [&](auto item) { return take(rc, sc, item); }, errs);
        return items.Len();
      },
      errs);
  return CallResult(resources.Len(), errs);
}

}  // namespace

Error LogsConsumer::ConsumeLogs(const Context& ctx, const plog::Logs& ld) const {
  return ConsumeItems(
      ctx, resource_expr(), scope_expr(), log_expr(), ld.ResourceLogs(),
      [](const plog::ResourceLogs& rl) { return rl.ScopeLogs(); },
      [](const plog::ScopeLogs& sl) { return sl.LogRecords(); },
      [](const plog::ResourceLogs& rl, const plog::ScopeLogs& sl, plog::LogRecord lr) {
        return ktllog::NewTransformContextPtr(rl, sl, lr);
      });
}

Error ProfilesConsumer::ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) const {
  pprofile::ProfilesDictionary dictionary = pd.Dictionary();
  return ConsumeItems(
      ctx, resource_expr(), scope_expr(), profile_expr(), pd.ResourceProfiles(),
      [](const pprofile::ResourceProfiles& rp) { return rp.ScopeProfiles(); },
      [](const pprofile::ScopeProfiles& sp) { return sp.Profiles(); },
      [&](const pprofile::ResourceProfiles& rp, const pprofile::ScopeProfiles& sp, pprofile::Profile p) {
        return ktlprofile::NewTransformContextPtr(rp, sp, p, dictionary);
      });
}

Error TracesConsumer::ConsumeTraces(const Context& ctx, const ptrace::Traces& td) const {
  std::vector<Error> errs;
  WalkResources(
      ctx, resource_expr(), scope_expr(), span_expr() != nullptr || span_event_expr() != nullptr, td.ResourceSpans(),
      [](const ptrace::ResourceSpans& rs) { return rs.ScopeSpans(); },
      [&](const ptrace::ResourceSpans& rs, const ptrace::ScopeSpans& ss) {
        ss.Spans().RemoveIf([&](ptrace::Span span) {
          if (span_expr()) {
            Outcome o = Test(span_expr(), ctx, [&] { return ktlspan::NewTransformContextPtr(rs, ss, span); }, errs);
            if (o != Outcome::kNotMatched) return o == Outcome::kMatched;
          }
          if (span_event_expr()) {
            // The span stays, also when all its events are removed.
            RemoveMatching(span_event_expr(), ctx, span.Events(),
                           [&](ptrace::SpanEvent ev) { return ktlspanevent::NewTransformContextPtr(rs, ss, span, ev); },
                           errs);
          }
          return false;
        });
        return ss.Spans().Len();
      },
      errs);
  return CallResult(td.ResourceSpans().Len(), errs);
}

Error MetricsConsumer::ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) const {
  std::vector<Error> errs;
  WalkResources(
      ctx, resource_expr(), scope_expr(), metric_expr() != nullptr || data_point_expr() != nullptr, md.ResourceMetrics(),
      [](const pmetric::ResourceMetrics& rm) { return rm.ScopeMetrics(); },
      [&](const pmetric::ResourceMetrics& rm, const pmetric::ScopeMetrics& sm) {
        sm.Metrics().RemoveIf([&](pmetric::Metric metric) {
          if (metric_expr()) {
            Outcome o = Test(metric_expr(), ctx, [&] { return ktlmetric::NewTransformContextPtr(rm, sm, metric); }, errs);
            if (o != Outcome::kNotMatched) return o == Outcome::kMatched;
          }
          if (!data_point_expr()) return false;
          Error err;
          int64_t left = 0;
          auto handle = [&](const auto& points) {
            err = HandleDataPoints(data_point_expr(), ctx, rm, sm, metric, points);
            left = points.Len();
          };
          switch (metric.Type()) {
            case pmetric::MetricTypeGauge:
              handle(metric.Gauge().DataPoints());
              break;
            case pmetric::MetricTypeSum:
              handle(metric.Sum().DataPoints());
              break;
            case pmetric::MetricTypeHistogram:
              handle(metric.Histogram().DataPoints());
              break;
            case pmetric::MetricTypeExponentialHistogram:
              handle(metric.ExponentialHistogram().DataPoints());
              break;
            case pmetric::MetricTypeSummary:
              handle(metric.Summary().DataPoints());
              break;
            default:
              return false;  // a metric without data is kept
          }
          if (err) {
            errs.push_back(err);
            return false;
          }
          return left == 0;
        });
        return sm.Metrics().Len();
      },
      errs);
  return CallResult(md.ResourceMetrics().Len(), errs);
}

}  // namespace kes::filterprocessor::condition
