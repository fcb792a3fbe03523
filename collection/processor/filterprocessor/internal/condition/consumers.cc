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

}  // namespace

Error LogsConsumer::ConsumeLogs(const Context& ctx, const plog::Logs& ld) const {
  std::vector<Error> errs;
  WalkResources(
      ctx, resource_expr_, scope_expr_, log_expr_ != nullptr, ld.ResourceLogs(),
      [](const plog::ResourceLogs& rl) { return rl.ScopeLogs(); },
      [&](const plog::ResourceLogs& rl, const plog::ScopeLogs& sl) {
        if (log_expr_) {
          RemoveMatching(log_expr_, ctx, sl.LogRecords(),
                         [&](plog::LogRecord lr) { return ktllog::NewTransformContextPtr(rl, sl, lr); }, errs);
        }
        return sl.LogRecords().Len();
      },
      errs);
  return CallResult(ld.ResourceLogs().Len(), errs);
}

Error ProfilesConsumer::ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) const {
  std::vector<Error> errs;
  pprofile::ProfilesDictionary dictionary = pd.Dictionary();
  WalkResources(
      ctx, resource_expr_, scope_expr_, profile_expr_ != nullptr, pd.ResourceProfiles(),
      [](const pprofile::ResourceProfiles& rp) { return rp.ScopeProfiles(); },
      [&](const pprofile::ResourceProfiles& rp, const pprofile::ScopeProfiles& sp) {
        if (profile_expr_) {
          RemoveMatching(
              profile_expr_, ctx, sp.Profiles(),
              [&](pprofile::Profile p) { return ktlprofile::NewTransformContextPtr(rp, sp, p, dictionary); }, errs);
        }
        return sp.Profiles().Len();
      },
      errs);
  return CallResult(pd.ResourceProfiles().Len(), errs);
}

Error TracesConsumer::ConsumeTraces(const Context& ctx, const ptrace::Traces& td) const {
  std::vector<Error> errs;
  WalkResources(
      ctx, resource_expr_, scope_expr_, span_expr_ != nullptr || span_event_expr_ != nullptr, td.ResourceSpans(),
      [](const ptrace::ResourceSpans& rs) { return rs.ScopeSpans(); },
      [&](const ptrace::ResourceSpans& rs, const ptrace::ScopeSpans& ss) {
        ss.Spans().RemoveIf([&](ptrace::Span span) {
          if (span_expr_) {
            Outcome o = Test(span_expr_, ctx, [&] { return ktlspan::NewTransformContextPtr(rs, ss, span); }, errs);
            if (o != Outcome::kNotMatched) return o == Outcome::kMatched;
          }
          if (span_event_expr_) {
            // The span stays, also when all its events are removed.
            RemoveMatching(span_event_expr_, ctx, span.Events(),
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
      ctx, resource_expr_, scope_expr_, metric_expr_ != nullptr || data_point_expr_ != nullptr, md.ResourceMetrics(),
      [](const pmetric::ResourceMetrics& rm) { return rm.ScopeMetrics(); },
      [&](const pmetric::ResourceMetrics& rm, const pmetric::ScopeMetrics& sm) {
        sm.Metrics().RemoveIf([&](pmetric::Metric metric) {
          if (metric_expr_) {
            Outcome o = Test(metric_expr_, ctx, [&] { return ktlmetric::NewTransformContextPtr(rm, sm, metric); }, errs);
            if (o != Outcome::kNotMatched) return o == Outcome::kMatched;
          }
          if (!data_point_expr_) return false;
          Error err;
          int64_t left = 0;
          auto handle = [&](const auto& points) {
            err = HandleDataPoints(data_point_expr_, ctx, rm, sm, metric, points);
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
