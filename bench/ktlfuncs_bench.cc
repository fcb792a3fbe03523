// The KTL function library on one span: a function call parsed once and evaluated per iteration,
// beside hand-written code doing the same work on the same data where one exists. Families add
// their functions here with Eval(state, "<expression>") or Exec(state, {"<statement>", ...}).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "collection/pkg/ktl/ktlfuncs/registry.h"
#include "collection/pkg/ktl/ktltest/ktltest.h"
#include "core/base/fatal.h"
#include "core/base/printf.h"
#include "core/featuregate/registry.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace {

using namespace kes;  // NOLINT
using K = ktltest::TransformContext;

// The literals 99 in BM_AnyLate and 100 in BM_AppendThenDelete depend on this value, so change
// them together with it.
constexpr int kElements = 100;

// A span whose attributes hold "ints" (kElements integers in a scrambled order) and "m" (20
// entries k0..k19).
struct Data {
  Data() {
    auto a = span.view().Attributes();
    auto ints = a.PutEmptySlice("ints");
    // 37 shares no factor with 100, so the list holds each value from 0 to 99 exactly once: 0, 37,
    // 74, 11 and so on. With another element count the multiplier must stay coprime to it, or
    // values repeat.
    for (int64_t i = 0; i < kElements; ++i) ints.AppendEmpty().SetInt((i * 37) % kElements);
    auto m = a.PutEmptyMap("m");
    for (int i = 0; i < 20; ++i) {
      std::string key = "k";
      key += std::to_string(i);
      m.PutInt(key, i);
    }
  }
  // The initialiser runs before the constructor body, which is why the body can already fill the
  // span.
  ptrace::OwnedSpan span = ptrace::NewSpan();
};

// Built on the first call and shared by every later benchmark; the object is deliberately not
// deleted. The lambda gate is switched on before the functions and the parser are made, and it
// stays on for the rest of the process.
ktltest::Parser& Parser() {
  static ktltest::Parser* p = [] {
    if (Error err = featuregate::GlobalRegistry().Set("ktl.functions.enableLambda", true)) Fatal(err.Message());
    auto fs = ktl::ktlfuncs::StandardFuncs<K>();
    // emplace leaves an existing entry alone, so a standard function wins over a test function of
    // the same name.
    for (auto& [name, f] : ktltest::TestFunctions()) fs.emplace(name, f);
    auto r = ktltest::Parser::New(fs, &ktltest::ParsePath, ktltest::NopSettings());
    if (!r.ok()) Fatal(r.error().Message());
    return new ktltest::Parser(std::move(*r));
  }();
  return *p;
}

// Parsing and the data set-up happen before the loop, so only evaluation is timed. The span is
// declared before the context built on its view and so outlives it.
void Eval(benchmark::State& state, const char* text) {
  auto e = Parser().ParseValueExpression(text);
  if (!e.ok()) Fatal(e.error().Message());
  Data d;
  K k(d.span.view());
  const Context ctx;
  for (auto _ : state) {
    auto v = e->Eval(ctx, k);
    if (!v.ok()) Fatal(v.error().Message());
    benchmark::DoNotOptimize(v);
  }
  // An iteration counts as kElements items whatever the expression touches. The hand-written
  // counterparts use the same factor, which keeps each pair's rates comparable.
  state.SetItemsProcessed(state.iterations() * kElements);
}

// Statements run in order per iteration (a group that leaves the data as it found it).
void Exec(benchmark::State& state, const std::vector<std::string>& texts) {
  auto s = Parser().ParseStatements(texts);
  if (!s.ok()) Fatal(s.error().Message());
  auto seq = ktl::NewStatementSequence<K>(*s, ktltest::NopSettings());
  Data d;
  K k(d.span.view());
  const Context ctx;
  // All iterations share one span, so a group that left an element behind would make the list grow
  // and later iterations slower.
  for (auto _ : state) {
    if (Error err = seq.Execute(ctx, k)) Fatal(err.Message());
  }
}

// The found flag is dropped because Data always stores "ints". Callers do this lookup inside their
// timed loops.
pcommon::Slice Ints(const Data& d) { return d.span.view().Attributes().Get("ints").first.Slice(); }

void BM_Filter(benchmark::State& state) { Eval(state, R"(Filter(attributes["ints"], (i, x) => x >= 50))"); }
BENCHMARK(BM_Filter);

