// The transformation language on the data path: conditions evaluated per span over 10k spans,
// next to hand-written code doing the same lookups on the same span views (with the test context,
// and with the real span context taking and closing one pooled record per span), and parse time
// by nesting depth. Heap allocations per evaluation are counted with an operator new hook.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"
#include "collection/pkg/ktl/grammar.h"
#include "collection/pkg/ktl/ktltest/ktltest.h"
#include "core/base/fatal.h"
#include "core/pdata/ptrace/generated_wrappers.h"
#include "core/pdata/ptrace/traces.h"

namespace {
std::atomic<int64_t> g_allocs{0};
}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace kes;  // NOLINT
using K = ktltest::TransformContext;

constexpr int kSpans = 10000;

void FillSpan(ptrace::Span s, int i) {
  s.SetName("GET /api/users");
  s.SetKind(i % 2 == 0 ? ptrace::SpanKindServer : ptrace::SpanKindClient);
  auto a = s.Attributes();
  a.PutStr("service.name", "frontend");
  a.PutStr("http.method", i % 3 == 0 ? "POST" : "GET");
  a.PutStr("http.route", i % 5 == 0 ? "/health" : "/api/users");
  a.PutInt("http.status_code", 200);
}

struct Spans {
  Spans() {
    spans.reserve(kSpans);
    for (int i = 0; i < kSpans; ++i) {
      spans.push_back(ptrace::NewSpan());
      FillSpan(spans.back().view(), i);
    }
    rs = traces.ResourceSpans().AppendEmpty();
    rs.Resource().Attributes().PutStr("service.name", "frontend");
    ss = rs.ScopeSpans().AppendEmpty();
    for (int i = 0; i < kSpans; ++i) FillSpan(ss.Spans().AppendEmpty(), i);
  }
  std::vector<ptrace::OwnedSpan> spans;
  // The same spans in one resource and scope, for the span context.
  ptrace::Traces traces = ptrace::NewTraces();
  ptrace::ResourceSpans rs;
  ptrace::ScopeSpans ss;
};

Spans& Data() {
  static Spans* s = new Spans();
  return *s;
}

ktl::ConditionSequence<K> Sequence(const std::string& text) {
  auto p = ktltest::NewParser();
  if (!p.ok()) Fatal(p.error().Message());
  auto c = p->ParseConditions({text});
  if (!c.ok()) Fatal(c.error().Message());
  return ktl::NewConditionSequence<K>(*c, ktltest::NopSettings());
}

