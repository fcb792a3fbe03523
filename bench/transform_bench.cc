// The transform processor on the data path: a `set(...) where ...` group over 10k spans next to a
// hand-written loop doing the same on the same batch, flatten_data (flatten, one log group,
// regroup) over 10k log records next to the same group without flattening, and ParseCEF on a
// message of about 1 KiB. Registered in the filter/transform bench program beside the filter
// cases.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "collection/pkg/ktl/ktlfuncs/registry.h"
#include "collection/processor/transformprocessor/internal/logparsingfuncs/cef_leef.h"
#include "collection/processor/transformprocessor/internal/logs/processor.h"
#include "collection/processor/transformprocessor/signal_processors.h"
#include "core/log/logger.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/ptrace/traces.h"

namespace {

using namespace kes;  // NOLINT

constexpr int kItems = 10000;

component::TelemetrySettings Settings() {
  component::TelemetrySettings s;
  s.Logger = log::NewNop();
  return s;
}

transformprocessor::common::ContextStatements Group(std::vector<std::string> statements) {
  transformprocessor::common::ContextStatements g;
  g.Statements = std::move(statements);
  return g;
}

// 10k spans in one scope; every fifth is named "GET /health".
ptrace::Traces TenThousandSpans() {
  ptrace::Traces td = ptrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  rs.Resource().Attributes().PutStr("service.name", "frontend");
  auto spans = rs.ScopeSpans().AppendEmpty().Spans();
  for (int i = 0; i < kItems; ++i) {
    auto s = spans.AppendEmpty();
    s.SetName(i % 5 == 0 ? "GET /health" : "GET /api/users");
    s.Attributes().PutStr("http.method", "GET");
    s.Attributes().PutInt("http.status_code", 200);
  }
  return td;
}

void BM_TransformSetWhere(benchmark::State& state) {
  auto p = transformprocessor::NewTracesProcessor(
      {Group({"set(span.attributes[\"probe\"], \"health\") where span.name == \"GET /health\""})},
      ktl::ErrorMode::Propagate(), transformprocessor::SpanFunctions(), transformprocessor::SpanEventFunctions(),
      Settings());
  if (!p.ok()) {
    state.SkipWithError(p.error().Message().c_str());
    return;
  }
  ptrace::Traces td = TenThousandSpans();
  for (auto _ : state) {
    auto r = p->Process(Context(), td);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_TransformSetWhere)->Unit(benchmark::kMicrosecond);

// The same walk and write by hand.
void BM_TransformSetWhereHandWritten(benchmark::State& state) {
  ptrace::Traces td = TenThousandSpans();
  for (auto _ : state) {
    auto rss = td.ResourceSpans();
    for (int64_t r = 0; r < rss.Len(); ++r) {
      auto sss = rss.At(r).ScopeSpans();
      for (int64_t s = 0; s < sss.Len(); ++s) {
        auto spans = sss.At(s).Spans();
        for (int64_t i = 0; i < spans.Len(); ++i) {
          auto span = spans.At(i);
          if (span.Name() == "GET /health") span.Attributes().PutStr("probe", "health");
        }
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_TransformSetWhereHandWritten)->Unit(benchmark::kMicrosecond);

// 10k records under 10 resources of 10 scopes each.
plog::Logs TenThousandRecords() {
  plog::Logs ld = plog::NewLogs();
  for (int r = 0; r < 10; ++r) {
    auto rl = ld.ResourceLogs().AppendEmpty();
    rl.Resource().Attributes().PutStr("host.name", "host-" + std::to_string(r));
    for (int s = 0; s < 10; ++s) {
      auto sl = rl.ScopeLogs().AppendEmpty();
      sl.Scope().SetName("scope-" + std::to_string(s));
      for (int i = 0; i < kItems / 100; ++i) sl.LogRecords().AppendEmpty().Body().SetStr("GET /api/users 200");
    }
  }
  return ld;
}

// Arg 1: flatten_data on; 0: off.
void BM_TransformFlattenData(benchmark::State& state) {
  auto p = transformprocessor::logs::NewProcessor(
      {Group({"set(log.attributes[\"seen\"], true)"})}, ktl::ErrorMode::Propagate(), state.range(0) != 0,
      ktl::ktlfuncs::StandardFuncs<ktllog::TransformContext>(), Settings());
  if (!p.ok()) {
    state.SkipWithError(p.error().Message().c_str());
    return;
  }
  plog::Logs ld = TenThousandRecords();
  for (auto _ : state) {
    auto r = p->ProcessLogs(Context(), ld);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_TransformFlattenData)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A CEF message of at least 1 KiB: the seven header fields, then extensions whose values hold
// blanks, one escaped equals sign among them.
std::string CEFMessage() {
  std::string m =
      "CEF:0|Security|threatmanager|1.0|100|worm successfully stopped|10|src=10.0.0.1 dst=2.1.2.2 spt=1232 "
      "msg=detected a\\=b";
  for (int i = 0; m.size() < 1024; ++i) m += " cs" + std::to_string(i) + "=value with blanks " + std::to_string(i);
  return m;
}

void BM_ParseCEF(benchmark::State& state) {
  const std::string msg = CEFMessage();
  if (auto r = transformprocessor::logparsingfuncs::ParseCEFText(msg); !r.ok()) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = transformprocessor::logparsingfuncs::ParseCEFText(msg);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.size()));
}
BENCHMARK(BM_ParseCEF)->Unit(benchmark::kMicrosecond);

}  // namespace
