/*
 * Checks the receiver observation against in-memory telemetry, along with the counters and the
 * feature gate it rests on. Env owns fresh meter and tracer providers and builds an observation on
 * them; a test runs start and end calls, then reads counters back through Value and finished spans
 * through Ended. The gate lives in a global registry, so tests whose expected values depend on it
 * pin it with GateSetting. Signals supplies one row of calls and names per signal, which lets a
 * single table of error cases cover them all.
 */
#include "core/receiver/receiverhelper/obsreport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/consumer/consumererror/consumererror.h"
#include "core/featuregate/registry.h"
#include "core/internal/componenttelemetry/refusing_meter.h"
#include "core/telemetryapi/inmemory.h"
#include "core/receiver/receiverhelper/internal/metadata/feature_gates.h"
#include "core/receiver/receiverhelper/internal/metadata/telemetry.h"
#include "tools/testmain/status_matchers.h"

namespace kes::receiverhelper {
namespace {

namespace attr = telemetry::attribute;

constexpr std::string_view kGateID = "receiverhelper.newReceiverMetrics";

// Switches the gate for one test and restores it afterwards.
class GateSetting {
 public:
  // was_ is read in the initializer list, before the body changes the gate; read later, it would
  // hold the new state.
  explicit GateSetting(bool on) : was_(metadata::ReceiverhelperNewReceiverMetricsFeatureGate().IsEnabled()) {
    EXPECT_FALSE(featuregate::GlobalRegistry().Set(kGateID, on));
  }
  // Runs on an early return from a failed ASSERT too, so a failing test still puts the gate back.
  ~GateSetting() { featuregate::GlobalRegistry().Set(kGateID, was_).IgnoreError(); }

 private:
  bool was_;
};

using componenttelemetry::RefusingMeterProvider;

// Each Env starts with empty providers, so counts and spans of one test or loop pass can't leak
// into the next.
struct Env {
  std::shared_ptr<telemetry::InMemoryMeterProvider> meters = std::make_shared<telemetry::InMemoryMeterProvider>();
  std::shared_ptr<telemetry::InMemoryTracerProvider> tracers =
      std::make_shared<telemetry::InMemoryTracerProvider>();

  // The defaults give the receiver attribute otlp/in and the transport grpc, the pair that
  // RequestAttrs hard-codes. Returns null when construction fails, so callers assert on the
  // pointer before using it.
  std::shared_ptr<ObsReport> Make(std::string transport = "grpc", bool long_lived = false,
                                  component::ID id = component::MustNewIDWithName("otlp", "in")) {
    ObsReportParams p;
    p.ID = std::move(id);
    p.Transport = std::move(transport);
    p.LongLivedCtx = long_lived;
    p.ReceiverSettings.ID = p.ID;
    p.ReceiverSettings.MeterProvider = meters;
    p.ReceiverSettings.TracerProvider = tracers;
    auto r = NewObsReport(p);
    // EXPECT instead of ASSERT, because GoogleTest's fatal assertions need a function returning
    // void and this one returns a value.
    EXPECT_OK(r) << r.error().Message();
    return r.ok() ? r.value() : nullptr;
  }

