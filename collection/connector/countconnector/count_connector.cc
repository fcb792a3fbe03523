#include "collection/connector/countconnector/count_connector.h"

#include <fmt/format.h>

#include "collection/connector/countconnector/counter.h"
#include "collection/connector/countconnector/internal/metadata/metadata.h"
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
  Error err = counter.Update(ctx, item, scope, resource, *tctx);
  tctx->Close();
  if (err) errs.push_back(std::move(err));
}

// The output resource of one input resource, when any of its counters counted something: the
// resource's attributes and one scope named after this package holding every counter's metrics.
template <class... Counters>
void Emit(const pmetric::Metrics& out, const pcommon::Resource& resource, uint64_t now, const Counters&... counters) {
  if ((counters.Empty() && ...)) return;
  auto rm = out.ResourceMetrics().AppendEmpty();
  resource.Attributes().CopyTo(rm.Resource().Attributes());
  auto sm = rm.ScopeMetrics().AppendEmpty();
  sm.Scope().SetName(metadata::kScopeName);
  (counters.AppendMetricsTo(sm.Metrics(), now), ...);
}

// The data points of one metric, in order; false for a metric of no kind.
template <class Fn>
bool ForEachDataPoint(const pmetric::Metric& m, Fn&& fn) {
  auto each = [&](const auto& points) {
    for (int64_t i = 0; i < points.Len(); ++i) fn(points.At(i));
    return true;
  };
  switch (m.Type()) {
    case pmetric::MetricTypeGauge:
      return each(m.Gauge().DataPoints());
    case pmetric::MetricTypeSum:
      return each(m.Sum().DataPoints());
    case pmetric::MetricTypeHistogram:
      return each(m.Histogram().DataPoints());
    case pmetric::MetricTypeExponentialHistogram:
      return each(m.ExponentialHistogram().DataPoints());
    case pmetric::MetricTypeSummary:
      return each(m.Summary().DataPoints());
    default:
      return false;
  }
}

}  // namespace

uint64_t CountBase::Now() const {
  return static_cast<uint64_t>(pcommon::NewTimestampFromTime(clock_->Now()));
}

Error CountBase::Finish(const Context& ctx, const pmetric::Metrics& out, std::vector<Error>& errs) const {
  if (Error err = Join(errs)) return consumererror::NewPermanent(err);
  return next_->ConsumeMetrics(ctx, out);
}

Error TracesCount::ConsumeTraces(const Context& ctx, const ptrace::Traces& td) {
  const pmetric::Metrics out = pmetric::NewMetrics();
  const auto resources = td.ResourceSpans();
  out.ResourceMetrics().EnsureCapacity(resources.Len());
  std::vector<Error> errs;
  for (int64_t r = 0; r < resources.Len(); ++r) {
    const auto rs = resources.At(r);
    Counter<SpanContext> spans(defs_.spans);
    Counter<SpanEventContext> events(defs_.span_events);
    const auto res_attrs = rs.Resource().Attributes();
    for (int64_t s = 0; s < rs.ScopeSpans().Len(); ++s) {
      const auto ss = rs.ScopeSpans().At(s);
      const auto scope_attrs = ss.Scope().Attributes();
      for (int64_t i = 0; i < ss.Spans().Len(); ++i) {
        const auto span = ss.Spans().At(i);
        spans.UpdateTimestamp(static_cast<uint64_t>(span.StartTimestamp()));
        spans.UpdateTimestamp(static_cast<uint64_t>(span.EndTimestamp()));
        Count(ctx, spans, ktlspan::NewTransformContextPtr(rs, ss, span), span.Attributes(), scope_attrs, res_attrs,
              errs);
        for (int64_t e = 0; e < span.Events().Len(); ++e) {
          const auto event = span.Events().At(e);
          events.UpdateTimestamp(static_cast<uint64_t>(event.Timestamp()));
          Count(ctx, events, ktlspanevent::NewTransformContextPtr(rs, ss, span, event), event.Attributes(),
                scope_attrs, res_attrs, errs);
        }
      }
    }
    Emit(out, rs.Resource(), Now(), spans, events);
  }
  return Finish(ctx, out, errs);
}

