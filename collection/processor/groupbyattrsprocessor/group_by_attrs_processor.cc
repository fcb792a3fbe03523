/*
 * Regroups spans, log records and metric data points by attribute values, building a fresh
 * container on each call. A record passes through three steps: its grouping keys are lifted out,
 * they are merged over its input resource's attributes to find or create an output resource entry,
 * and the record is copied under the scope entry with its scope's name and version. Traces and
 * logs share one template for this, while metrics add a further step that picks the output metric
 * for a point. Output entries are made only when a record needs them, so empty scopes and
 * resources leave no trace. The counts are gathered locally and reported once, after the whole
 * input has been walked.
 */
#include "collection/processor/groupbyattrsprocessor/group_by_attrs_processor.h"

#include <unordered_set>
#include <utility>

#include "collection/pkg/pdatautil/hash.h"
#include "core/log/field.h"

namespace kes::groupbyattrsprocessor {

namespace {

// How one signal's container is walked: resource entries, scope entries, records.
template <class Data>
struct Walk;

template <>
struct Walk<ptrace::Traces> {
  static ptrace::Traces New() { return ptrace::NewTraces(); }
  static auto Resources(const ptrace::Traces& d) { return d.ResourceSpans(); }
  static auto Scopes(ptrace::ResourceSpans r) { return r.ScopeSpans(); }
  static auto Records(ptrace::ScopeSpans s) { return s.Spans(); }
};

template <>
struct Walk<plog::Logs> {
  static plog::Logs New() { return plog::NewLogs(); }
  static auto Resources(const plog::Logs& d) { return d.ResourceLogs(); }
  static auto Scopes(plog::ResourceLogs r) { return r.ScopeLogs(); }
  static auto Records(plog::ScopeLogs s) { return s.LogRecords(); }
};

// There is no Records here because data points sit one level deeper, inside metrics of differing
// types. Metrics therefore use Grouping for resources and scopes but cannot go through
// GroupRecords.
template <>
struct Walk<pmetric::Metrics> {
  static pmetric::Metrics New() { return pmetric::NewMetrics(); }
  static auto Resources(const pmetric::Metrics& d) { return d.ResourceMetrics(); }
  static auto Scopes(pmetric::ResourceMetrics r) { return r.ScopeMetrics(); }
};

// The output being built for one call, with the hash of each output resource's attributes kept
// in step with its resource entries.
template <class Data>
class Grouping {
 public:
  using W = Walk<Data>;
  using ResourceEntry = decltype(W::Resources(std::declval<Data>()).At(0));
  using ScopeEntry = decltype(W::Scopes(std::declval<ResourceEntry>()).At(0));

  Grouping() : out_(W::New()) {}

  // The resource entry whose attributes are the input resource's with the lifted ones written
  // over them; equal hashes alone decide equality.
  ResourceEntry FindOrCreateResource(pcommon::Map input_attrs, pcommon::Map lifted) {
    // The merged attributes are built in a detached resource, so nothing is appended to the output
    // until the search shows that no entry has them. Only attributes are filled in; a new entry
    // keeps default values for the resource's other fields and for its schema URL.
    auto ref = pcommon::NewResource();
    input_attrs.CopyTo(ref.Attributes());
    // PutEmpty replaces a value the resource already has under that key. With input env=prod,svc=a
    // and lifted env=dev the result is env=dev,svc=a. An empty lifted map leaves the input
    // resource's attributes as they are.
    for (auto [k, v] : lifted.All()) v.CopyTo(ref.Attributes().PutEmpty(k));
    const pdatautil::Hash h = pdatautil::MapHash(ref.Attributes());
    for (size_t i = 0; i < hashes_.size(); ++i) {
      if (hashes_[i] == h) return W::Resources(out_).At(static_cast<int64_t>(i));
    }
    // The entry and its hash must be appended together, with no other code adding resources to
    // out_, because position i in hashes_ is used as the index of the resource entry. The hash was
    // taken before MoveTo, while ref still held the attributes.
    auto entry = W::Resources(out_).AppendEmpty();
    ref.MoveTo(entry.Resource());
    hashes_.push_back(h);
    return entry;
  }

  // The scope entry of that resource entry with the input scope's name and version; a new one
  // carries a copy of the whole input scope.
  static ScopeEntry MatchingScope(ResourceEntry entry, pcommon::InstrumentationScope scope) {
    auto scopes = W::Scopes(entry);
    // Attributes are not compared, so when two input scopes differ only there, the records of the
    // later one join the entry that carries the first one's attributes.
    for (auto [s_i, s] : scopes.All()) {
      if (s.Scope().Name() == scope.Name() && s.Scope().Version() == scope.Version()) return s;
    }
    auto s = scopes.AppendEmpty();
    scope.CopyTo(s.Scope());
    return s;
  }

  // Returned as a mutable reference so that the caller can move the finished container out.
  // Groups() stays valid afterwards, since it counts hashes and does not read out_.
  Data& out() { return out_; }
  int64_t Groups() const { return static_cast<int64_t>(hashes_.size()); }

