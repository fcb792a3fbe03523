/*
 * Tests the export services mostly end to end: a TestServer listens on a loopback port, a signal's
 * client or raw bytes call it, and the test compares the status, the reply and what the
 * implementation recorded. TraceImpl runs a lambda supplied by the test, while LogsImpl and
 * EmptyAnswer give fixed answers; each of them must release the request it receives.
 * InflateRequest and AdmitCall are tested directly, without a server. Lambdas write captured
 * locals on server threads, so those locals are declared before the server and outlive it, and are
 * read once the call or a future has signalled completion.
 */
#include "core/pdata/kesgrpc/service.h"

#include <grpc/byte_buffer.h>
#include <grpc/slice.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/pdata/kesgrpc/signal_services.h"
#include "core/pdata/internal/records.h"
#include "core/pdata/internal/root.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pdata::kesgrpc {
namespace {

namespace in = pdata::internal;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;  // bound of every wait of these tests

// Builds one resource with one scope holding the given number of spans, all with the same name.
// Tests can therefore read the name from the first span and check the size by counting.
std::unique_ptr<in::ExportTraceServiceRequest> TraceRequest(const std::string& span_name, int spans = 1) {
  auto req = std::make_unique<in::ExportTraceServiceRequest>();
  auto* rs = req->ResourceSpans.emplace_back(new in::ResourceSpans()).get();
  auto* ss = rs->ScopeSpans.emplace_back(new in::ScopeSpans()).get();
  for (int i = 0; i < spans; ++i) ss->Spans.emplace_back(new in::Span())->Name = span_name;
  return req;
}

// The two fields double as a return channel: an implementation puts a number and a string computed
// on the server into them, and the test compares them at the client.
std::shared_ptr<const in::ExportTraceServiceResponse> TraceResponse(int64_t rejected, std::string msg) {
  auto r = std::make_shared<in::ExportTraceServiceResponse>();
  r->PartialSuccess.RejectedSpans = rejected;
  r->PartialSuccess.ErrorMessage = std::move(msg);
  return r;
}

// A trace service whose behaviour each test sets; it owns (and frees) the requests it receives.
class TraceImpl : public TraceServiceServer {
 public:
  using Fn = std::function<Result<std::shared_ptr<const in::ExportTraceServiceResponse>>(
      const Context&, const in::ExportTraceServiceRequest&)>;
  // The function sees the request as a const reference; releasing it stays with Export.
  explicit TraceImpl(Fn fn) : fn_(std::move(fn)) {}
  Result<std::shared_ptr<const in::ExportTraceServiceResponse>> Export(const Context& ctx,
                                                                       in::ExportTraceServiceRequest* req) override {
    // Takes ownership before fn_ runs, so the request is released on every way out, including an
    // exception.
    std::unique_ptr<in::ExportTraceServiceRequest, void (*)(in::ExportTraceServiceRequest*)> owned(
        req, [](in::ExportTraceServiceRequest* r) { in::DeleteExportTraceServiceRequest(r, true); });
    // Counts entries, not completed calls, and does so before fn_ can block or fail. Tests that
    // expect 0 thereby prove that the implementation was not reached.
    calls.fetch_add(1);
    return fn_(ctx, *req);
  }
  std::atomic<int> calls{0};

