// The pattern functions on the core's test context: IsMatch with a literal pattern against the
// same pattern read from an attribute (compiled through the call site's cache), and UserAgent on
// texts it has not seen (every rule tried) against a text it has (the call site's result cache).
#include <benchmark/benchmark.h>

#include <string>

#include "collection/pkg/ktl/ktl.h"
#include "collection/pkg/ktl/ktlfuncs/extraction.h"
#include "collection/pkg/ktl/ktlfuncs/pattern.h"
#include "collection/pkg/ktl/ktltest/ktltest.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace {

using namespace kes;
using K = ktltest::TransformContext;

constexpr const char* kUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

struct Fixture {
  Fixture() {
    auto fs = ktltest::TestFunctions();
    for (auto& f : ktl::ktlfuncs::PatternConverters()) fs.emplace(f->Name(), ktl::FactoryOf<K>(f));
    for (auto& f : ktl::ktlfuncs::ExtractionConverters()) fs.emplace(f->Name(), ktl::FactoryOf<K>(f));
    parser.emplace(*ktltest::Parser::New(fs, &ktltest::ParsePath, ktltest::NopSettings(),
                                         {ktl::WithEnumParser<K>(&ktltest::ParseEnum)}));
    auto a = span.view().Attributes();
    a.PutStr("route", "/api/v2/users/1234/orders?limit=10");
    a.PutStr("re", "^/api/v[0-9]+/users/[0-9]+");
    a.PutStr("ua", kUA);
  }
  ktl::ValueExpression<K> Expr(const std::string& text) { return *parser->ParseValueExpression(text); }

  ptrace::OwnedSpan span = ptrace::NewSpan();
  std::optional<ktltest::Parser> parser;
};

void Run(benchmark::State& state, const std::string& expression) {
  Fixture f;
  auto e = f.Expr(expression);
  K k(f.span.view());
  for (auto _ : state) {
    auto v = e.Eval(kes::Context(), k);
    benchmark::DoNotOptimize(v.ok());
  }
}

void BM_IsMatchLiteral(benchmark::State& state) {
  Run(state, R"(IsMatch(attributes["route"], "^/api/v[0-9]+/users/[0-9]+"))");
}
BENCHMARK(BM_IsMatchLiteral);

void BM_IsMatchDynamic(benchmark::State& state) { Run(state, R"(IsMatch(attributes["route"], attributes["re"]))"); }
BENCHMARK(BM_IsMatchDynamic);

void BM_UserAgentWarm(benchmark::State& state) { Run(state, R"(UserAgent(attributes["ua"]))"); }
BENCHMARK(BM_UserAgentWarm);

// A text the call site has not seen on every iteration (a counter appended).
void BM_UserAgentCold(benchmark::State& state) {
  Fixture f;
  auto e = f.Expr(R"(UserAgent(attributes["ua"]))");
  K k(f.span.view());
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.span.view().Attributes().PutStr("ua", std::string(kUA) + " n/" + std::to_string(n++));
    state.ResumeTiming();
    auto v = e.Eval(kes::Context(), k);
    benchmark::DoNotOptimize(v.ok());
  }
}
BENCHMARK(BM_UserAgentCold);

}  // namespace

BENCHMARK_MAIN();