  // The value of a counter under the attribute set, if the series exists.
  std::optional<int64_t> Value(std::string_view name, const attr::Set& attrs) {
    auto got = meters->Collect();
    const auto* m = got.Find(metadata::kScopeName, name);
    // A counter that was never reported and a series with other attributes both give nullopt,
    // which tests keep apart from a series whose value is 0.
    if (m == nullptr) return std::nullopt;
    for (const auto& p : m->int_points) {
      // The whole set must match: a request count stored with an outcome isn't found under
      // receiver and transport alone.
      if (p.attributes == attrs) return p.value;
    }
    return std::nullopt;
  }
};

attr::Set Attrs(std::string receiver, std::string transport) {
  return attr::NewSet({attr::String("receiver", std::move(receiver)), attr::String("transport", std::move(transport))});
}

attr::Set RequestAttrs(std::string outcome) {
  return attr::NewSet({attr::String("receiver", "otlp/in"), attr::String("transport", "grpc"),
                       attr::String("outcome", std::move(outcome))});
}

std::optional<attr::Value> SpanAttr(const telemetry::SpanData& s, std::string_view key) {
  for (const auto& kv : s.attributes) {
    if (kv.Key == key) return kv.Value;
  }
  return std::nullopt;
}

// Records a different number through each builder field, then checks which metric name shows it,
// so two swapped fields are noticed.
TEST(TelemetryBuilderTest, CreatesTheThirteenCountersOnTheHelperMeter) {
  struct Want {
    const char* name;
    const char* unit;
    const char* description;
  };
  // Same order as in_order below, since the two lists are matched by position: alphabetical by
  // name, with the requests counter last.
  const std::vector<Want> want = {
      {"kescol_receiver_accepted_log_records", "{record}",
       "Number of log records successfully pushed into the pipeline. [Alpha]"},
      {"kescol_receiver_accepted_metric_points", "{datapoint}",
       "Number of metric points successfully pushed into the pipeline. [Alpha]"},
      {"kescol_receiver_accepted_profile_samples", "{sample}",
       "Number of profile samples successfully pushed into the pipeline. [Alpha]"},
      {"kescol_receiver_accepted_spans", "{span}", "Number of spans successfully pushed into the pipeline. [Alpha]"},
      {"kescol_receiver_failed_log_records", "{record}",
       "The number of log records that failed to be processed by the receiver due to internal errors. [Alpha]"},
      {"kescol_receiver_failed_metric_points", "{datapoint}",
       "The number of metric points that failed to be processed by the receiver due to internal errors. [Alpha]"},
      {"kescol_receiver_failed_profile_samples", "{sample}",
       "The number of profile samples that failed to be processed by the receiver due to internal errors. [Alpha]"},
      {"kescol_receiver_failed_spans", "{span}",
       "The number of spans that failed to be processed by the receiver due to internal errors. [Alpha]"},
      {"kescol_receiver_refused_log_records", "{record}",
       "Number of log records that could not be pushed into the pipeline. [Alpha]"},
      {"kescol_receiver_refused_metric_points", "{datapoint}",
       "Number of metric points that could not be pushed into the pipeline. [Alpha]"},
      {"kescol_receiver_refused_profile_samples", "{sample}",
       "Number of profile samples that could not be pushed into the pipeline. [Alpha]"},
      {"kescol_receiver_refused_spans", "{span}", "Number of spans that could not be pushed into the pipeline. [Alpha]"},
      {"kescol_receiver_requests", "{request}", "The number of requests performed. [Alpha]"},
  };
  auto mem = std::make_shared<telemetry::InMemoryMeterProvider>();
  component::TelemetrySettings set;
  set.MeterProvider = mem;
  // Counts the option's runs, as the expectation inside it would go unchecked without notice if
  // the option were never called.
  int applied = 0;
  auto tb_result = metadata::NewTelemetryBuilder(set, {[&](metadata::TelemetryBuilder& b) {
                                                   EXPECT_EQ(b.ReceiverRequests, nullptr);  // options run first
                                                   ++applied;
                                                 }});
  ASSERT_OK(tb_result);
  auto tb = *tb_result;
  EXPECT_EQ(applied, 1);
  const std::vector<telemetry::Int64Counter*> in_order = {
      tb->ReceiverAcceptedLogRecords.get(),     tb->ReceiverAcceptedMetricPoints.get(),
      tb->ReceiverAcceptedProfileSamples.get(), tb->ReceiverAcceptedSpans.get(),
      tb->ReceiverFailedLogRecords.get(),       tb->ReceiverFailedMetricPoints.get(),
      tb->ReceiverFailedProfileSamples.get(),   tb->ReceiverFailedSpans.get(),
      tb->ReceiverRefusedLogRecords.get(),      tb->ReceiverRefusedMetricPoints.get(),
      tb->ReceiverRefusedProfileSamples.get(),  tb->ReceiverRefusedSpans.get(),
      tb->ReceiverRequests.get()};
  // The fields get 1 to 13, so accepted log records hold 1, accepted spans 4 and requests 13.
  int64_t n = 1;
  for (auto* c : in_order) {
    ASSERT_NE(c, nullptr);
    c->Add(Context(), n++);
  }
  auto got = mem->Collect();
  ASSERT_EQ(got.scopes.size(), 1u);
  EXPECT_EQ(got.scopes[0].name, "kescol/receiver/receiverhelper");
  n = 1;
  for (const auto& w : want) {
    const auto* m = got.Find(metadata::kScopeName, w.name);
    ASSERT_NE(m, nullptr) << w.name;
    EXPECT_EQ(m->unit, w.unit) << w.name;
    EXPECT_EQ(m->description, w.description) << w.name;
    EXPECT_EQ(m->kind, telemetry::MetricKind::kSum) << w.name;
    EXPECT_TRUE(m->monotonic) << w.name;
    EXPECT_FALSE(m->is_float) << w.name;
    ASSERT_EQ(m->int_points.size(), 1u) << w.name;
    EXPECT_EQ(m->int_points[0].value, n++) << w.name;  // each field is the instrument of its name
  }
  EXPECT_OK(tb->Shutdown());
}

// Pins what the gate publishes about itself; the description is compared as exact text, including
// the two spaces after the first metric name.
TEST(TelemetryBuilderTest, FeatureGateIsRegisteredAsAlpha) {
  const auto& g = metadata::ReceiverhelperNewReceiverMetricsFeatureGate();
  EXPECT_EQ(g.ID(), kGateID);
  EXPECT_EQ(g.Stage(), featuregate::Stage::kAlpha);
  EXPECT_EQ(g.FromVersion(), "v0.138.0");
  EXPECT_EQ(g.Description(),
            "Controls whether receivers emit new metrics and span attributes to distinguish downstream errors from "
            "internal errors. This is a breaking change for the semantics of the "
            "kescol_receiver_refused_metric_points,  kescol_receiver_refused_log_records and "
            "kescol_receiver_refused_spans.");
  EXPECT_FALSE(g.ReferenceURL().empty());
}

// A meter that refuses the instruments must make construction return an error instead of an
// observation with unusable counters.
TEST(ObsReportTest, InstrumentCreationFailuresFailConstructionWithTheirJoinedError) {
  ObsReportParams p;
  p.ID = component::MustNewID("otlp");
  p.ReceiverSettings.MeterProvider = std::make_shared<RefusingMeterProvider>();
  auto r = NewObsReport(p);
  ASSERT_FALSE(r.ok());
  const std::string msg = r.error().Message();
  // The joined message has one line per refusal: accepted log records start at position 0, and
  // requests follow a newline.
  EXPECT_EQ(msg.find("refused kescol_receiver_accepted_log_records\n"), 0u) << msg;
  EXPECT_NE(msg.find("\nrefused kescol_receiver_requests"), std::string::npos) << msg;
  // Thirteen parts mean that creation goes on after the first refusal and collects the rest.
  EXPECT_EQ(errors::Unwrap(r.error()).size(), 13u);
}

// One signal's calls and names, so that every case runs for the four signals.
struct SignalCase {
  const char* signal;
  std::function<Context(const ObsReport&, const Context&)> start;
  std::function<void(const ObsReport&, const Context&, std::string_view, int64_t, const Error&)> end;
  const char* span_suffix;
  const char* accepted;  // counter names
  const char* refused;
  const char* failed;
  const char* accepted_key;  // span attribute keys
  const char* refused_key;
  const char* failed_key;
};

// Each row pairs a signal's start and end calls with the names they must touch, so a counter or
// key wired to the wrong signal fails its row.
std::vector<SignalCase> Signals() {
  return {
      {"traces", &ObsReport::StartTracesOp, &ObsReport::EndTracesOp, "/TraceDataReceived",
       "kescol_receiver_accepted_spans", "kescol_receiver_refused_spans", "kescol_receiver_failed_spans",
       "accepted_spans", "refused_spans", "failed_spans"},
      {"metrics", &ObsReport::StartMetricsOp, &ObsReport::EndMetricsOp, "/MetricsReceived",
       "kescol_receiver_accepted_metric_points", "kescol_receiver_refused_metric_points",
       "kescol_receiver_failed_metric_points", "accepted_metric_points", "refused_metric_points",
       "failed_metric_points"},
      {"logs", &ObsReport::StartLogsOp, &ObsReport::EndLogsOp, "/LogsReceived",
       "kescol_receiver_accepted_log_records", "kescol_receiver_refused_log_records",
       "kescol_receiver_failed_log_records", "accepted_log_records", "refused_log_records", "failed_log_records"},
      {"profiles", &ObsReport::StartProfilesOp, &ObsReport::EndProfilesOp, "/ProfilesReceived",
       "kescol_receiver_accepted_profile_samples", "kescol_receiver_refused_profile_samples",
       "kescol_receiver_failed_profile_samples", "accepted_profile_samples", "refused_profile_samples",
       "failed_profile_samples"},
  };
}

// Runs 8 cases for 4 signals, 32 operations of 7 items each. The seven items must land whole in
// one bucket, with the other two reported as 0.
TEST(ObsReportTest, EndSortsItemsByErrorAndGate) {
  const Error plain = NewError("boom");
  struct Case {
    const char* name;
    bool gate;
    Error err;
    int64_t accepted, refused, failed;
    const char* outcome;  // null: no request counted
  };
  // With the gate off, both error kinds are refused and no request is counted. With it on, a
  // downstream error counts as refused even when wrapped in another error, while plain and
  // permanent errors count as failed.
  const std::vector<Case> cases = {
      {"success, gate off", false, Error(), 7, 0, 0, nullptr},
      {"success, gate on", true, Error(), 7, 0, 0, "success"},
      {"plain error, gate off", false, plain, 0, 7, 0, nullptr},
      {"downstream error, gate off", false, consumererror::NewDownstream(plain), 0, 7, 0, nullptr},
      {"downstream error, gate on", true, consumererror::NewDownstream(plain), 0, 7, 0, "refused"},
      {"wrapped downstream error, gate on", true, Wrap(consumererror::NewDownstream(plain), "export"), 0, 7, 0,
       "refused"},
      {"plain error, gate on", true, plain, 0, 0, 7, "failure"},
      {"permanent error, gate on", true, consumererror::NewPermanent(plain), 0, 0, 7, "failure"},
  };
  for (const auto& sig : Signals()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(sig.signal) + ": " + c.name);
      // Declared inside the loop so that each case restores the gate before the next one sets it.
      GateSetting gate(c.gate);
      Env env;
      auto rep = env.Make();
      ASSERT_NE(rep, nullptr);
      Context ctx = sig.start(*rep, Context());
      sig.end(*rep, ctx, "protobuf", 7, c.err);

      const attr::Set attrs = Attrs("otlp/in", "grpc");
      EXPECT_EQ(env.Value(sig.accepted, attrs), c.accepted);
      EXPECT_EQ(env.Value(sig.refused, attrs), c.refused);
      EXPECT_EQ(env.Value(sig.failed, attrs), c.failed);  // zero additions make the series too
      // Looks up all three outcomes, so a request also counted under a second outcome fails; with
      // the gate off none may exist.
      for (const char* outcome : {"success", "refused", "failure"}) {
        auto v = env.Value("kescol_receiver_requests", RequestAttrs(outcome));
        if (c.outcome != nullptr && std::string_view(outcome) == c.outcome) {
          EXPECT_EQ(v, 1) << outcome;
        } else {
          EXPECT_EQ(v, std::nullopt) << outcome;
        }
      }

      auto spans = env.tracers->Ended();
      ASSERT_EQ(spans.size(), 1u);
      const auto& s = spans[0];
      EXPECT_EQ(s.name, std::string("receiver/otlp/in") + sig.span_suffix);
      EXPECT_EQ(s.scope_name, "otlp/in");
      EXPECT_EQ(SpanAttr(s, "format"), attr::Value(std::string("protobuf")));
      EXPECT_EQ(SpanAttr(s, "transport"), attr::Value(std::string("grpc")));
      EXPECT_EQ(SpanAttr(s, sig.accepted_key), attr::Value(c.accepted));
      EXPECT_EQ(SpanAttr(s, sig.refused_key), attr::Value(c.refused));
      EXPECT_EQ(SpanAttr(s, sig.failed_key), attr::Value(c.failed));
      if (c.err) {
        EXPECT_EQ(s.status, telemetry::StatusCode::kError);
        EXPECT_EQ(s.status_description, c.err.Message());
      } else {
        // A success leaves the status untouched; it isn't set to OK.
        EXPECT_EQ(s.status, telemetry::StatusCode::kUnset);
      }
    }
  }
}

