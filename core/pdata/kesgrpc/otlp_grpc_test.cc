// The gRPC client and server templates of otlp_grpc.h through the four signals' public packages.
#include "core/pdata/kesgrpc/otlp_grpc.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/pdata/internal/records.h"
#include "core/pdata/kesgrpc/status.h"
#include "core/pdata/plog/plogotlp/grpc.h"
#include "core/pdata/pmetric/pmetricotlp/grpc.h"
#include "core/pdata/pprofile/pprofileotlp/grpc.h"
#include "core/pdata/ptrace/ptraceotlp/grpc.h"

namespace kes::pdata::kesgrpc {
namespace {

namespace in = pdata::internal;
using namespace std::chrono_literals;

// What the cases need of one signal: its data, a count of its items, a label per item of the
// first scope, and (where the signal has them) the deprecated scope groups of a raw request.
struct TraceCase {
  using Traits = ptraceotlp::GRPCTraits;
  using Data = ptrace::Traces;
  static constexpr bool kHasDeprecatedScopes = true;
  // Gives a handle on the request's own tree rather than a copy, which is how Keeper can hold on
  // to the received data after the call.
  static Data DataOf(const ptraceotlp::ExportRequest& r) { return r.Traces(); }
  static ptraceotlp::ExportRequest RequestOf(const Data& d) { return ptraceotlp::NewExportRequestFromTraces(d); }
  static ptraceotlp::ExportRequest NewRequest() { return ptraceotlp::NewExportRequest(); }
  static ptraceotlp::ExportResponse NewResponse() { return ptraceotlp::NewExportResponse(); }
  static int64_t Count(const Data& d) { return d.SpanCount(); }
  // Takes the response by const reference and still changes it: the response is a handle, and the
  // setter writes to the record behind it. Rejected reads the same field back.
  static void SetRejected(const ptraceotlp::ExportResponse& r, int64_t n) { r.PartialSuccess().SetRejectedSpans(n); }
  static int64_t Rejected(const ptraceotlp::ExportResponse& r) { return r.PartialSuccess().RejectedSpans(); }
  // Needs at least one resource with one scope. Some creates both even for n = 0, so its results
  // can be passed here.
  static auto Items(const Data& d) { return d.ResourceSpans().At(0).ScopeSpans().At(0).Spans(); }
  // Builds one resource with one scope and n items labelled by position, so Some(3) holds item-0,
  // item-1 and item-2.
  static Data Some(int n) {
    Data d = ptrace::NewTraces();
    auto items = d.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans();
    for (int i = 0; i < n; ++i) items.AppendEmpty().SetName("item-" + std::to_string(i));
    return d;
  }
  static std::string Label(const Data& d, int i) { return std::string(Items(d).At(i).Name()); }
  static void Relabel(const Data& d, int i, std::string_view v) { Items(d).At(i).SetName(v); }
  // Resources, Current and Deprecated return references to the raw record's own vectors. The
  // deprecated-group test appends through them and also derives the element types from them with
  // decltype.
  static auto& Resources(in::ExportTraceServiceRequest& r) { return r.ResourceSpans; }
  static auto& Current(in::ResourceSpans& r) { return r.ScopeSpans; }
  static auto& Deprecated(in::ResourceSpans& r) { return r.DeprecatedScopeSpans; }
  // Adds an item with nothing set; the test that uses it looks at the number of items and the
  // scope's name, not at labels.
  static void AddItem(in::ScopeSpans& s) { s.Spans.emplace_back(in::RecordOps<in::Span>::New()); }
};

// The same set of names as TraceCase, so that the typed tests compile against either. A log record
// is labelled by its event name.
struct LogsCase {
  using Traits = plogotlp::GRPCTraits;
  using Data = plog::Logs;
  static constexpr bool kHasDeprecatedScopes = true;
  static Data DataOf(const plogotlp::ExportRequest& r) { return r.Logs(); }
  static plogotlp::ExportRequest RequestOf(const Data& d) { return plogotlp::NewExportRequestFromLogs(d); }
  static plogotlp::ExportRequest NewRequest() { return plogotlp::NewExportRequest(); }
  static plogotlp::ExportResponse NewResponse() { return plogotlp::NewExportResponse(); }
  static int64_t Count(const Data& d) { return d.LogRecordCount(); }
  static void SetRejected(const plogotlp::ExportResponse& r, int64_t n) { r.PartialSuccess().SetRejectedLogRecords(n); }
  static int64_t Rejected(const plogotlp::ExportResponse& r) { return r.PartialSuccess().RejectedLogRecords(); }
  static auto Items(const Data& d) { return d.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords(); }
  static Data Some(int n) {
    Data d = plog::NewLogs();
    auto items = d.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
    for (int i = 0; i < n; ++i) items.AppendEmpty().SetEventName("item-" + std::to_string(i));
    return d;
  }
  static std::string Label(const Data& d, int i) { return std::string(Items(d).At(i).EventName()); }
  static void Relabel(const Data& d, int i, std::string_view v) { Items(d).At(i).SetEventName(v); }
  static auto& Resources(in::ExportLogsServiceRequest& r) { return r.ResourceLogs; }
  static auto& Current(in::ResourceLogs& r) { return r.ScopeLogs; }
  static auto& Deprecated(in::ResourceLogs& r) { return r.DeprecatedScopeLogs; }
  static void AddItem(in::ScopeLogs& s) { s.LogRecords.emplace_back(in::RecordOps<in::LogRecord>::New()); }
};

// A metric counts by its data points: every metric here holds one gauge point.
struct MetricsCase {
  using Traits = pmetricotlp::GRPCTraits;
  using Data = pmetric::Metrics;
  static constexpr bool kHasDeprecatedScopes = true;
  static Data DataOf(const pmetricotlp::ExportRequest& r) { return r.Metrics(); }
  static pmetricotlp::ExportRequest RequestOf(const Data& d) { return pmetricotlp::NewExportRequestFromMetrics(d); }
  static pmetricotlp::ExportRequest NewRequest() { return pmetricotlp::NewExportRequest(); }
  static pmetricotlp::ExportResponse NewResponse() { return pmetricotlp::NewExportResponse(); }
  static int64_t Count(const Data& d) { return d.DataPointCount(); }
  static void SetRejected(const pmetricotlp::ExportResponse& r, int64_t n) { r.PartialSuccess().SetRejectedDataPoints(n); }
  static int64_t Rejected(const pmetricotlp::ExportResponse& r) { return r.PartialSuccess().RejectedDataPoints(); }
  static auto Items(const Data& d) { return d.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics(); }
  static Data Some(int n) {
    Data d = pmetric::NewMetrics();
    auto items = d.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
    for (int i = 0; i < n; ++i) {
      auto m = items.AppendEmpty();
      m.SetName("item-" + std::to_string(i));
      // Count goes by data points, so without this point Some(3) would count 0 instead of 3.
      m.SetEmptyGauge().DataPoints().AppendEmpty();
    }
    return d;
  }
  static std::string Label(const Data& d, int i) { return std::string(Items(d).At(i).Name()); }
  static void Relabel(const Data& d, int i, std::string_view v) { Items(d).At(i).SetName(v); }
  static auto& Resources(in::ExportMetricsServiceRequest& r) { return r.ResourceMetrics; }
  static auto& Current(in::ResourceMetrics& r) { return r.ScopeMetrics; }
  static auto& Deprecated(in::ResourceMetrics& r) { return r.DeprecatedScopeMetrics; }
  static void AddItem(in::ScopeMetrics& s) {
    // The vector holds owning pointers, so m stays valid even if the vector grows later.
    auto* m = s.Metrics.emplace_back(in::RecordOps<in::Metric>::New()).get();
    auto gauge = std::make_unique<in::Gauge>();
    gauge->DataPoints.emplace_back(in::RecordOps<in::NumberDataPoint>::New());
    // The gauge is filled before this move, because the local pointer is null afterwards.
    m->Data.emplace<in::Metric::kDataGauge>(std::move(gauge));
  }
};

// A profile counts by its samples: every profile here holds one sample.
struct ProfilesCase {
  using Traits = pprofileotlp::GRPCTraits;
  using Data = pprofile::Profiles;
  // With false here the deprecated-group test discards its main branch at compile time, so this
  // type needs no Resources, Current, Deprecated or AddItem.
  static constexpr bool kHasDeprecatedScopes = false;
  static Data DataOf(const pprofileotlp::ExportRequest& r) { return r.Profiles(); }
  static pprofileotlp::ExportRequest RequestOf(const Data& d) { return pprofileotlp::NewExportRequestFromProfiles(d); }
  static pprofileotlp::ExportRequest NewRequest() { return pprofileotlp::NewExportRequest(); }
  static pprofileotlp::ExportResponse NewResponse() { return pprofileotlp::NewExportResponse(); }
  static int64_t Count(const Data& d) { return d.SampleCount(); }
  // The field counts profiles while Count gives samples. The two agree here because Some puts
  // exactly one sample in each profile.
  static void SetRejected(const pprofileotlp::ExportResponse& r, int64_t n) { r.PartialSuccess().SetRejectedProfiles(n); }
  static int64_t Rejected(const pprofileotlp::ExportResponse& r) { return r.PartialSuccess().RejectedProfiles(); }
  static auto Items(const Data& d) { return d.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles(); }
  static Data Some(int n) {
    Data d = pprofile::NewProfiles();
    auto items = d.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles();
    for (int i = 0; i < n; ++i) {
      auto p = items.AppendEmpty();
      p.SetOriginalPayloadFormat("item-" + std::to_string(i));
      // Without this sample the profile would not show in SampleCount, and the expected counts
      // would be 0.
      p.Samples().AppendEmpty();
    }
    return d;
  }
  static std::string Label(const Data& d, int i) { return std::string(Items(d).At(i).OriginalPayloadFormat()); }
  static void Relabel(const Data& d, int i, std::string_view v) { Items(d).At(i).SetOriginalPayloadFormat(v); }
};

// Gives a context with a 30 second deadline, so an export that hangs fails the test instead of
// blocking it. The tests make a new one for each call, so the time is not shared between exports.
Context Bounded() { return WithTimeout(Context::Background(), 30s).first; }

// A receiver that keeps every request it gets (as a pipeline would hold on to the data) and
// answers with the number of items it saw.
template <typename Case>
class Keeper : public UnimplementedGRPCServer<typename Case::Traits> {
 public:
  using Request = typename Case::Traits::Request;
  using Response = typename Case::Traits::Response;
  // Runs on the server's threads while the test runs on its own, hence the lock around the
  // members. The item count goes back in the rejected field, which lets the client side check what
  // arrived without looking into the server.
  Result<Response> Export(const Context&, const Request& req) override {
    typename Case::Data d = Case::DataOf(req);
    std::lock_guard<std::mutex> lk(mu);
    // Accumulates over all requests: one that is read-only, shared or owned by a pipeline leaves
    // the flag false for good. The reference count is expected to be 1 although req and d are both
    // handles on the tree, so it does not count handles.
    writable = writable && !d.IsReadOnly() && d.state()->refs() == 1 && !d.state()->IsPipelineOwned();
    // Storing the handle keeps the tree alive after Export returns and req is gone.
    kept.push_back(d);
    Response resp = Case::NewResponse();
    Case::SetRejected(resp, Case::Count(d));
    resp.PartialSuccess().SetErrorMessage("kept");
    return resp;
  }
  // Guards writable and kept. Tests take it too before they read them, since the server may still
  // be running.
  std::mutex mu;
  bool writable = true;
  std::vector<typename Case::Data> kept;
};

// Runs one implementation on a loopback port that the system chooses, and hands out clients for
// that port. Check ok() before the first call to Client().
template <typename Traits>
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<GRPCServer<Traits>> impl) {
    grpc::ServerBuilder b;
    // Port 0 asks the system for a free port. The number is written to port_ when the server
    // starts, so port_ means nothing before BuildAndStart.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    service_ = RegisterGRPCServer<Traits>(b, std::move(impl));
    server_ = b.BuildAndStart();
  }
  ~TestServer() { Stop(); }
  // May be called more than once: the reset at the end makes later calls, including the
  // destructor's, return at once.
  void Stop() {
    if (server_ == nullptr) return;
    // Calls in progress get up to 5 seconds to finish and are cancelled after that. Wait must come
    // after Shutdown, because it blocks until the server has been shut down.
    server_->Shutdown(std::chrono::system_clock::now() + 5s);
    server_->Wait();
    server_.reset();
  }
  // BuildAndStart gives null when the server cannot start, and port_ stays 0 when the address
  // could not be bound.
  bool ok() const { return server_ != nullptr && port_ > 0; }
  // Creates a new channel on each call. A client that was handed out earlier keeps its own channel
  // and can still be used after Stop, when its calls fail.
  GRPCClient<Traits> Client() const {
    return NewGRPCClient<Traits>(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }

 private:
  int port_ = 0;
  // Declared before server_ so that it is destroyed after it: members go in reverse order, and the
  // service has to outlive the server.
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

template <typename Case>
class OtlpGRPC : public ::testing::Test {};
using Cases = ::testing::Types<TraceCase, LogsCase, MetricsCase, ProfilesCase>;
// Each TYPED_TEST below runs once per signal: four tests over four types give 16 runs, of which
// the deprecated-group test for profiles is skipped.
TYPED_TEST_SUITE(OtlpGRPC, Cases);

// Follows data both ways: the server must see what the client sent, the client must get a response
// it can write to, and the sender's tree must be unchanged afterwards.
TYPED_TEST(OtlpGRPC, ExportThroughOurClientAndServer) {
  using C = TypeParam;
  auto keeper = std::make_shared<Keeper<C>>();
  TestServer<typename C::Traits> srv(keeper);
  ASSERT_TRUE(srv.ok());
  auto client = srv.Client();

  typename C::Data d = C::Some(3);
  d.MarkReadOnly();  // a read-only tree is sent as it is
  auto res = client.Export(Bounded(), C::RequestOf(d));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(C::Rejected(*res), 3);
  EXPECT_EQ(res->PartialSuccess().ErrorMessage(), "kept");
  // The response has a state of its own: it is writable and has one reference, even though the
  // request's tree was read-only.
  EXPECT_FALSE(res->IsReadOnly());
  EXPECT_EQ(res->state()->refs(), 1);
  res->PartialSuccess().SetErrorMessage("writable");
  EXPECT_EQ(C::Count(d), 3);
  // The request made from d shared its tree. Once the call is over no extra reference may be left
  // on it.
  EXPECT_EQ(d.state()->refs(), 1);

  // A second request, this time from a writable tree. It becomes kept[1], which is relabelled
  // below to show that a received tree can still be changed after its call.
  ASSERT_TRUE(client.Export(Bounded(), C::RequestOf(C::Some(1))).ok());
  // Stopped before the checks, so what follows reads trees whose calls and server are both gone.
  srv.Stop();
  // The received trees outlive their calls and belong to the receiver.
  std::lock_guard<std::mutex> lk(keeper->mu);
  EXPECT_TRUE(keeper->writable);
  ASSERT_EQ(keeper->kept.size(), 2u);
  EXPECT_EQ(C::Count(keeper->kept[0]), 3);
  EXPECT_EQ(C::Label(keeper->kept[0], 2), "item-2");
  C::Relabel(keeper->kept[1], 0, "changed");
  EXPECT_EQ(C::Label(keeper->kept[1], 0), "changed");
}

// Sends raw requests that use the deprecated field and checks that the implementation sees the
// groups in the current field, with the deprecated one empty.
TYPED_TEST(OtlpGRPC, ReceivedDeprecatedScopeGroupsAreMovedIntoPlace) {
  using C = TypeParam;
  if constexpr (!C::kHasDeprecatedScopes) {
    GTEST_SKIP() << "the signal has no deprecated scope groups";
  } else {
    auto keeper = std::make_shared<Keeper<C>>();
    TestServer<typename C::Traits> srv(keeper);
    ASSERT_TRUE(srv.ok());
    // The field current adds a group in the current place; items and scope are what must arrive.
    // With only the old group, its 2 items arrive under "old". With both, the current group wins
    // and the old one is dropped, so the count is 1 and not 3.
    struct Case {
      const char* name;
      bool current;
      int64_t items;
      std::string scope;
    } cases[] = {{"only deprecated", false, 2, "old"}, {"both", true, 1, "current"}};
    for (const auto& c : cases) {
      // Filled through the raw record, which still has the deprecated field.
      typename C::Traits::Request req = C::NewRequest();
      using ResourceRec = typename std::remove_reference_t<decltype(C::Resources(*req.orig()))>::value_type::element_type;
      auto* rs = C::Resources(*req.orig()).emplace_back(in::RecordOps<ResourceRec>::New()).get();
      using ScopeRec = typename std::remove_reference_t<decltype(C::Current(*rs))>::value_type::element_type;
      auto* old = C::Deprecated(*rs).emplace_back(in::RecordOps<ScopeRec>::New()).get();
      old->Scope.Name = "old";
      C::AddItem(*old);
      C::AddItem(*old);
      if (c.current) {
        auto* cur = C::Current(*rs).emplace_back(in::RecordOps<ScopeRec>::New()).get();
        cur->Scope.Name = "current";
        C::AddItem(*cur);
      }
      auto res = srv.Client().Export(Bounded(), req);
      ASSERT_TRUE(res.ok()) << res.error().Message();
      EXPECT_EQ(C::Rejected(*res), c.items) << c.name;
      // The server is still running in this loop, so kept is read under the lock. Exports run one
      // after the other, so the last entry is this iteration's request.
      std::lock_guard<std::mutex> lk(keeper->mu);
      auto& got = *C::Resources(*keeper->kept.back().orig()).at(0);
      ASSERT_EQ(C::Current(got).size(), 1u) << c.name;
      EXPECT_EQ(C::Current(got)[0]->Scope.Name, c.scope) << c.name;
      EXPECT_TRUE(C::Deprecated(got).empty()) << c.name;
    }
  }
}

TYPED_TEST(OtlpGRPC, UnimplementedServerAnswersUnimplemented) {
  using Traits = typename TypeParam::Traits;
  // Called directly, the error's text is the full form with the code in it. Over the wire, further
  // down, code and message are checked separately.
  UnimplementedGRPCServer<Traits> direct;
  auto r = direct.Export(Context::Background(), TypeParam::NewRequest());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "rpc error: code = Unimplemented desc = method Export not implemented");

  TestServer<Traits> srv(std::make_shared<UnimplementedGRPCServer<Traits>>());
  ASSERT_TRUE(srv.ok());
  auto res = srv.Client().Export(Bounded(), TypeParam::NewRequest());
  ASSERT_FALSE(res.ok());
  // As looks for a StatusError in the error and gives null when there is none, which is why the
  // pointer is checked before use.
  const auto* se = errors::As<StatusError>(res.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(se->message(), "method Export not implemented");
}

TYPED_TEST(OtlpGRPC, ServerErrorsAndUnreachablePeersGiveStatusErrors) {
  using C = TypeParam;
  using Traits = typename C::Traits;
  // Overrides Export to refuse each request, so the test can check that the implementation's code
  // reaches the client as it was given.
  class Refuser : public UnimplementedGRPCServer<Traits> {
   public:
    Result<typename Traits::Response> Export(const Context&, const typename Traits::Request&) override {
      return NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, "memory limit");
    }
  };
  TestServer<Traits> srv(std::make_shared<Refuser>());
  ASSERT_TRUE(srv.ok());
  auto client = srv.Client();
  auto res = client.Export(Bounded(), C::RequestOf(C::Some(1)));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(errors::As<StatusError>(res.error())->code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The same client is used again after its server has gone. The call must end within its 2 second
  // deadline with a StatusError; the exact code is left open, as long as it is not OK.
  srv.Stop();
  auto down = client.Export(WithTimeout(Context::Background(), 2s).first, C::NewRequest());
  ASSERT_FALSE(down.ok());
  ASSERT_NE(errors::As<StatusError>(down.error()), nullptr);
  EXPECT_NE(errors::As<StatusError>(down.error())->code(), grpc::StatusCode::OK);
}

// The profiles dictionary travels with the profiles.
TEST(ProfilesGRPC, RoundTripKeepsDictionary) {
  // The dictionary sits beside the resource groups in the request, so this checks a part that the
  // item counts of the typed tests do not cover.
  auto keeper = std::make_shared<Keeper<ProfilesCase>>();
  TestServer<ProfilesCase::Traits> srv(keeper);
  ASSERT_TRUE(srv.ok());
  pprofile::Profiles pd = pprofile::NewProfiles();
  pd.Dictionary().StringTable().Append("");
  pd.Dictionary().StringTable().Append("main");
  // One sample, which makes Keeper answer with 1.
  pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty().Samples().AppendEmpty();
  auto res = srv.Client().Export(Bounded(), pprofileotlp::NewExportRequestFromProfiles(pd));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->PartialSuccess().RejectedProfiles(), 1);
  std::lock_guard<std::mutex> lk(keeper->mu);
  ASSERT_EQ(keeper->kept.size(), 1u);
  // Both strings appended above must have arrived.
  EXPECT_EQ(keeper->kept[0].Dictionary().StringTable().Len(), 2);
}

}  // namespace
}  // namespace kes::pdata::kesgrpc