void BM_FilterHandWritten(benchmark::State& state) {
  Data d;
  for (auto _ : state) {
    const pcommon::Slice src = Ints(d);
    auto out = pcommon::NewSlice();
    // Reserves for the whole input, the upper bound; 50 of the 100 values pass the test.
    out.EnsureCapacity(src.Len());
    for (auto [i, e] : src.All()) {
      if (e.Int() >= 50) e.CopyTo(out.AppendEmpty());
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_FilterHandWritten);

void BM_MapEach(benchmark::State& state) { Eval(state, R"(MapEach(attributes["ints"], (i, x) => x * 2))"); }
BENCHMARK(BM_MapEach);

void BM_Reduce(benchmark::State& state) { Eval(state, R"(Reduce(attributes["ints"], 0, (acc, i, x) => acc + x))"); }
BENCHMARK(BM_Reduce);

void BM_ReduceHandWritten(benchmark::State& state) {
  Data d;
  for (auto _ : state) {
    int64_t sum = 0;
    for (auto [i, e] : Ints(d).All()) sum += e.Int();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_ReduceHandWritten);

// The condition holds only at the last index, so 99 elements fail first and an early exit saves
// nothing.
void BM_AnyLate(benchmark::State& state) { Eval(state, R"(Any(attributes["ints"], (i, x) => i == 99))"); }
BENCHMARK(BM_AnyLate);

// k10 to k19 are all renamed "high" while k0 to k9 keep their names, so the call also meets
// duplicate keys.
void BM_MapKeys(benchmark::State& state) {
  Eval(state, R"(MapKeys(attributes["m"], (k, v) => When(() => v > 9, "high", k)))");
}
BENCHMARK(BM_MapKeys);

void BM_Sort(benchmark::State& state) { Eval(state, R"(Sort(attributes["ints"], "desc"))"); }
BENCHMARK(BM_Sort);

void BM_SortHandWritten(benchmark::State& state) {
  Data d;
  for (auto _ : state) {
    // The keys are collected afresh each time, so every sort starts from the scrambled order and
    // not from an already sorted list.
    std::vector<int64_t> keys;
    keys.reserve(kElements);
    for (auto [i, e] : Ints(d).All()) keys.push_back(e.Int());
    std::sort(keys.begin(), keys.end(), std::greater<>());
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_SortHandWritten);

void BM_When(benchmark::State& state) { Eval(state, R"(When(() => attributes["m"]["k3"] > 2, "yes", "no"))"); }
BENCHMARK(BM_When);

void BM_AppendThenDelete(benchmark::State& state) {
  // The appended 7 lands at index 100, just past the original elements, and the second statement
  // removes that index, bringing the length back to 100.
  Exec(state, {R"(append(attributes["ints"], 7))", R"(delete_index(attributes["ints"], 100))"});
}
BENCHMARK(BM_AppendThenDelete);

// Type conversion, string and severity converters (one value per call).
void BM_IntOfText(benchmark::State& state) { Eval(state, R"(Int(String(attributes["m"]["k7"])))"); }
BENCHMARK(BM_IntOfText);

void BM_Format(benchmark::State& state) {
  // k3 holds 3 and the width of 5 pads 2.5 with two spaces, giving "key=3 (  2.5)".
  Eval(state, R"k(Format("%s=%d (%5.1f)", ["key", attributes["m"]["k3"], 2.5]))k");
}
BENCHMARK(BM_Format);

void BM_FormatHandWritten(benchmark::State& state) {
  Data d;
  // The map is fetched once outside the loop; only the lookup of "k3" is timed.
  const auto m = d.span.view().Attributes().Get("m").first.Map();
  for (auto _ : state) {
    const text::FormatArg args[] = {text::FormatArg::String("key"), text::FormatArg::Int(m.Get("k3").first.Int()),
                                    text::FormatArg::Float(2.5)};
    auto out = text::Sprintf("%s=%d (%5.1f)", args);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_FormatHandWritten);

void BM_ToSnakeCase(benchmark::State& state) { Eval(state, R"(ToSnakeCase("HTTPRequestDurationSeconds"))"); }
BENCHMARK(BM_ToSnakeCase);

void BM_ToUpperCase(benchmark::State& state) { Eval(state, R"(ToUpperCase("résumé of the request"))"); }
BENCHMARK(BM_ToUpperCase);

void BM_ParseSeverity(benchmark::State& state) {
  // k19 holds 19, which lies outside the 5xx and 4xx ranges and inside info's range of 0 to 399.
  Eval(state, R"(ParseSeverity(attributes["m"]["k19"], {"error": [{"range": "5xx"}], "warn": [{"range": "4xx"}],
                 "info": [{"range": {"min": 0, "max": 399}}, {"equals": ["ok"]}]}))");
}
BENCHMARK(BM_ParseSeverity);

}  // namespace

BENCHMARK_MAIN();