// Counts build up across the operations of one observation while signals stay apart. Accepted
// spans: 3 times 5 plus 0 is 15.
TEST(ObsReportTest, OperationsAddUpPerSignal) {
  GateSetting gate(true);
  Env env;
  auto rep = env.Make();
  ASSERT_NE(rep, nullptr);
  for (int i = 0; i < 3; ++i) rep->EndTracesOp(rep->StartTracesOp(Context()), "json", 5, Error());
  rep->EndTracesOp(rep->StartTracesOp(Context()), "json", 0, Error());  // an empty success still counts
  rep->EndTracesOp(rep->StartTracesOp(Context()), "json", 4, NewError("x"));
  rep->EndLogsOp(rep->StartLogsOp(Context()), "json", 2, Error());
  const attr::Set attrs = Attrs("otlp/in", "grpc");
  EXPECT_EQ(env.Value("kescol_receiver_accepted_spans", attrs), 15);
  EXPECT_EQ(env.Value("kescol_receiver_failed_spans", attrs), 4);
  // Zero rather than nullopt, since each ended traces operation adds 0 here.
  EXPECT_EQ(env.Value("kescol_receiver_refused_spans", attrs), 0);
  EXPECT_EQ(env.Value("kescol_receiver_accepted_log_records", attrs), 2);
  // No metrics operation ran, so the series was never made.
  EXPECT_EQ(env.Value("kescol_receiver_accepted_metric_points", attrs), std::nullopt);
  // Requests aren't split by signal: 3 full traces operations, 1 empty one and 1 logs operation
  // make 5.
  EXPECT_EQ(env.Value("kescol_receiver_requests", RequestAttrs("success")), 5);
  EXPECT_EQ(env.Value("kescol_receiver_requests", RequestAttrs("failure")), 1);
}