 private:
  Fn fn_;
};

class LogsImpl : public LogsServiceServer {
 public:
  Result<std::shared_ptr<const in::ExportLogsServiceResponse>> Export(const Context&,
                                                                      in::ExportLogsServiceRequest* req) override {
    calls.fetch_add(1);
    // No test looks at the contents of a logs request, so it is released at once.
    in::DeleteExportLogsServiceRequest(req, true);
    return std::make_shared<const in::ExportLogsServiceResponse>();
  }
  std::atomic<int> calls{0};
};

// A server on 127.0.0.1 with an ephemeral port, shut down at the end of the test.
class TestServer {
 public:
  // A null implementation is not registered, which lets a test run a server that lacks one of the
  // signals.
  TestServer(std::shared_ptr<TraceServiceServer> traces, std::shared_ptr<LogsServiceServer> logs,
             UnaryServerInterceptor interceptor = nullptr) {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port; gRPC writes the chosen one to port_ during
    // BuildAndStart.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // The builder keeps only a pointer to a registered service, so services_ has to hold the
    // object for as long as the server lives.
    if (traces) services_.push_back(RegisterExportService<TraceSignal>(b, traces, interceptor));
    if (logs) services_.push_back(RegisterExportService<LogsSignal>(b, logs, interceptor));
    server_ = b.BuildAndStart();
  }
  ~TestServer() {
    // Calls still running after 5 s are cancelled; Wait then returns once the server has finished
    // shutting down.
    server_->Shutdown(std::chrono::system_clock::now() + 5s);
    server_->Wait();
  }
  // BuildAndStart returns null on failure and a constructor cannot use ASSERT, so each test
  // asserts this before its first call.
  bool ok() const { return server_ != nullptr && port_ > 0; }
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }

 private:
  int port_ = 0;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  // Declared after services_, so it is destroyed before the services it points to.
  std::unique_ptr<grpc::Server> server_;
};

// The cancel function is dropped, so such a context ends by its timeout. Each use makes a new one,
// which gives every call the full wait.
Context Bounded() { return WithTimeout(Context::Background(), kWait).first; }

// A message the server left compressed goes through the service's inflater: its bytes, or the
// refusal: RESOURCE_EXHAUSTED naming the limit when the inflater stopped at it, INTERNAL with the
// inflater's text for a corrupt message, UNIMPLEMENTED without an inflater.
TEST(InflateRequest, StatusPerOutcome) {
  // The bytes are not real gzip data. The GZIP mark only decides the encoding name handed to the
  // inflater, since InflateRequest joins the slices and leaves the inflating to the function.
  grpc_slice slice = grpc_slice_from_copied_string("compressed bytes");
  grpc_byte_buffer* bb = grpc_raw_compressed_byte_buffer_create(&slice, 1, GRPC_COMPRESS_GZIP);
  // The buffer holds its own reference to the slice, so the local one can go now; the buffer
  // itself is destroyed at the end of the test.
  grpc_slice_unref(slice);
  // Run by every inflater below, to check that the encoding name and the joined bytes arrive
  // unchanged.
  auto expect_input = [](std::string_view encoding, const std::string& compressed) {
    EXPECT_EQ(encoding, "gzip");
    EXPECT_EQ(compressed, "compressed bytes");
  };
  struct Case {
    const char* name;
    MessageInflater inflater;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"inflated",
       [&](std::string_view e, std::string c) -> Result<std::string> {
         expect_input(e, c);
         return std::string("the message");
       },
       grpc::StatusCode::OK, ""},
      {"past the limit",
       [&](std::string_view e, std::string c) -> Result<std::string> {
         expect_input(e, c);
         // Wrapped on purpose: the limit error must be recognised through the wrapping, and the
         // word "gzip" must not show up in the status text.
         return Wrap(ErrInflatedMessageTooLarge(), "gzip");
       },
       grpc::StatusCode::RESOURCE_EXHAUSTED, "grpc: received message after decompression larger than max 1024"},
      {"corrupt",
       [&](std::string_view e, std::string c) -> Result<std::string> {
         expect_input(e, c);
         return NewError("gzip: invalid header");
       },
       grpc::StatusCode::INTERNAL, "grpc: failed to decompress the received message: gzip: invalid header"},
      {"no inflater", nullptr, grpc::StatusCode::UNIMPLEMENTED,
       "grpc: Decompressor is not installed for grpc-encoding"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The limit of 1024 only ends up in the message here; nothing in InflateRequest compares sizes
    // with it. The same buffer serves all cases because its bytes are copied, not consumed.
    grpc::Status st = detail::InflateRequest(*bb, detail::Inflation{1024, c.inflater}, &out);
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    EXPECT_EQ(st.error_message(), c.message) << c.name;
    // A refusal leaves out untouched, so its content is compared for OK alone.
    if (st.ok()) EXPECT_EQ(out, "the message");
  }
  grpc_byte_buffer_destroy(bb);
}

