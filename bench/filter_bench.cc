// The filter processor on the data path: one span condition over 10k spans and one data point
// condition over 10k data points, next to hand-written loops that remove the same items from the
// same batch; and a regular-expression filter set with its result cache on and off, from 16
// threads, on names that repeat. Every iteration filters a fresh copy of the batch (the copy is
// not timed). The transform processor's cases live in transform_bench.cc of the same program.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "collection/internal/filter/filterset/filterset.h"
#include "collection/processor/filterprocessor/config.h"
#include "collection/processor/filterprocessor/factory.h"
#include "collection/processor/filterprocessor/filter_processor.h"
#include "core/base/fatal.h"
#include "core/confmap/confmap.h"
#include "core/confmap/yaml.h"
#include "core/log/logger.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/ptrace/traces.h"
#include "core/telemetryapi/metric.h"
#include "core/telemetryapi/trace.h"

namespace {

using namespace kes;  // NOLINT

constexpr int kItems = 10000;

filterprocessor::Config ConfigFrom(std::string_view yaml) {
  auto cfg = confmap::ConfigAs<filterprocessor::Config>(*filterprocessor::NewFactory()->CreateDefaultConfig());
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) Fatal(v.error().Message());
  if (Error err = confmap::Conf::NewFromStringMap(*v).Unmarshal(cfg)) Fatal(err.Message());
  return cfg;
}

processor::Settings NopSettings() {
  processor::Settings s;
  s.Logger = log::NewNop();
  s.MeterProvider = telemetry::NewNoopMeterProvider();
  s.TracerProvider = telemetry::NewNoopTracerProvider();
  s.ID = component::MustNewID("filter");
  return s;
}

// 10k spans in 10 scopes of one resource; every tenth is named "drop".
const ptrace::Traces& SpanBatch() {
  static const ptrace::Traces* td = [] {
    auto* t = new ptrace::Traces(ptrace::NewTraces());
    auto rs = t->ResourceSpans().AppendEmpty();
    rs.Resource().Attributes().PutStr("service.name", "frontend");
    for (int s = 0; s < 10; ++s) {
      auto ss = rs.ScopeSpans().AppendEmpty();
      for (int i = 0; i < kItems / 10; ++i) {
        auto span = ss.Spans().AppendEmpty();
        span.SetName(i % 10 == 0 ? "drop" : "GET /api/users");
        span.Attributes().PutStr("http.method", "GET");
      }
    }
    return t;
  }();
  return *td;
}

// 10k gauge points in 100 metrics; every tenth point has p = "drop".
const pmetric::Metrics& PointBatch() {
  static const pmetric::Metrics* md = [] {
    auto* m = new pmetric::Metrics(pmetric::NewMetrics());
    auto rm = m->ResourceMetrics().AppendEmpty();
    auto sm = rm.ScopeMetrics().AppendEmpty();
    for (int k = 0; k < 100; ++k) {
      auto metric = sm.Metrics().AppendEmpty();
      metric.SetName("m" + std::to_string(k));
      auto points = metric.SetEmptyGauge().DataPoints();
      for (int i = 0; i < kItems / 100; ++i) {
        auto dp = points.AppendEmpty();
        dp.SetIntValue(i);
        dp.Attributes().PutStr("p", i % 10 == 0 ? "drop" : "keep");
      }
    }
    return m;
  }();
  return *md;
}

ptrace::Traces Empty(const ptrace::Traces&) { return ptrace::NewTraces(); }
pmetric::Metrics Empty(const pmetric::Metrics&) { return pmetric::NewMetrics(); }

// Runs filter on a fresh copy of batch per iteration; reports the items per second and the
// items left.
template <class Data, class Filter>
void FilterCopies(benchmark::State& state, const Data& batch, int64_t items, Filter filter) {
  int64_t left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Data copy = Empty(batch);
    batch.CopyTo(copy);
    state.ResumeTiming();
    left = filter(copy);
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.counters["left"] = static_cast<double>(left);
}