// The transport stays in the metric set even when empty, so the set keeps the same keys with or
// without one, but the span leaves it out. An empty format is still written to the span.
TEST(ObsReportTest, EmptyTransportIsAMetricAttributeButNoSpanAttribute) {
  Env env;
  auto rep = env.Make("", false, component::MustNewID("hostmetrics"));
  ASSERT_NE(rep, nullptr);
  rep->EndMetricsOp(rep->StartMetricsOp(Context()), "", 3, Error());
  EXPECT_EQ(env.Value("kescol_receiver_accepted_metric_points", Attrs("hostmetrics", "")), 3);
  auto spans = env.tracers->Ended();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "receiver/hostmetrics/MetricsReceived");
  EXPECT_EQ(SpanAttr(spans[0], "transport"), std::nullopt);
  EXPECT_EQ(SpanAttr(spans[0], "format"), attr::Value(std::string()));
}

TEST(ObsReportTest, OperationSpanIsAChildOfTheIncomingSpan) {
  Env env;
  auto rep = env.Make();
  ASSERT_NE(rep, nullptr);
  auto [parent_ctx, parent] = env.tracers->Tracer("test")->Start(Context(), "request");
  Context ctx = rep->StartTracesOp(parent_ctx);
  rep->EndTracesOp(ctx, "protobuf", 1, Error());
  auto spans = env.tracers->Ended();
  // The parent is still open here, so Ended holds just the operation's span.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].parent, parent->SpanContext());
  EXPECT_EQ(spans[0].span_context.trace_id, parent->SpanContext().trace_id);
  parent->End();
}