Error MetricsCount::ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) {
  const pmetric::Metrics out = pmetric::NewMetrics();
  const auto resources = md.ResourceMetrics();
  out.ResourceMetrics().EnsureCapacity(resources.Len());
  std::vector<Error> errs;
  const auto no_attributes = pcommon::NewMap();
  for (int64_t r = 0; r < resources.Len(); ++r) {
    const auto rm = resources.At(r);
    Counter<MetricContext> metrics(defs_.metrics);
    Counter<DataPointContext> points(defs_.data_points);
    const auto res_attrs = rm.Resource().Attributes();
    for (int64_t s = 0; s < rm.ScopeMetrics().Len(); ++s) {
      const auto sm = rm.ScopeMetrics().At(s);
      const auto scope_attrs = sm.Scope().Attributes();
      for (int64_t i = 0; i < sm.Metrics().Len(); ++i) {
        const auto m = sm.Metrics().At(i);
        Count(ctx, metrics, ktlmetric::NewTransformContextPtr(rm, sm, m), no_attributes, scope_attrs, res_attrs,
              errs);
        const bool has_kind = ForEachDataPoint(m, [&](const auto& dp) {
          points.UpdateTimestamp(static_cast<uint64_t>(dp.Timestamp()));
          Count(ctx, points, ktldatapoint::NewTransformContextPtr(rm, sm, m, ktldatapoint::DataPoint(dp)),
                dp.Attributes(), scope_attrs, res_attrs, errs);
        });
        if (!has_kind) {
          errs.push_back(NewError(fmt::format("metric {}: invalid metric type: {}", text::Quote(m.Name()),
                                              pmetric::String(m.Type()))));
        }
      }
    }
    Emit(out, rm.Resource(), Now(), metrics, points);
  }
  return Finish(ctx, out, errs);
}

Error LogsCount::ConsumeLogs(const Context& ctx, const plog::Logs& ld) {
  const pmetric::Metrics out = pmetric::NewMetrics();
  const auto resources = ld.ResourceLogs();
  out.ResourceMetrics().EnsureCapacity(resources.Len());
  std::vector<Error> errs;
  for (int64_t r = 0; r < resources.Len(); ++r) {
    const auto rl = resources.At(r);
    Counter<LogContext> logs(defs_.logs);
    const auto res_attrs = rl.Resource().Attributes();
    for (int64_t s = 0; s < rl.ScopeLogs().Len(); ++s) {
      const auto sl = rl.ScopeLogs().At(s);
      const auto scope_attrs = sl.Scope().Attributes();
      for (int64_t i = 0; i < sl.LogRecords().Len(); ++i) {
        const auto record = sl.LogRecords().At(i);
        logs.UpdateTimestamp(static_cast<uint64_t>(record.Timestamp()));
        Count(ctx, logs, ktllog::NewTransformContextPtr(rl, sl, record), record.Attributes(), scope_attrs, res_attrs,
              errs);
      }
    }
    Emit(out, rl.Resource(), Now(), logs);
  }
  return Finish(ctx, out, errs);
}

Error ProfilesCount::ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) {
  const pmetric::Metrics out = pmetric::NewMetrics();
  const auto resources = pd.ResourceProfiles();
  const auto dictionary = pd.Dictionary();
  out.ResourceMetrics().EnsureCapacity(resources.Len());
  std::vector<Error> errs;
  for (int64_t r = 0; r < resources.Len(); ++r) {
    const auto rp = resources.At(r);
    Counter<ProfileContext> profiles(defs_.profiles);
    const auto res_attrs = rp.Resource().Attributes();
    for (int64_t s = 0; s < rp.ScopeProfiles().Len(); ++s) {
      const auto sp = rp.ScopeProfiles().At(s);
      const auto scope_attrs = sp.Scope().Attributes();
      for (int64_t i = 0; i < sp.Profiles().Len(); ++i) {
        const auto profile = sp.Profiles().At(i);
        profiles.UpdateTimestamp(static_cast<uint64_t>(profile.Time()));
        auto attrs = pprofile::FromAttributeIndices(dictionary.AttributeTable(), profile, dictionary);
        if (!attrs.ok()) {
          errs.push_back(attrs.error());
          continue;
        }
        Count(ctx, profiles, ktlprofile::NewTransformContextPtr(rp, sp, profile, dictionary), *attrs, scope_attrs,
              res_attrs, errs);
      }
    }
    Emit(out, rp.Resource(), Now(), profiles);
  }
  return Finish(ctx, out, errs);
}

}  // namespace kes::countconnector