// Runs one pass over the spans per iteration; pass() returns how many spans matched. The match
// count reaches the optimiser only through the counter (an asm barrier on it is miscompiled by
// g++ 12 at -O3 in this benchmark).
template <class Pass>
void Measure(benchmark::State& state, int64_t spans_per_pass, Pass pass) {
  int64_t matched = 0;
  int64_t evals = 0;
  const int64_t before = g_allocs.load();
  for (auto _ : state) {
    matched += pass();
    evals += spans_per_pass;
  }
  const int64_t allocs = g_allocs.load() - before;
  state.SetItemsProcessed(evals);
  state.counters["match_ratio"] = static_cast<double>(matched) / static_cast<double>(evals);
  state.counters["allocs_per_eval"] = static_cast<double>(allocs) / static_cast<double>(evals);
  state.counters["ns_per_span"] =
      benchmark::Counter(static_cast<double>(evals), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class F>
void RunPerSpan(benchmark::State& state, F eval) {
  auto& spans = Data().spans;
  Measure(state, kSpans, [&] {
    int64_t matched = 0;
    for (auto& s : spans) matched += eval(s.view()) ? 1 : 0;
    return matched;
  });
}

const char* kTwo = R"(kind == SPAN_KIND_SERVER and attributes["http.method"] == "GET")";
const char* kThree =
    R"(kind == SPAN_KIND_SERVER and attributes["http.method"] == "GET" and attributes["http.route"] == "/api/users")";

void BM_KtlTwoTerms(benchmark::State& state) {
  auto seq = Sequence(kTwo);
  const Context ctx;
  RunPerSpan(state, [&](ptrace::Span s) {
    K k(s);
    auto r = seq.Eval(ctx, k);
    return r.ok() && *r;
  });
}
BENCHMARK(BM_KtlTwoTerms);

bool AttrIs(pcommon::Map m, std::string_view key, std::string_view want) {
  auto [v, ok] = m.Get(key);
  return ok && v.Type() == pcommon::ValueType::Str && v.Str() == want;
}

void BM_HandWrittenTwoTerms(benchmark::State& state) {
  RunPerSpan(state, [](ptrace::Span s) {
    return s.Kind() == ptrace::SpanKindServer && AttrIs(s.Attributes(), "http.method", "GET");
  });
}
BENCHMARK(BM_HandWrittenTwoTerms);

void BM_KtlThreeTerms(benchmark::State& state) {
  auto seq = Sequence(kThree);
  const Context ctx;
  RunPerSpan(state, [&](ptrace::Span s) {
    K k(s);
    auto r = seq.Eval(ctx, k);
    return r.ok() && *r;
  });
}
BENCHMARK(BM_KtlThreeTerms);

void BM_HandWrittenThreeTerms(benchmark::State& state) {
  RunPerSpan(state, [](ptrace::Span s) {
    return s.Kind() == ptrace::SpanKindServer && AttrIs(s.Attributes(), "http.method", "GET") &&
           AttrIs(s.Attributes(), "http.route", "/api/users");
  });
}
BENCHMARK(BM_HandWrittenThreeTerms);

// The real span context: per span a pooled record (NewTransformContextPtr), the two-term
// condition and Close, against the hand-written check on the same spans of one scope.
template <class F>
void RunPerScopeSpan(benchmark::State& state, F eval) {
  auto& d = Data();
  const ptrace::SpanSlice spans = d.ss.Spans();
  eval(d.rs, d.ss, spans.At(0));  // the pool's first record is made before counting
  Measure(state, spans.Len(), [&] {
    int64_t matched = 0;
    for (auto [i, s] : spans.All()) matched += eval(d.rs, d.ss, s) ? 1 : 0;
    return matched;
  });
}

void BM_SpanContextTwoTerms(benchmark::State& state) {
  auto p = ktlspan::NewParser({}, ktltest::NopSettings());
  if (!p.ok()) Fatal(p.error().Message());
  auto c = p->ParseConditions({kTwo});
  if (!c.ok()) Fatal(c.error().Message());
  const auto seq = ktlspan::NewConditionSequence(*c, ktltest::NopSettings());
  const Context ctx;
  RunPerScopeSpan(state, [&](ptrace::ResourceSpans rs, ptrace::ScopeSpans ss, ptrace::Span s) {
    auto* k = ktlspan::NewTransformContextPtr(rs, ss, s);
    auto r = seq.Eval(ctx, *k);
    k->Close();
    return r.ok() && *r;
  });
}
BENCHMARK(BM_SpanContextTwoTerms);

void BM_HandWrittenScopeSpanTwoTerms(benchmark::State& state) {
  RunPerScopeSpan(state, [](ptrace::ResourceSpans, ptrace::ScopeSpans, ptrace::Span s) {
    return s.Kind() == ptrace::SpanKindServer && AttrIs(s.Attributes(), "http.method", "GET");
  });
}
BENCHMARK(BM_HandWrittenScopeSpanTwoTerms);

// Parse time by nesting depth: a condition whose operand nests arithmetic, calls and negations,
// one bracket level each.
std::string Nested(int depth) {
  std::string s = "x";
  for (int i = 0; i < depth; ++i) s = (i % 3 == 0 ? "(" + s + " + 1)" : i % 3 == 1 ? "Len(" + s + ")" : "-(" + s + ")");
  return s + " == 1";
}

void BM_ParseNesting(benchmark::State& state) {
  const std::string text = Nested(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = ktl::grammar::ParseConditionText(text);
    if (!r.ok()) Fatal(r.error().Message());
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseNesting)->Arg(25)->Arg(50)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
