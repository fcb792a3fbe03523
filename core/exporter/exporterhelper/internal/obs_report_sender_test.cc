/*
 * Runs the observation sender against in-memory meter and tracer providers and a stub next sender
 * that returns a fixed error. Each sender test sends requests of a known span count, then compares
 * the collected metrics and the ended spans with what that count should give. The last test checks
 * the mapping from errors to failure attributes directly, without a sender.
 */
#include "core/exporter/exporterhelper/internal/obs_report_sender.h"

#include <gtest/gtest.h>

#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/exporterhelper/internal/experr/experr.h"
#include "core/exporter/exporterhelper/internal/queuebatch/signal_request.h"
#include "core/exporter/exporterhelper/internal/queuebatch/testutil.h"
#include "core/pdata/kesgrpc/status.h"
#include "core/telemetryapi/inmemory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::exporterhelper::internal {
namespace {

namespace attr = telemetry::attribute;

// Holds the providers so that a test can read back what the sender under test recorded. Settings
// passes out the same two providers on each call, so senders made from one fixture share their
// data.
struct Fixture {
  std::shared_ptr<telemetry::InMemoryMeterProvider> mp = std::make_shared<telemetry::InMemoryMeterProvider>();
  std::shared_ptr<telemetry::InMemoryTracerProvider> tp = std::make_shared<telemetry::InMemoryTracerProvider>();
  exporter::Settings Settings() {
    exporter::Settings s;
    s.ID = component::MustNewID("otlp_grpc");
    s.MeterProvider = mp;
    s.TracerProvider = tp;
    return s;
  }
  const telemetry::MetricData* Find(const telemetry::CollectedMetrics& got, std::string_view name) {
    return got.Find(metadata::kScopeName, name);
  }
};

// Builds a sender whose next sender ignores the request and returns result, where an empty Error
// means success. The check is an EXPECT because gtest's ASSERT macros need a function that returns
// void.
std::shared_ptr<ObsReportSender> Make(Fixture& f, pipeline::Signal signal, Error result,
                                      std::vector<attr::KeyValue> extra = {}) {
  auto s =
      ObsReportSender::New(f.Settings(), signal, std::move(extra),
                           sender::NewSender([result](const Context&, const request::RequestPtr&) { return result; }));
  EXPECT_OK(s);
  return *s;
}

request::RequestPtr Spans(int n) { return queuebatch::NewTracesRequest(queuebatch::testutil::MakeFlatTraces(n)); }

TEST(ObsReportSenderTest, SuccessfulSend) {
  Fixture f;
  auto s = Make(f, pipeline::SignalTraces, Error());
  ASSERT_OK(s->Send(Context(), Spans(10)));
  auto got = f.mp->Collect();
  const auto* sent = f.Find(got, "kescol_exporter_sent_spans");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->int_points[0].value, 10);
  EXPECT_EQ(sent->int_points[0].attributes, attr::NewSet({attr::String("exporter", "otlp_grpc")}));
  const auto* failed = f.Find(got, "kescol_exporter_send_failed_spans");
  // Nothing failed, so the failure counter was not added to; it may be missing or have no points.
  EXPECT_TRUE(failed == nullptr || failed->int_points.empty());
  const auto* in_flight = f.Find(got, "kescol_exporter_in_flight_requests");
  ASSERT_NE(in_flight, nullptr);
  // The +1 before the send and the -1 after it add up to 0, while the series itself remains.
  EXPECT_EQ(in_flight->int_points[0].value, 0);
  EXPECT_EQ(in_flight->int_points[0].attributes,
            attr::NewSet({attr::String("exporter", "otlp_grpc"), attr::String("data_type", "traces")}));
  auto spans = f.tp->Ended();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "exporter/otlp_grpc/traces");
  EXPECT_EQ(spans[0].status, telemetry::StatusCode::kUnset);
  std::vector<attr::KeyValue> want = {attr::String("exporter", "otlp_grpc"), attr::String("data_type", "traces"),
                                      attr::Int64("items.sent", 10), attr::Int64("items.failed", 0)};
  // Order counts in this comparison: the attributes given at the start come first, then the two
  // set after the send.
  EXPECT_EQ(spans[0].attributes, want);
}