TEST(ExportService, RoundTripThroughOurClientAndServer) {
  std::string seen_name;
  auto impl = std::make_shared<TraceImpl>([&](const Context&, const in::ExportTraceServiceRequest& req) {
    seen_name = req.ResourceSpans.at(0)->ScopeSpans.at(0)->Spans.at(0)->Name;
    // A partial rejection is a successful call: the 3 and the text travel in the response body,
    // not in the status.
    return TraceResponse(3, "three refused");
  });
  TestServer srv(impl, nullptr);
  ASSERT_TRUE(srv.ok());
  auto client = TraceServiceClient(srv.Channel());
  auto res = client.Export(Bounded(), *TraceRequest("checkout"));
  ASSERT_OK(res) << res.error().Message();
  EXPECT_EQ(seen_name, "checkout");
  EXPECT_EQ((*res)->PartialSuccess.RejectedSpans, 3);
  EXPECT_EQ((*res)->PartialSuccess.ErrorMessage, "three refused");
}

// Covers three shapes of error. A status error keeps its code and message. A wrapped one keeps the
// inner code, UNAVAILABLE, but its message becomes the whole chain of text, "pipeline: rpc error:
// ...". An error without a status becomes UNKNOWN with its own text.
TEST(ExportService, ImplementationErrorsBecomeTheCallsStatus) {
  struct Case {
    Error err;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, "queue full"), grpc::StatusCode::RESOURCE_EXHAUSTED,
       "queue full"},
      {Wrap(NewStatusError(grpc::StatusCode::UNAVAILABLE, "down"), "pipeline"), grpc::StatusCode::UNAVAILABLE,
       "pipeline: rpc error: code = Unavailable desc = down"},
      {NewError("boom"), grpc::StatusCode::UNKNOWN, "boom"},
  };
  for (const auto& c : cases) {
    auto impl = std::make_shared<TraceImpl>(
        [&](const Context&,
            const in::ExportTraceServiceRequest&) -> Result<std::shared_ptr<const in::ExportTraceServiceResponse>> {
          return c.err;
        });
    TestServer srv(impl, nullptr);
    ASSERT_TRUE(srv.ok());
    auto res = TraceServiceClient(srv.Channel()).Export(Bounded(), *TraceRequest("x"));
    ASSERT_FALSE(res.ok());
    const auto* se = errors::As<StatusError>(res.error());
    // The client reports a failed call as a StatusError, so the code and message can be checked as
    // they came over the wire.
    ASSERT_NE(se, nullptr) << res.error().Message();
    EXPECT_EQ(se->code(), c.code);
    EXPECT_EQ(se->message(), c.message);
  }
}

TEST(ExportService, EmptyResponseIsSentAsAnEmptyMessage) {
  auto impl = std::make_shared<TraceImpl>([](const Context&, const in::ExportTraceServiceRequest&) {
    return std::shared_ptr<const in::ExportTraceServiceResponse>();
  });
  TestServer srv(impl, nullptr);
  ASSERT_TRUE(srv.ok());
  // The null response goes out as a zero-length message, which decodes into the record the client
  // had allocated. The result is therefore a record with default values, not a null pointer. The
  // request is empty too, so the server also decodes zero bytes.
  auto res = TraceServiceClient(srv.Channel()).Export(Bounded(), in::ExportTraceServiceRequest());
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ((*res)->PartialSuccess.RejectedSpans, 0);
}

// Sends raw bytes to a method, as a peer with another encoder would.
grpc::Status CallRaw(const std::shared_ptr<grpc::Channel>& ch, const char* method, const std::string& body) {
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + kWait);
  // A ByteBuffer request is sent as it is, without the package's encoder, so malformed messages
  // can be sent.
  grpc::Slice s(body);
  grpc::ByteBuffer req(&s, 1), resp;
  grpc::internal::RpcMethod m(method, grpc::internal::RpcMethod::NORMAL_RPC);
  // The reply stays undecoded in resp, so the returned status does not depend on the client's
  // decoder.
  return grpc::internal::BlockingUnaryCall(ch.get(), m, &cc, req, &resp);
}