void BM_FilterSpanCondition(benchmark::State& state) {
  auto fp = filterprocessor::FilterSpanProcessor::New(ConfigFrom("traces:\n  span: ['name == \"drop\"']\n"),
                                                      NopSettings());
  if (!fp.ok()) Fatal(fp.error().Message());
  const Context ctx;
  FilterCopies(state, SpanBatch(), kItems, [&](const ptrace::Traces& td) {
    auto out = (*fp)->ProcessTraces(ctx, td);
    return out.ok() ? out->SpanCount() : -1;
  });
}
BENCHMARK(BM_FilterSpanCondition);

void BM_HandWrittenSpanLoop(benchmark::State& state) {
  FilterCopies(state, SpanBatch(), kItems, [](const ptrace::Traces& td) {
    td.ResourceSpans().RemoveIf([](const ptrace::ResourceSpans& rs) {
      rs.ScopeSpans().RemoveIf([](const ptrace::ScopeSpans& ss) {
        ss.Spans().RemoveIf([](const ptrace::Span& s) { return s.Name() == "drop"; });
        return ss.Spans().Len() == 0;
      });
      return rs.ScopeSpans().Len() == 0;
    });
    return td.SpanCount();
  });
}
BENCHMARK(BM_HandWrittenSpanLoop);

void BM_FilterDataPointCondition(benchmark::State& state) {
  auto fp = filterprocessor::FilterMetricProcessor::New(
      ConfigFrom("metrics:\n  datapoint: ['attributes[\"p\"] == \"drop\"']\n"), NopSettings());
  if (!fp.ok()) Fatal(fp.error().Message());
  const Context ctx;
  FilterCopies(state, PointBatch(), kItems, [&](const pmetric::Metrics& md) {
    auto out = (*fp)->ProcessMetrics(ctx, md);
    return out.ok() ? out->DataPointCount() : -1;
  });
}
BENCHMARK(BM_FilterDataPointCondition);

void BM_HandWrittenDataPointLoop(benchmark::State& state) {
  FilterCopies(state, PointBatch(), kItems, [](const pmetric::Metrics& md) {
    md.ResourceMetrics().RemoveIf([](const pmetric::ResourceMetrics& rm) {
      rm.ScopeMetrics().RemoveIf([](const pmetric::ScopeMetrics& sm) {
        sm.Metrics().RemoveIf([](const pmetric::Metric& m) {
          if (m.Type() != pmetric::MetricTypeGauge) return false;
          auto points = m.Gauge().DataPoints();
          points.RemoveIf([](const pmetric::NumberDataPoint& dp) {
            auto [v, ok] = dp.Attributes().Get("p");
            return ok && v.Type() == pcommon::ValueType::Str && v.Str() == "drop";
          });
          return points.Len() == 0;
        });
        return sm.Metrics().Len() == 0;
      });
      return rm.ScopeMetrics().Len() == 0;
    });
    return md.DataPointCount();
  });
}
BENCHMARK(BM_HandWrittenDataPointLoop);

// 200 distinct service-like names, looked up over and over.
const std::vector<std::string>& RepeatingNames() {
  static const auto* names = [] {
    auto* n = new std::vector<std::string>();
    for (int i = 0; i < 200; ++i) n->push_back("checkout-service-" + std::to_string(i) + ".prod.internal");
    return n;
  }();
  return *names;
}

// Range(0): the cache off (0) or on (1).
void BM_RegexpFilterSet(benchmark::State& state) {
  static filter::filterset::FilterSetPtr sets[2];
  if (state.thread_index() == 0) {
    filter::filterset::Config cfg;
    cfg.MatchType = "regexp";
    if (state.range(0) == 1) cfg.RegexpConfig = filter::filterset::regexp::Config{.CacheEnabled = true};
    auto fs = filter::filterset::CreateFilterSet({"^checkout-service-1[0-9]\\..*", ".*-(7|9)[0-9]\\.prod\\.(a|b)$",
                                                  "^payments-[a-z]+$"},
                                                 cfg);
    if (!fs.ok()) Fatal(fs.error().Message());
    sets[state.range(0)] = *fs;
  }
  const auto& names = RepeatingNames();
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  int64_t matched = 0;
  for (auto _ : state) {
    matched += sets[state.range(0)]->Matches(names[i % names.size()]) ? 1 : 0;
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(matched);
}
BENCHMARK(BM_RegexpFilterSet)->Arg(0)->Arg(1)->Threads(16)->UseRealTime();

}  // namespace
