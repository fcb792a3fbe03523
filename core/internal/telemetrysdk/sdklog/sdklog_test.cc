/*
 * Drives records through a provider into an exporter that stores them, then compares what arrived.
 * The bridge test covers the way from a logger entry to a record with scope and resource; the
 * provider tests cover dropping without processors and batching with flush and shutdown.
 */
#include "core/internal/telemetrysdk/sdklog/sdklog.h"

#include <gtest/gtest.h>

#include "core/log/logger.h"
#include "tools/testmain/status_matchers.h"

namespace kes::sdklog {
namespace {

namespace attribute = telemetry::attribute;

// Keeps copies of the records, as the span is only lent for the call. The mutex is needed with the
// batch processor, which exports from its own thread while the test reads.
class RecordingExporter final : public Exporter {
 public:
  Error Export(const Context&, std::span<const ExportRecord> records) override {
    std::lock_guard lock(mu);
    for (const auto& r : records) got.push_back(r);
    return Error();
  }
  Error ForceFlush(const Context&) override { return Error(); }
  Error Shutdown(const Context&) override {
    ++shutdowns;
    return Error();
  }
  std::mutex mu;
  std::vector<ExportRecord> got;
  int shutdowns = 0;
};

TEST(BridgeCoreTest, EntriesBecomeRecords) {
  auto exp = std::make_shared<RecordingExporter>();
  auto lp = std::make_shared<LoggerProvider>(LoggerProviderOptions{
      sdkresource::New({attribute::String("service.name", "kescol")}), {NewSimpleProcessor(exp)}});
  log::Logger logger(NewBridgeCore(lp, "kescol/service", {attribute::String("kescol.component.id", "otlp")}));
  // This entry covers the warn level, which is why the table below leaves it out, and also the
  // merging of context and entry fields.
  logger.With(log::String("a", "1"), log::Int("b", 2)).Warn("Something happened", log::Err(NewError("boom")));

  struct Case {
    log::Level level;
    Severity severity;
    std::string text;
  };
  const Case cases[] = {{log::Level::kDebug, Severity::kDebug, "debug"}, {log::Level::kInfo, Severity::kInfo, "info"},
                        {log::Level::kError, Severity::kError, "error"}, {log::Level::kDPanic, Severity::kFatal, "dpanic"},
                        {log::Level::kPanic, Severity::kFatal2, "panic"}, {log::Level::kFatal, Severity::kFatal3, "fatal"}};
  // Relies on Log returning for the panic and fatal levels as well, so that the table runs to its
  // end.
  for (const auto& c : cases) logger.Log(c.level, "x", {});

  // One entry from above and six from the table make seven records, so case i is found at index i
  // + 1.
  ASSERT_EQ(exp->got.size(), 1u + std::size(cases));
  const ExportRecord& r = exp->got[0];
  EXPECT_EQ(r.record.severity, Severity::kWarn);
  EXPECT_EQ(r.record.severity_text, "warn");
  EXPECT_EQ(r.record.body, log::Value("Something happened"));
  // The context fields come first in their given order, with the integer still an integer, and the
  // entry's error follows under the key "error".
  EXPECT_EQ(r.record.attributes, (log::Value::Map{{"a", "1"}, {"b", int64_t{2}}, {"error", "boom"}}));
  EXPECT_GT(r.record.timestamp, 0u);
  // The entry's own time is taken before Emit stamps the record, so the observed time cannot be
  // the earlier one as long as the system clock is not set back.
  EXPECT_GE(r.record.observed_timestamp, r.record.timestamp);
  EXPECT_EQ(r.scope->name, "kescol/service");
  EXPECT_EQ(r.scope->attributes.Value("kescol.component.id")->AsString(), "otlp");
  EXPECT_EQ(r.resource->Attributes().Value("service.name")->AsString(), "kescol");
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(exp->got[i + 1].record.severity, cases[i].severity);
    EXPECT_EQ(exp->got[i + 1].record.severity_text, cases[i].text);
  }
  EXPECT_OK(lp->Shutdown(Context()));
  EXPECT_EQ(exp->shutdowns, 1);
  logger.Info("After shutdown");
  // The count is unchanged, so the late entry was dropped; the second Shutdown must not reach the
  // exporter either.
  EXPECT_EQ(exp->got.size(), 1u + std::size(cases));
  EXPECT_OK(lp->Shutdown(Context()));
  EXPECT_EQ(exp->shutdowns, 1);
}

TEST(LoggerProviderTest, WithoutProcessorsEverythingIsDropped) {
  auto lp = std::make_shared<LoggerProvider>(LoggerProviderOptions{});
  EXPECT_FALSE(lp->HasProcessors());
  EXPECT_FALSE(lp->Logger("x")->Enabled());
  // Must simply return: the bridge sees a disabled logger and builds no record.
  log::Logger(NewBridgeCore(lp, "x")).Info("Nowhere");
}

TEST(LoggerProviderTest, BatchProcessorExportsOnFlushAndShutdown) {
  auto exp = std::make_shared<RecordingExporter>();
  sdkbatch::Options o;
  // An hour's delay rules out the timer, so the records can only arrive through ForceFlush and
  // Shutdown.
  o.schedule_delay = std::chrono::hours(1);
  auto lp = std::make_shared<LoggerProvider>(LoggerProviderOptions{{}, {NewBatchProcessor(exp, o)}});
  auto logger = lp->Logger("scope", {telemetry::WithInstrumentationVersion("1")});
  Record r;
  r.body = log::Value("one");
  logger->Emit(Context(), r);
  EXPECT_OK(lp->ForceFlush(Context()));
  {
    // Released at the end of this block, because the next export takes the same mutex on another
    // thread and would block Shutdown.
    std::lock_guard lock(exp->mu);
    ASSERT_EQ(exp->got.size(), 1u);
    EXPECT_EQ(exp->got[0].scope->version, "1");
  }
  r.body = log::Value("two");
  logger->Emit(Context(), r);
  EXPECT_OK(lp->Shutdown(Context()));
  std::lock_guard lock(exp->mu);
  ASSERT_EQ(exp->got.size(), 2u);
  // The second record was never flushed, so its arrival shows that Shutdown empties the queue
  // before it closes the exporter.
  EXPECT_EQ(exp->got[1].record.body, log::Value("two"));
  EXPECT_EQ(exp->shutdowns, 1);
}

}  // namespace
}  // namespace kes::sdklog
