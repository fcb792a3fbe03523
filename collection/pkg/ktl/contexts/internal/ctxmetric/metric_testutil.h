// Test-only fixtures of the metric, data point and exemplar context tests (header-only; include it
// only from tests, which link kes_ctxtest).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/contexts/internal/ctxtest/ctxtest.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/pdata/pmetric/metrics.h"

namespace kes::ctxmetric::testutil {

// A metrics tree whose resource and scope are copies of a ctxtest::Tree's (same attributes,
// counts, names and schema URLs, so the shared resource and scope tables apply), holding one
// metric of each kind:
//   gauge "g": one number point, int 7, attributes {"p": "v"}, flags 1, times 100 and 200,
//              one exemplar (double 1.5, time 300, attributes {"e": "x"}, trace and span ids);
//   sum "s" (description "d", unit "1", cumulative, monotonic, metadata {"a": "b"}): two number
//              points, double 2.5 and int 3;
//   histogram "h" (delta): one point, count 4, sum 10 (present), bounds [1, 2], counts [1, 2, 1],
//              one exemplar (int 2);
//   exponential histogram "e" (cumulative): one point, scale 2, zero count 1, positive offset 3
//              counts [4, 5], negative offset -1 counts [6];
//   summary "q": one point, count 2, sum 3, quantiles (0.5, 1) and (0.9, 2);
//   "empty": a metric without data.
struct MetricTree {
  pmetric::Metrics metrics;
  pmetric::ResourceMetrics resource_metrics;
  pmetric::ScopeMetrics scope_metrics;
  pmetric::Metric gauge, sum, histogram, exp_histogram, summary, empty;
};

inline MetricTree NewMetricTree(const ctxtest::Tree& from) {
  MetricTree t;
  t.metrics = pmetric::NewMetrics();
  t.resource_metrics = t.metrics.ResourceMetrics().AppendEmpty();
  t.resource_metrics.SetSchemaUrl(from.resource_spans.SchemaUrl());
  from.resource.CopyTo(t.resource_metrics.Resource());
  t.scope_metrics = t.resource_metrics.ScopeMetrics().AppendEmpty();
  t.scope_metrics.SetSchemaUrl(from.scope_spans.SchemaUrl());
  from.scope.CopyTo(t.scope_metrics.Scope());
  auto metrics = t.scope_metrics.Metrics();

  t.gauge = metrics.AppendEmpty();
  t.gauge.SetName("g");
  auto g = t.gauge.SetEmptyGauge().DataPoints().AppendEmpty();
  g.SetIntValue(7);
  g.Attributes().PutStr("p", "v");
  g.SetFlags(pmetric::DataPointFlags(1));
  g.SetStartTimestamp(pcommon::Timestamp(100));
  g.SetTimestamp(pcommon::Timestamp(200));
  auto ex = g.Exemplars().AppendEmpty();
  ex.SetDoubleValue(1.5);
  ex.SetTimestamp(pcommon::Timestamp(300));
  ex.FilteredAttributes().PutStr("e", "x");
  ex.SetTraceID(pcommon::TraceID{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
                                  0x0f, 0x10}});
  ex.SetSpanID(pcommon::SpanID{{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8}});

  t.sum = metrics.AppendEmpty();
  t.sum.SetName("s");
  t.sum.SetDescription("d");
  t.sum.SetUnit("1");
  t.sum.Metadata().PutStr("a", "b");
  auto s = t.sum.SetEmptySum();
  s.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
  s.SetIsMonotonic(true);
  s.DataPoints().AppendEmpty().SetDoubleValue(2.5);
  s.DataPoints().AppendEmpty().SetIntValue(3);

  t.histogram = metrics.AppendEmpty();
  t.histogram.SetName("h");
  auto h = t.histogram.SetEmptyHistogram();
  h.SetAggregationTemporality(pmetric::AggregationTemporalityDelta);
  auto hp = h.DataPoints().AppendEmpty();
  hp.SetCount(4);
  hp.SetSum(10);
  hp.ExplicitBounds().Append(1.0, 2.0);
  hp.BucketCounts().Append(uint64_t{1}, uint64_t{2}, uint64_t{1});
  hp.Exemplars().AppendEmpty().SetIntValue(2);

  t.exp_histogram = metrics.AppendEmpty();
  t.exp_histogram.SetName("e");
  auto e = t.exp_histogram.SetEmptyExponentialHistogram();
  e.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
  auto ep = e.DataPoints().AppendEmpty();
  ep.SetScale(2);
  ep.SetZeroCount(1);
  ep.Positive().SetOffset(3);
  ep.Positive().BucketCounts().Append(uint64_t{4}, uint64_t{5});
  ep.Negative().SetOffset(-1);
  ep.Negative().BucketCounts().Append(uint64_t{6});

  t.summary = metrics.AppendEmpty();
  t.summary.SetName("q");
  auto qp = t.summary.SetEmptySummary().DataPoints().AppendEmpty();
  qp.SetCount(2);
  qp.SetSum(3);
  auto q1 = qp.QuantileValues().AppendEmpty();
  q1.SetQuantile(0.5);
  q1.SetValue(1);
  auto q2 = qp.QuantileValues().AppendEmpty();
  q2.SetQuantile(0.9);
  q2.SetValue(2);

  t.empty = metrics.AppendEmpty();
  t.empty.SetName("empty");
  return t;
}

// A new_record for ctxtest::ContextUnderTest: each call builds a MetricTree from the ctxtest tree
// (kept until the test ends) and makes a record over it with make(tree).
template <class K>
std::function<K*(ctxtest::Tree&)> RecordOver(std::function<K*(MetricTree&)> make) {
  auto trees = std::make_shared<std::deque<MetricTree>>();
  return [trees, make = std::move(make)](ctxtest::Tree& t) {
    trees->push_back(NewMetricTree(t));
    return make(trees->back());
  };
}

// The getter-setter of one path as the context's parser resolves it (with the language core's
// checks of unused segments and keys), or the parse error.
template <class K>
Result<ktl::GetSetter<K>> ResolvePath(ktl::PathExpressionParser<K> paths, std::string_view text,
                                      const std::vector<ktl::Option<K>>& options = {}) {
  auto captured = std::make_shared<ktl::GetSetter<K>>();
  auto parser = ktl::Parser<K>::New(
      {},
      [paths, captured](ktl::Path& p) -> Result<ktl::GetSetter<K>> {
        auto gs = paths(p);
        if (gs.ok()) *captured = *gs;
        return gs;
      },
      ctxtest::NopSettings(), options);
  if (!parser.ok()) return parser.error();
  auto e = parser->ParseValueExpression(text);
  if (!e.ok()) return e.error();
  return *captured;
}

}  // namespace kes::ctxmetric::testutil