// Covers both halves of the long-lived mode: a root span in a trace of its own, and a context that
// still follows the caller.
TEST(ObsReportTest, LongLivedContextGivesRootSpansAndKeepsCancellation) {
  Env env;
  auto rep = env.Make("grpc", /*long_lived=*/true);
  ASSERT_NE(rep, nullptr);
  auto [parent_ctx, parent] = env.tracers->Tracer("test")->Start(Context(), "stream");
  // Derived from the parent's context, so it carries the parent span as well as the cancellation.
  auto [cancel_ctx, cancel] = WithCancel(parent_ctx);
  Context ctx = rep->StartLogsOp(cancel_ctx);
  EXPECT_NE(trace::SpanContextFromContext(ctx), parent->SpanContext());
  EXPECT_FALSE(ctx.Done());
  cancel();
  EXPECT_TRUE(ctx.Done());
  // Ending after the cancellation must still record: the 2 log records are counted below.
  rep->EndLogsOp(ctx, "protobuf", 2, Error());
  auto spans = env.tracers->Ended();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_FALSE(spans[0].parent.IsValid());
  EXPECT_NE(spans[0].span_context.trace_id, parent->SpanContext().trace_id);
  EXPECT_EQ(env.Value("kescol_receiver_accepted_log_records", Attrs("otlp/in", "grpc")), 2);
  parent->End();
}

