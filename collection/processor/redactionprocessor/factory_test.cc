/*
 * Creates processors through the factory and checks what only the wiring can get wrong: type and
 * stabilities, error wrapping, capabilities and the logs-only fallback. The fixture supplies the
 * settings for every creation. Behaviour is observed end to end, by sending one record through
 * ConsumeLogs or ConsumeTraces into a consumer that keeps what it receives.
 */
#include "collection/processor/redactionprocessor/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collection/processor/redactionprocessor/internal/metadata/metadata.h"
#include "core/component/identifiable.h"
#include "core/consumer/consumer.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/ptrace/traces.h"
#include "core/telemetryapi/inmemory.h"
#include "core/telemetryapi/trace.h"
#include "tools/testmain/status_matchers.h"

namespace kes::redactionprocessor {
namespace {

// Settings of one processor instance, with in-memory meters and no tracing.
class RedactionFactory : public ::testing::Test {
 protected:
  RedactionFactory() {
    set_.ID = component::NewIDWithName(metadata::Type(), "test");
    set_.TracerProvider = telemetry::NewNoopTracerProvider();
    set_.MeterProvider = std::make_shared<telemetry::InMemoryMeterProvider>();
  }
  const processor::Settings& Settings() const { return set_; }

 private:
  processor::Settings set_;
};

TEST_F(RedactionFactory, TypeAndStabilities) {
  auto f = NewFactory();
  EXPECT_EQ(f->LogsStability(), component::StabilityLevelAlpha);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevelAlpha);
  EXPECT_EQ(f->TracesStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->Type().String(), "redaction");
}

TEST_F(RedactionFactory, CreationErrorsAreWrapped) {
  auto f = NewFactory();
  Config c;
  // An unclosed group does not compile. The error gains one prefix each in MakeRegexList,
  // Redaction::New and the factory, and the test checks all three in order; the regex library's
  // own wording after them is left open.
  c.BlockedValues = {"("};
  auto r = f->CreateTraces(Context(), Settings(), confmap::NewConfig(c),
                           *consumer::NewTraces([](auto&, auto&) { return Error(); }));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(),
              ::testing::StartsWith("error creating a redaction processor: failed to process block list: "
                                    "error compiling regex in list: "));
}

// Every signal's processor mutates data; only the logs processor falls back to every kind listing
// a key when no system is named.
TEST_F(RedactionFactory, LogsAloneFallBackWithoutSystem) {
  auto f = NewFactory();
  Config c;
  c.AllowAllKeys = true;
  // Lists q for SQL alone, so the fallback has exactly one kind to try.
  c.DBSanitizer.SQLConfig = {true, {"q"}};
  auto cfg = confmap::NewConfig(c);
  plog::Logs got_logs;
  // The consumer keeps the forwarded logs for the checks below. A default Error means success,
  // which is why ConsumeLogs can pass ASSERT_OK.
  auto logs = f->CreateLogs(Context(), Settings(), cfg, *consumer::NewLogs([&](const Context&, const plog::Logs& ld) {
    got_logs = ld;
    return Error();
  }));
  ASSERT_OK(logs);
  EXPECT_TRUE((*logs)->Capabilities().MutatesData);
  auto ld = plog::NewLogs();
  // No attribute names a database system, so SQL can be chosen only through the fallback.
  ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty().Attributes().PutStr("q", "SELECT 1");
  ASSERT_OK((*logs)->ConsumeLogs(Context(), ld));
  EXPECT_EQ(got_logs.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).Attributes().Get("q").first.Str(),
            "SELECT ?");

  ptrace::Traces got_traces;
  auto traces =
      f->CreateTraces(Context(), Settings(), cfg, *consumer::NewTraces([&](const Context&, const ptrace::Traces& td) {
        got_traces = td;
        return Error();
      }));
  ASSERT_OK(traces);
  EXPECT_TRUE((*traces)->Capabilities().MutatesData);
  auto td = ptrace::NewTraces();
  // The same key and value as in the log record, and the same cfg. The value must come through
  // unchanged, which also shows that creating the logs processor first did not switch the fallback
  // on in the shared configuration.
  td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty().Attributes().PutStr("q", "SELECT 1");
  ASSERT_OK((*traces)->ConsumeTraces(Context(), td));
  EXPECT_EQ(got_traces.ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0).Attributes().Get("q").first.Str(),
            "SELECT 1");

  // Only the capability is checked for metrics, so this consumer is never called.
  auto metrics =
      f->CreateMetrics(Context(), Settings(), cfg, *consumer::NewMetrics([](auto&, auto&) { return Error(); }));
  ASSERT_OK(metrics);
  EXPECT_TRUE((*metrics)->Capabilities().MutatesData);
}

}  // namespace
}  // namespace kes::redactionprocessor
