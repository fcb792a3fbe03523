// One configuration's processors from 16 threads at once, each on its own batch: every thread
// gets the single-threaded result (run under ThreadSanitizer by tools/run-tsan.sh).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "collection/processor/transformprocessor/config.h"
#include "collection/processor/transformprocessor/factory.h"
#include "collection/processor/transformprocessor/internal/logs/processor.h"
#include "collection/processor/transformprocessor/signal_processors.h"
#include "core/confmap/yaml.h"
#include "core/log/logger.h"
#include "core/pdata/plog/logs.h"
#include "tools/testmain/status_matchers.h"

namespace kes::transformprocessor {
namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 20;

// Starts from the factory's default configuration because that carries the function tables; the
// YAML only sets the keys it names.
Config Decode(const std::string& yaml) {
  Config cfg = confmap::ConfigAs<Config>(*NewFactory()->CreateDefaultConfig());
  auto v = confmap::ParseYAML(yaml);
  EXPECT_OK(v);
  EXPECT_OK(confmap::Conf::NewFromStringMap(*v).Unmarshal(cfg));
  return cfg;
}

// Two resources, h0 and h1, with three records each: an access log line, a JSON object whose n is
// the resource index, and a text that neither IsMatch condition accepts. Only the JSON record of
// h1 has n == 1, so only that one gets "big".
plog::Logs Batch() {
  plog::Logs ld = plog::NewLogs();
  for (int r = 0; r < 2; ++r) {
    auto rl = ld.ResourceLogs().AppendEmpty();
    rl.Resource().Attributes().PutStr("host", "h" + std::to_string(r));
    auto records = rl.ScopeLogs().AppendEmpty().LogRecords();
    records.AppendEmpty().Body().SetStr(
        "127.0.0.1 - - [18/Dec/2026:13:40:00 +0000] \"GET /a?x=1 HTTP/1.1\" 200 3 \"-\" \"curl/7.88.1\"");
    records.AppendEmpty().Body().SetStr("{\"level\":\"info\",\"n\":" + std::to_string(r) + "}");
    records.AppendEmpty().Body().SetStr("not parsed");
  }
  return ld;
}

// Turns the whole batch into one string for comparison. A marshalling failure returns its message
// instead, which then shows up as a mismatch.
std::string Show(const plog::Logs& ld) {
  plog::JSONMarshaler m;
  auto out = m.MarshalLogs(ld);
  return out.ok() ? *out : out.error().Message();
}

TEST(ConcurrencyTest, LogsFromSixteenThreads) {
  // The last group runs ParseJSON on a body that is not JSON, so the threads also go through a
  // failing statement; error_mode ignore lets the batch carry on after it.
  Config cfg = Decode(R"y(
error_mode: ignore
flatten_data: false
log_statements:
  - context: log
    conditions: ['IsMatch(body, "^[0-9]")']
    statements: ['merge_maps(attributes, ParseCLF(body, "combined"), "upsert")']
  - context: log
    conditions: ['IsMatch(body, "^[{]")']
    statements:
      - merge_maps(attributes, ParseJSON(body), "upsert")
      - set(attributes["big"], true) where attributes["n"] == 1
  - statements: ['set(resource.attributes["seen"], SHA256(resource.attributes["host"]))']
  - statements: ['set(log.attributes["fails"], ParseJSON(log.body)) where log.body == "not parsed"']
)y");
  component::TelemetrySettings settings;
  settings.Logger = log::NewNop();
  auto p = logs::NewProcessor(cfg.LogStatements, cfg.ErrorMode.mode(), false, cfg.log_functions, settings);
  ASSERT_OK(p);
  plog::Logs first = Batch();
  ASSERT_OK(p->ProcessLogs(Context(), first));
  const std::string want = Show(first);
  // These two checks make sure the statements took effect. Without them, a processor that did
  // nothing would give equal strings on every thread and pass.
  ASSERT_NE(want.find("clf.status"), std::string::npos) << want;
  ASSERT_NE(want.find("\"big\""), std::string::npos) << want;

  // Sized before the threads start, with one slot per thread, so each writes its own element
  // without a lock. Resizing it while they run would break that.
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing its own; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        plog::Logs ld = Batch();
        auto r = p->ProcessLogs(Context(), ld);
        got[t] = r.ok() ? Show(ld) : r.error().Message();
        // Stops at the first wrong result so that a later, correct round cannot overwrite it.
        if (got[t] != want) return;
      }
    });
  }
  // The joins must come before the comparison: they make the threads' writes to `got` visible
  // here.
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], want) << "thread " << t;
}

TEST(ConcurrencyTest, TracesFromSixteenThreads) {
  Config cfg = Decode(R"y(
trace_statements:
  - context: span
    statements:
      - set_semconv_span_name("1.37.0")
      - set(attributes["root"], true) where IsRootSpan()
)y");
  component::TelemetrySettings settings;
  settings.Logger = log::NewNop();
  auto p = NewTracesProcessor(cfg.TraceStatements, cfg.ErrorMode.mode(), cfg.span_functions, cfg.span_event_functions,
                              settings);
  ASSERT_OK(p);
  auto batch = [] {
    ptrace::Traces td = ptrace::NewTraces();
    auto spans = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans();
    // Fifty spans over five routes, so names repeat within a batch. None has a parent, which is
    // what the IsRootSpan() condition looks for.
    for (int i = 0; i < 50; ++i) {
      auto s = spans.AppendEmpty();
      s.SetName("op");
      s.SetKind(ptrace::SpanKindServer);
      s.Attributes().PutStr("http.request.method", "GET");
      s.Attributes().PutStr("http.route", "/r/" + std::to_string(i % 5));
    }
    return td;
  };
  // Condenses a batch to its span names, with a star for each span that has the "root" attribute;
  // the span with i = 1 gives "GET /r/1*;".
  auto names = [](const ptrace::Traces& td) {
    std::string out;
    auto spans = td.ResourceSpans().At(0).ScopeSpans().At(0).Spans();
    for (int64_t i = 0; i < spans.Len(); ++i) {
      out += std::string(spans.At(i).Name()) + (spans.At(i).Attributes().Get("root").second ? "*" : "") + ";";
    }
    return out;
  };
  ptrace::Traces first = batch();
  ASSERT_OK(p->Process(Context(), first));
  const std::string want = names(first);
  // The new name comes from the first statement and the star from the second, so one search covers
  // both.
  ASSERT_NE(want.find("GET /r/1*"), std::string::npos) << want;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        ptrace::Traces td = batch();
        auto r = p->Process(Context(), td);
        got[t] = r.ok() ? names(td) : r.error().Message();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], want) << "thread " << t;
}

}  // namespace
}  // namespace kes::transformprocessor