TEST(ExportService, MalformedRequestFailsWithoutCallingTheImplementation) {
  auto logs = std::make_shared<LogsImpl>();
  TestServer srv(nullptr, logs);
  ASSERT_TRUE(srv.ok());
  // The first byte, 0x08, is a protobuf tag: 0x08 >> 3 gives field 1 and 0x08 & 7 gives wire type
  // 0, a varint. The field holds nested messages and needs wire type 2, so decoding fails at the
  // first tag.
  grpc::Status st = CallRaw(srv.Channel(), LogsSignal::kFullMethod, std::string("\x08\x01", 2));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "grpc: error unmarshalling request: proto: wrong wireType = 0 for field ResourceLogs");
  EXPECT_EQ(logs->calls.load(), 0);
  // A well-formed call on the same server still reaches it.
  EXPECT_TRUE(CallRaw(srv.Channel(), LogsSignal::kFullMethod, "").ok());
  // Still 1 after two calls: the malformed request was answered from its decode status without
  // entering Export.
  EXPECT_EQ(logs->calls.load(), 1);
}

TEST(ExportService, InterceptorSeesFullMethodAndServer) {
  auto impl = std::make_shared<TraceImpl>(
      [](const Context&, const in::ExportTraceServiceRequest&) { return TraceResponse(1, ""); });
  std::string method;
  // Held as an untyped address to be compared with the implementation's own pointer.
  const void* server = nullptr;
  UnaryServerInterceptor icpt = [&](const Context& ctx, std::any req, const UnaryServerInfo& info,
                                    const UnaryHandler& next) {
    method = std::string(info.full_method);
    // any_cast needs the exact stored type, the signal's server interface; asking for TraceImpl*
    // would throw.
    server = std::any_cast<TraceServiceServer*>(info.server);
    return next(ctx, std::move(req));
  };
  TestServer srv(impl, nullptr, icpt);
  ASSERT_TRUE(srv.ok());
  auto res = TraceServiceClient(srv.Channel()).Export(Bounded(), *TraceRequest("x"));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ((*res)->PartialSuccess.RejectedSpans, 1);
  EXPECT_EQ(method, "/zuvudazeviziz.proto.collector.trace.v1.TraceService/Export");
  EXPECT_EQ(server, impl.get());
  EXPECT_EQ(impl->calls.load(), 1);
}

// A service of any signal that answers every call with an empty response.
template <typename Req, typename Resp>
class EmptyAnswer : public ExportServiceServer<Req, Resp> {
 public:
  // Returns an empty record rather than a null pointer, so this reply goes through the normal
  // encoder, unlike the one in EmptyResponseIsSentAsAnEmptyMessage.
  Result<std::shared_ptr<const Resp>> Export(const Context&, Req* req) override {
    in::RecordOps<Req>::Delete(req, true);
    return std::shared_ptr<const Resp>(std::make_shared<Resp>());
  }
};

// Registers a service of one signal behind an interceptor, calls it once through the signal's
// client and returns the full method name that the interceptor saw.
template <typename Signal>
std::string MethodSeen() {
  using Req = typename Signal::Request;
  using Resp = typename Signal::Response;
  // ASSERT cannot be used in a function that returns a value. A failure comes back as text in
  // place of the method name, and the caller's comparison prints it.
  auto impl = std::make_shared<EmptyAnswer<Req, Resp>>();
  std::string method;
  UnaryServerInterceptor icpt = [&](const Context& ctx, std::any req, const UnaryServerInfo& info,
                                    const UnaryHandler& next) {
    method = std::string(info.full_method);
    return next(ctx, std::move(req));
  };
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // Declared before server, so the service outlives the server that points to it.
  auto svc = RegisterExportService<Signal>(b, impl, icpt);
  auto server = b.BuildAndStart();
  if (server == nullptr) return "no server";
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto res = ExportServiceClient<Signal>(ch).Export(Bounded(), Req());
  // The interceptor writes to the local method by reference, so the server is stopped completely
  // before this function returns.
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  server->Wait();
  if (!res.ok()) return res.error().Message();
  return method;
}