TEST(ObsReportSenderTest, FailedSend) {
  Fixture f;
  auto s = Make(f, pipeline::SignalTraces, NewError("refused"), {attr::String("extra", "x")});
  EXPECT_EQ(s->Send(Context(), Spans(10)).Message(), "refused");
  // A failing request with no items must still return its error and end a span, which is why two
  // spans are expected below.
  EXPECT_EQ(s->Send(Context(), Spans(0)).Message(), "refused");
  auto got = f.mp->Collect();
  const auto* sent = f.Find(got, "kescol_exporter_sent_spans");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->int_points[0].value, 0) << "the sent counter is added to even when 0";
  EXPECT_EQ(sent->int_points[0].attributes,
            attr::NewSet({attr::String("extra", "x"), attr::String("exporter", "otlp_grpc")}));
  const auto* failed = f.Find(got, "kescol_exporter_send_failed_spans");
  ASSERT_NE(failed, nullptr);
  ASSERT_EQ(failed->int_points.size(), 1u);
  EXPECT_EQ(failed->int_points[0].value, 10) << "a request of 0 items adds nothing";
  EXPECT_EQ(failed->int_points[0].attributes,
            attr::NewSet({attr::String("extra", "x"), attr::String("exporter", "otlp_grpc"),
                          attr::String("error.type", "_OTHER"), attr::Bool("error.permanent", false)}));
  auto spans = f.tp->Ended();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].status, telemetry::StatusCode::kError);
  EXPECT_EQ(spans[0].status_description, "refused");
}

TEST(ObsReportSenderTest, OtherSignalCountsOnlyInFlight) {
  Fixture f;
  // The counters follow the signal given to New, not the request: the request carries three spans,
  // yet no span counter moves.
  auto s = Make(f, pipeline::Signal("other"), NewError("x"));
  EXPECT_TRUE(s->Send(Context(), Spans(3)));
  auto got = f.mp->Collect();
  EXPECT_NE(f.Find(got, "kescol_exporter_in_flight_requests"), nullptr);
  for (auto name : {"kescol_exporter_sent_spans", "kescol_exporter_send_failed_spans"}) {
    const auto* m = f.Find(got, name);
    EXPECT_TRUE(m == nullptr || m->int_points.empty()) << name;
  }
  EXPECT_EQ(f.tp->Ended().size(), 1u);
}

TEST(ErrorTypeTest, Table) {
  using pdata::kesgrpc::NewStatusError;
  struct Case {
    Error err;
    std::string type;
    bool permanent;
  };
  // Context errors give names with an underscore, while a gRPC status for a deadline gives
  // DeadlineExceeded. Code 17 lies just past the standard gRPC range of 0 to 16, so its number is
  // shown instead of a name. The permanent row shows that the status is found through the wrapper.
  const std::vector<Case> cases = {
      {Wrap(ErrCanceled(), "export"), "Canceled", false},
      {Wrap(ErrDeadlineExceeded(), "export"), "Deadline_Exceeded", false},
      {NewStatusError(grpc::StatusCode::DEADLINE_EXCEEDED, "slow"), "DeadlineExceeded", false},
      {consumererror::NewPermanent(NewStatusError(grpc::StatusCode::UNAVAILABLE, "down")), "Unavailable", true},
      {NewStatusError(static_cast<grpc::StatusCode>(17), "odd"), "Code(17)", false},
      {experr::NewShutdownErr(Wrap(ErrCanceled(), "x")), "Shutdown", false},
      {NewError("plain"), "_OTHER", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetermineErrorType(c.err), c.type) << c.err.Message();
    auto attrs = ExtractFailureAttributes(c.err);
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs[0], attr::String("error.type", c.type));
    EXPECT_EQ(attrs[1], attr::Bool("error.permanent", c.permanent));
  }
  // No error gives no attributes at all, not a pair with error.type _OTHER.
  EXPECT_TRUE(ExtractFailureAttributes(Error()).empty());
}

}  // namespace
}  // namespace kes::exporterhelper::internal