 private:
  Data out_;
  std::vector<pdatautil::Hash> hashes_;
};

// Counters are left untouched at zero, so a call without grouped records creates no point for that
// counter. The histogram is recorded on every call, including a 0 for empty output.
void Record(const Context& ctx, int64_t n_grouped, int64_t n_non_grouped, int64_t n_groups,
            telemetry::Int64Counter& grouped, telemetry::Int64Counter& non_grouped,
            telemetry::Int64Histogram& groups) {
  if (n_grouped > 0) grouped.Add(ctx, n_grouped);
  if (n_non_grouped > 0) non_grouped.Add(ctx, n_non_grouped);
  groups.Record(ctx, n_groups);
}

// Whether an output metric may take the input metric's points: same name, type and unit, and for
// sums, histograms and exponential histograms the same temporality (sums: and monotonicity), so
// delta and cumulative points never share a metric.
bool SameStream(pmetric::Metric a, pmetric::Metric b) {
  if (a.Name() != b.Name() || a.Type() != b.Type() || a.Unit() != b.Unit()) return false;
  switch (a.Type()) {
    case pmetric::MetricTypeSum:
      return a.Sum().AggregationTemporality() == b.Sum().AggregationTemporality() &&
             a.Sum().IsMonotonic() == b.Sum().IsMonotonic();
    case pmetric::MetricTypeHistogram:
      return a.Histogram().AggregationTemporality() == b.Histogram().AggregationTemporality();
    case pmetric::MetricTypeExponentialHistogram:
      return a.ExponentialHistogram().AggregationTemporality() ==
             b.ExponentialHistogram().AggregationTemporality();
    // Gauges and summaries have no temporality to compare, so name, type and unit settle it.
    default:
      return true;
  }
}

// The metric of the output scope entry that takes the input metric's points, made on first use
// with the input's description, name, unit, metadata and an empty data section of its shape.
pmetric::Metric MetricFor(pmetric::ScopeMetrics sm, pmetric::Metric in) {
  for (auto [m_i, m] : sm.Metrics().All()) {
    if (SameStream(m, in)) return m;
  }
  auto m = sm.Metrics().AppendEmpty();
  m.SetDescription(in.Description());
  m.SetName(in.Name());
  m.SetUnit(in.Unit());
  in.Metadata().CopyTo(m.Metadata());
  // The data section has to be set here, with its temporality and monotonicity, because SameStream
  // compares these on the next lookup and the caller appends points to that section straight away.
  switch (in.Type()) {
    case pmetric::MetricTypeGauge:
      m.SetEmptyGauge();
      break;
    case pmetric::MetricTypeSum: {
      auto s = m.SetEmptySum();
      s.SetAggregationTemporality(in.Sum().AggregationTemporality());
      s.SetIsMonotonic(in.Sum().IsMonotonic());
      break;
    }
    case pmetric::MetricTypeHistogram:
      m.SetEmptyHistogram().SetAggregationTemporality(in.Histogram().AggregationTemporality());
      break;
    case pmetric::MetricTypeExponentialHistogram:
      m.SetEmptyExponentialHistogram().SetAggregationTemporality(in.ExponentialHistogram().AggregationTemporality());
      break;
    case pmetric::MetricTypeSummary:
      m.SetEmptySummary();
      break;
    default:
      break;
  }
  return m;
}

}  // namespace

Result<std::shared_ptr<const GroupByAttrsProcessor>> GroupByAttrsProcessor::New(const processor::Settings& settings,
                                                                                const std::vector<std::string>& keys) {
  // The object is filled through a non-const pointer and handed out as const only at the end. The
  // private constructor rules out make_shared.
  std::shared_ptr<GroupByAttrsProcessor> p(new GroupByAttrsProcessor());
  p->logger_ = settings.Logger;
  std::unordered_set<std::string> seen;
  for (const auto& k : keys) {
    if (k.empty()) continue;
    // insert reports false for a key seen before, so the first occurrence fixes the position: "a",
    // "", "a", "b" gives a, b and one warning.
    if (!seen.insert(k).second) {
      p->logger_.Warn("A grouping key is already present", log::String("key", k));
      continue;
    }
    p->group_by_keys_.push_back(k);
  }
  auto tb = metadata::NewTelemetryBuilder(settings);
  if (!tb.ok()) return tb.error();
  p->telemetry_ = std::move(tb).value();
  return std::shared_ptr<const GroupByAttrsProcessor>(std::move(p));
}

// With keys host, pod and a span holding pod=p,host=h1, the result is host=h1,pod=p, whatever
// order the span stored them in. When nothing is found, attrs is untouched and the returned map is
// empty.
pcommon::OwnedMap GroupByAttrsProcessor::ExtractGroupingAttributes(pcommon::Map attrs, bool& found) const {
  auto lifted = pcommon::NewMap();
  found = false;
  for (const auto& k : group_by_keys_) {
    auto [v, ok] = attrs.Get(k);
    if (!ok) continue;
    v.CopyTo(lifted.PutEmpty(k));
    found = true;
  }
  // Removal waits until all values have been copied, and walks lifted instead of attrs, so the map
  // being iterated is never the one being changed.
  if (found) {
    for (auto [k, v] : lifted.All()) attrs.Remove(k);
  }
  return lifted;
}

template <class Data>
Data GroupByAttrsProcessor::GroupRecords(const Data& in, Counts& counts) const {
  using W = Walk<Data>;
  Grouping<Data> g;
  for (auto [rs_i, rs] : W::Resources(in).All()) {
    for (auto [ss_i, ss] : W::Scopes(rs).All()) {
      for (auto [rec_i, rec] : W::Records(ss).All()) {
        bool found;
        // Extraction must come before the copy below: it takes the keys off rec itself, and the
        // copy then holds only the attributes that were not lifted.
        auto lifted = ExtractGroupingAttributes(rec.Attributes(), found);
        ++(found ? counts.grouped : counts.non_grouped);
        auto entry = g.FindOrCreateResource(rs.Resource().Attributes(), lifted);
        rec.CopyTo(W::Records(g.MatchingScope(entry, ss.Scope())).AppendEmpty());
      }
    }
  }
  counts.groups = g.Groups();
  // out() yields an lvalue, so the explicit move is what avoids copying the whole container.
  return std::move(g.out());
}

Result<ptrace::Traces> GroupByAttrsProcessor::ProcessTraces(const Context& ctx, const ptrace::Traces& td) const {
  Counts c;
  auto out = GroupRecords(td, c);
  auto& t = *telemetry_;
  Record(ctx, c.grouped, c.non_grouped, c.groups, *t.ProcessorGroupbyattrsNumGroupedSpans, *t.ProcessorGroupbyattrsNumNonGroupedSpans,
         *t.ProcessorGroupbyattrsSpanGroups);
  return out;
}

Result<plog::Logs> GroupByAttrsProcessor::ProcessLogs(const Context& ctx, const plog::Logs& ld) const {
  Counts c;
  auto out = GroupRecords(ld, c);
  auto& t = *telemetry_;
  Record(ctx, c.grouped, c.non_grouped, c.groups, *t.ProcessorGroupbyattrsNumGroupedLogs, *t.ProcessorGroupbyattrsNumNonGroupedLogs,
         *t.ProcessorGroupbyattrsLogGroups);
  return out;
}

Result<pmetric::Metrics> GroupByAttrsProcessor::ProcessMetrics(const Context& ctx, const pmetric::Metrics& md) const {
  using W = Walk<pmetric::Metrics>;
  Counts c;
  Grouping<pmetric::Metrics> g;
  for (auto [rm_i, rm] : W::Resources(md).All()) {
    for (auto [sm_i, sm] : W::Scopes(rm).All()) {
      for (auto [m_i, m] : sm.Metrics().All()) {
        // Each point goes to the matching metric of its own output resource and scope.
        auto group = [&](auto points, auto points_of) {
          for (auto [dp_i, dp] : points.All()) {
            bool found;
            auto lifted = ExtractGroupingAttributes(dp.Attributes(), found);
            ++(found ? c.grouped : c.non_grouped);
            // The point's resource is looked up before its metric, so two points of one input
            // metric with k=1 and k=2 land in two output metrics under separate resources. A
            // metric without points never gets here and so produces no output.
            auto entry = g.FindOrCreateResource(rm.Resource().Attributes(), lifted);
            auto om = MetricFor(g.MatchingScope(entry, sm.Scope()), m);
            // points_of reads the section that matches the input type, which is valid because
            // MetricFor only returns a metric of that same type.
            dp.CopyTo(points_of(om).AppendEmpty());
          }
        };
        switch (m.Type()) {
          case pmetric::MetricTypeGauge:
            group(m.Gauge().DataPoints(), [](pmetric::Metric o) { return o.Gauge().DataPoints(); });
            break;
          case pmetric::MetricTypeSum:
            group(m.Sum().DataPoints(), [](pmetric::Metric o) { return o.Sum().DataPoints(); });
            break;
          case pmetric::MetricTypeHistogram:
            group(m.Histogram().DataPoints(), [](pmetric::Metric o) { return o.Histogram().DataPoints(); });
            break;
          case pmetric::MetricTypeExponentialHistogram:
            group(m.ExponentialHistogram().DataPoints(),
                  [](pmetric::Metric o) { return o.ExponentialHistogram().DataPoints(); });
            break;
          case pmetric::MetricTypeSummary:
            group(m.Summary().DataPoints(), [](pmetric::Metric o) { return o.Summary().DataPoints(); });
            break;
          default:
            break;  // no data section: not carried
        }
      }
    }
  }
  // Despite the instrument names, the first two figures count data points, not metrics.
  auto& t = *telemetry_;
  Record(ctx, c.grouped, c.non_grouped, g.Groups(), *t.ProcessorGroupbyattrsNumGroupedMetrics,
         *t.ProcessorGroupbyattrsNumNonGroupedMetrics, *t.ProcessorGroupbyattrsMetricGroups);
  return std::move(g.out());
}

}  // namespace kes::groupbyattrsprocessor