// The names are spelled out instead of taken from kFullMethod. Client and server share that
// constant, so a wrong value would still pass every round trip and fail only with other peers.
TEST(ExportService, EverySignalServesItsFullMethodName) {
  EXPECT_EQ((MethodSeen<TraceSignal>()),
            "/zuvudazeviziz.proto.collector.trace.v1.TraceService/Export");
  EXPECT_EQ((MethodSeen<LogsSignal>()),
            "/zuvudazeviziz.proto.collector.logs.v1.LogsService/Export");
  EXPECT_EQ((MethodSeen<MetricsSignal>()),
            "/zuvudazeviziz.proto.collector.metrics.v1.MetricsService/Export");
  EXPECT_EQ((MethodSeen<ProfilesSignal>()),
            "/zuvudazeviziz.proto.collector.profiles.v1development.ProfilesService/Export");
}

TEST(ExportService, InterceptorCanAnswerOrMisuseTheHandler) {
  // The request never reaches the implementation in these cases; the handler releases it (the
  // leak checker of the sanitizer build proves it).
  struct Case {
    const char* name;
    UnaryServerInterceptor icpt;
    grpc::StatusCode code;
    // How often Export is entered. The cases with 1 show that a call can fail at the client
    // although the implementation ran.
    int impl_calls;
  } cases[] = {
      {"refuses",
       [](const Context&, std::any, const UnaryServerInfo&, const UnaryHandler&) -> Result<std::any> {
         // next never runs, so Intercept finds the request undelivered, releases it and passes
         // this error on as the status.
         return NewStatusError(grpc::StatusCode::UNAUTHENTICATED, "no token");
       },
       grpc::StatusCode::UNAUTHENTICATED, 0},
      {"wrong request type",
       [](const Context& ctx, std::any, const UnaryServerInfo&, const UnaryHandler& next) {
         // The any holds an int, so the handler's cast to the request pointer yields null and it
         // answers INTERNAL before calling Export.
         return next(ctx, std::any(42));
       },
       grpc::StatusCode::INTERNAL, 0},
      {"calls twice",
       [](const Context& ctx, std::any req, const UnaryServerInfo&, const UnaryHandler& next) {
         // Copying req copies only the pointer. The first call has already let the implementation
         // free the record, so the second must be refused before Export could touch it; the
         // interceptor returns that refusal.
         auto first = next(ctx, req);
         return next(ctx, req);
       },
       grpc::StatusCode::INTERNAL, 1},
      {"wrong response type",
       [](const Context& ctx, std::any req, const UnaryServerInfo&, const UnaryHandler& next) -> Result<std::any> {
         auto r = next(ctx, req);
         // A string is neither the response type nor an empty any. An empty any would have counted
         // as an empty response and succeeded.
         return std::any(std::string("not a response"));
       },
       grpc::StatusCode::INTERNAL, 1},
  };
  for (auto& c : cases) {
    auto impl = std::make_shared<TraceImpl>(
        [](const Context&, const in::ExportTraceServiceRequest&) { return TraceResponse(0, ""); });
    TestServer srv(impl, nullptr, c.icpt);
    ASSERT_TRUE(srv.ok());
    auto res = TraceServiceClient(srv.Channel()).Export(Bounded(), *TraceRequest("x"));
    ASSERT_FALSE(res.ok()) << c.name;
    const auto* se = errors::As<StatusError>(res.error());
    ASSERT_NE(se, nullptr) << c.name;
    EXPECT_EQ(se->code(), c.code) << c.name << ": " << se->message();
    EXPECT_EQ(impl->calls.load(), c.impl_calls) << c.name;
  }
}

TEST(ExportService, ClientAgainstServerWithoutTheServiceGetsUnimplemented) {
  auto impl = std::make_shared<TraceImpl>(
      [](const Context&, const in::ExportTraceServiceRequest&) { return TraceResponse(0, ""); });
  TestServer srv(impl, nullptr);
  ASSERT_TRUE(srv.ok());
  // Only the trace service is registered, so gRPC itself answers for the unknown logs method and
  // none of the package's server code runs.
  auto res = LogsServiceClient(srv.Channel()).Export(Bounded(), in::ExportLogsServiceRequest());
  ASSERT_FALSE(res.ok());
  const auto* se = errors::As<StatusError>(res.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code(), grpc::StatusCode::UNIMPLEMENTED);
}