// Calls the end without a start, so the context carries no span. Counting must not depend on one.
TEST(ObsReportTest, EndWithoutARecordingSpanStillRecords) {
  GateSetting gate(true);
  Env env;
  auto rep = env.Make();
  ASSERT_NE(rep, nullptr);
  rep->EndMetricsOp(Context(), "protobuf", 6, consumererror::NewDownstream(NewError("full")));
  EXPECT_EQ(env.Value("kescol_receiver_refused_metric_points", Attrs("otlp/in", "grpc")), 6);
  EXPECT_EQ(env.Value("kescol_receiver_requests", RequestAttrs("refused")), 1);
  EXPECT_TRUE(env.tracers->Ended().empty());
}

// Without providers there is no value to read back; the test passes when construction succeeds and
// the start and end calls return.
TEST(ObsReportTest, MissingProvidersRecordNothing) {
  ObsReportParams p;
  p.ID = component::MustNewID("otlp");
  auto r = NewObsReport(p);
  ASSERT_OK(r) << r.error().Message();
  Context ctx = r.value()->StartTracesOp(Context());
  r.value()->EndTracesOp(ctx, "protobuf", 1, NewError("x"));
}

// Half of the 8 threads succeed and half fail, each with 200 operations of 2 spans: 4 * 200 * 2
// gives 1600 accepted and 1600 failed.
TEST(ObsReportTest, OneObservationServesManyThreads) {
  GateSetting gate(true);
  Env env;
  auto rep = env.Make();
  ASSERT_NE(rep, nullptr);
  constexpr int kThreads = 8;
  constexpr int kOps = 200;
  {
    // The jthreads join when the vector leaves this block, so the counters are read after the last
    // operation.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by copy because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kOps; ++i) {
          Context ctx = rep->StartTracesOp(Context());
          rep->EndTracesOp(ctx, "protobuf", 2, (t % 2 == 0) ? Error() : NewError("x"));
        }
      });
    }
  }
  const attr::Set attrs = Attrs("otlp/in", "grpc");
  EXPECT_EQ(env.Value("kescol_receiver_accepted_spans", attrs), kThreads / 2 * kOps * 2);
  EXPECT_EQ(env.Value("kescol_receiver_failed_spans", attrs), kThreads / 2 * kOps * 2);
  EXPECT_EQ(env.Value("kescol_receiver_requests", RequestAttrs("success")), kThreads / 2 * kOps);
  // One span per operation, whatever its result: 8 * 200 = 1600.
  EXPECT_EQ(env.tracers->Ended().size(), static_cast<size_t>(kThreads * kOps));
}

}  // namespace
}  // namespace kes::receiverhelper