// AdmitCall: a service that answers a call itself runs the chain first; only a chain that hands
// the call on admits it.
TEST(AdmitCall, ChainDecides) {
  const ContextKey<int> key;
  UnaryServerInterceptor refuse = [](const Context&, std::any, const UnaryServerInfo&, const UnaryHandler&) -> Result<std::any> {
    return NewStatusError(grpc::StatusCode::UNAUTHENTICATED, "no");
  };
  // Reports success but never calls next. AdmitCall must not take that for admission and answers
  // INTERNAL.
  UnaryServerInterceptor swallow = [](const Context&, std::any, const UnaryServerInfo&, const UnaryHandler&) -> Result<std::any> {
    return std::any();
  };
  UnaryServerInterceptor pass = [&](const Context& ctx, std::any req, const UnaryServerInfo& info,
                                    const UnaryHandler& next) -> Result<std::any> {
    EXPECT_EQ(info.full_method, "/svc/M");
    // Hands on a derived context. The admitted context has to be this one, not the one passed to
    // AdmitCall, or the value 7 would be lost.
    return next(ctx.WithValue(key, 7), std::move(req));
  };
  struct Case {
    UnaryServerInterceptor chain;
    grpc::StatusCode code;
    int value;  // what the admitted context carries under key
  };
  // The null chain admits the call with the original context, which has nothing under key, hence
  // 0. The zeros of the refused cases are not compared, since the value is read for OK alone.
  const std::vector<Case> cases = {{nullptr, grpc::StatusCode::OK, 0},
                                   {refuse, grpc::StatusCode::UNAUTHENTICATED, 0},
                                   {swallow, grpc::StatusCode::INTERNAL, 0},
                                   {pass, grpc::StatusCode::OK, 7}};
  for (const auto& c : cases) {
    Context admitted;
    // The request is a placeholder: the handler inside AdmitCall ignores it, and these chains do
    // not look into it.
    grpc::Status st = AdmitCall(c.chain, Context::Background(), std::any(1), {std::any(), "/svc/M"}, &admitted);
    EXPECT_EQ(st.error_code(), c.code);
    if (st.ok()) {
      const int* v = admitted.Value(key);
      EXPECT_EQ(v != nullptr ? *v : 0, c.value);
    }
  }
}

TEST(ExportService, ContextCarriesDeadlineMetadataAndServerContext) {
  bool had_deadline = false;
  bool deadline_ahead = false;
  std::string meta;
  auto impl = std::make_shared<TraceImpl>([&](const Context& ctx, const in::ExportTraceServiceRequest&) {
    auto d = ctx.Deadline();
    had_deadline = d.has_value();
    // The remaining time is converted between clocks on both sides and shrinks in transit, so the
    // test asks only whether the deadline lies ahead, not for an exact value.
    deadline_ahead = d && *d > Context::Clock::now();
    if (grpc::ServerContextBase* sc = ServerContextFrom(ctx)) {
      auto it = sc->client_metadata().find("x-tenant");
      // The metadata value is a view without a terminating zero into memory of the call, so it is
      // copied by length for use after the call.
      if (it != sc->client_metadata().end()) meta.assign(it->second.data(), it->second.size());
    }
    return TraceResponse(0, "");
  });
  TestServer srv(impl, nullptr);
  ASSERT_TRUE(srv.ok());
  // Applied by ClientCallScope before the call starts, while metadata can still be added.
  CallOption tenant = [](grpc::ClientContext& cc) { cc.AddMetadata("x-tenant", "blue"); };
  auto res = TraceServiceClient(srv.Channel()).Export(Bounded(), *TraceRequest("x"), {tenant});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_TRUE(had_deadline);
  EXPECT_TRUE(deadline_ahead);
  EXPECT_EQ(meta, "blue");
  // A context not made for an incoming call has no server context, and the lookup gives null
  // rather than failing.
  EXPECT_EQ(ServerContextFrom(Context::Background()), nullptr);
}

TEST(ExportService, CancellingTheClientContextCancelsTheServersContext) {
  // Shows that the implementation is running, so the cancellation below hits a call in flight and
  // not one that has yet to start.
  std::promise<void> entered;
  std::promise<Error> server_saw;
  auto impl = std::make_shared<TraceImpl>([&](const Context& ctx, const in::ExportTraceServiceRequest&) {
    entered.set_value();
    // Returns early once the service's watcher, which polls every 20 ms, has cancelled the
    // context; otherwise the wait ends after 30 s and Err() shows no cancellation.
    ctx.WaitFor(kWait);
    server_saw.set_value(ctx.Err());
    return TraceResponse(0, "");
  });
  TestServer srv(impl, nullptr);
  ASSERT_TRUE(srv.ok());
  auto client = TraceServiceClient(srv.Channel());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A placeholder error, so that res fails the checks if the thread never assigns it.
  Result<std::unique_ptr<in::ExportTraceServiceResponse>> res = Error(NewError("not run"));
  std::thread caller([&, ctx = ctx] { res = client.Export(ctx, *TraceRequest("slow")); });
  ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
  // Reaches the running call through the callback of ClientCallScope, which calls TryCancel on its
  // ClientContext.
  cancel();
  caller.join();
  ASSERT_FALSE(res.ok());
  const auto* se = errors::As<StatusError>(res.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code(), grpc::StatusCode::CANCELLED);
  // The client can return before the server has noticed the cancellation, so the server's side is
  // awaited separately.
  auto saw = server_saw.get_future();
  ASSERT_EQ(saw.wait_for(kWait), std::future_status::ready);
  // The client's context had no deadline, so the server must see a cancellation and not an expired
  // deadline.
  EXPECT_EQ(saw.get(), ErrCanceled());
}

TEST(ExportService, AlreadyCancelledContextFailsTheCall) {
  auto impl = std::make_shared<TraceImpl>(
      [](const Context&, const in::ExportTraceServiceRequest&) { return TraceResponse(0, ""); });
  TestServer srv(impl, nullptr);
  ASSERT_TRUE(srv.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto res = TraceServiceClient(srv.Channel()).Export(ctx, *TraceRequest("x"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(errors::As<StatusError>(res.error())->code(), grpc::StatusCode::CANCELLED);
  // The call fails before the implementation is entered.
  EXPECT_EQ(impl->calls.load(), 0);
}

TEST(ExportService, ConcurrentCallsAndLargeRequests) {
  auto impl = std::make_shared<TraceImpl>([](const Context&, const in::ExportTraceServiceRequest& req) {
    int64_t n = 0;
    for (const auto& rs : req.ResourceSpans)
      for (const auto& ss : rs->ScopeSpans) n += static_cast<int64_t>(ss->Spans.size());
    // Sends back the span count and the first name, which lets each client thread match a reply to
    // its own request.
    return TraceResponse(n, req.ResourceSpans.at(0)->ScopeSpans.at(0)->Spans.at(0)->Name);
  });
  TestServer srv(impl, nullptr);
  ASSERT_TRUE(srv.ok());
  // One client serves all threads: Export is const and creates a ClientContext for every call.
  auto client = TraceServiceClient(srv.Channel());
  constexpr int kThreads = 6;
  constexpr int kCalls = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Every third call carries about 1.5 MB, which arrives in many pieces.
        int spans = i % 3 == 0 ? 20000 : 1 + i;
        // Unique for each call, for example "t2-4" followed by 60 times "n", sent with 1 + 4 = 5
        // spans. A reply that reached the wrong call would differ in name. The padding makes the
        // large requests large: i = 0, 3, 6 and 9 carry 20000 spans each.
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i) + std::string(60, 'n');
        auto res = client.Export(Bounded(), *TraceRequest(name, spans));
        if (res.ok() && (*res)->PartialSuccess.RejectedSpans == spans && (*res)->PartialSuccess.ErrorMessage == name) {
          good.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // All 6 * 10 = 60 calls must match; a failed or mixed-up one is simply not counted.
  EXPECT_EQ(good.load(), kThreads * kCalls);
}

}  // namespace
}  // namespace kes::pdata::kesgrpc
