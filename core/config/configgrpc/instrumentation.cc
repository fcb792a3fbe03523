// The server side of the gRPC instrumentation: a span and a duration measurement per call, under
// the instrumentation scope of this package. The caller's trace context is taken from the call's
// metadata through the process-wide propagator.
#include <grpcpp/support/client_interceptor.h>

#include <chrono>

#include "core/config/configgrpc/internal.h"
#include "core/internal/telemetrysdk/sdktrace/propagation.h"
#include "core/pdata/kesgrpc/status.h"

namespace kes::configgrpc::internal {
namespace {

namespace attribute = telemetry::attribute;

// Lets the propagator read trace headers straight from a call's metadata. It borrows the server
// context, so it must not outlive the call; NewServerStats keeps it on the stack of one
// interceptor run.
class MetadataCarrier final : public sdktrace::TextMapCarrier {
 public:
  explicit MetadataCarrier(const grpc::ServerContextBase* sctx) : sctx_(sctx) {}
  std::string Get(std::string_view key) const override {
    // A null context reads as having no headers, so a lookup yields an empty string instead of a
    // crash.
    if (sctx_ == nullptr) return {};
    auto it = sctx_->client_metadata().find(grpc::string_ref(key.data(), key.size()));
    if (it == sctx_->client_metadata().end()) return {};
    return std::string(it->second.data(), it->second.size());
  }
  // Does nothing because the carrier serves extraction only and the client's metadata is read-only
  // here.
  void Set(std::string_view, std::string_view) override {}

 private:
  const grpc::ServerContextBase* sctx_;
};

// "/service/method" as rpc.system, rpc.service and rpc.method, and the span name
// "service/method".
std::vector<telemetry::attribute::KeyValue> RPCAttributes(std::string_view full_method, std::string_view* name) {
  // For "/pkg.Svc/Do" the name becomes "pkg.Svc/Do", the service "pkg.Svc" and the method "Do".
  // The name is a view into the caller's string, which must stay alive while the name is used; the
  // attributes hold copies.
  if (full_method.starts_with('/')) full_method.remove_prefix(1);
  *name = full_method;
  // Splits at the last slash. Without one, as in "Do", the service is empty and the whole text is
  // the method.
  size_t slash = full_method.rfind('/');
  std::string_view service = slash == std::string_view::npos ? std::string_view() : full_method.substr(0, slash);
  std::string_view method = slash == std::string_view::npos ? full_method : full_method.substr(slash + 1);
  return {attribute::String("rpc.system", "grpc"), attribute::String("rpc.service", std::string(service)),
          attribute::String("rpc.method", std::string(method))};
}

// Measures one client call from the moment its metadata goes out to its status.
class ClientStatsInterceptor final : public grpc::experimental::Interceptor {
 public:
  ClientStatsInterceptor(std::shared_ptr<telemetry::Float64Histogram> duration, std::string_view method)
      : duration_(std::move(duration)), method_(method) {}

  // gRPC calls this for each batch of operations in the call, and one batch can carry several hook
  // points, hence independent tests rather than an else branch.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      start_ = std::chrono::steady_clock::now();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      std::string_view name;
      auto attrs = RPCAttributes(method_, &name);
      grpc::Status* st = methods->GetRecvStatus();
      // A missing status is recorded as 0, the gRPC code for OK.
      attrs.push_back(attribute::Int64("rpc.grpc.status_code", st != nullptr ? st->error_code() : 0));
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
      duration_->Record(Context::Background(), ms, attribute::NewSet(std::move(attrs)));
    }
    // Must run on every path: gRPC holds the batch until the interceptor lets it proceed.
    methods->Proceed();
  }

 private:
  std::shared_ptr<telemetry::Float64Histogram> duration_;
  std::string method_;
  // Set at construction too, so a call that reaches its status without sending metadata still gets
  // a sensible duration rather than one counted from the clock's epoch.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Makes a fresh interceptor for each call, since each keeps its own start time, while all share
// one histogram.
class ClientStatsFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit ClientStatsFactory(std::shared_ptr<telemetry::Float64Histogram> duration)
      : duration_(std::move(duration)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    // gRPC takes ownership of the returned pointer. The interceptor copies the method name, so it
    // does not depend on info afterwards.
    return new ClientStatsInterceptor(duration_, info->method() != nullptr ? info->method() : "");
  }

 private:
  std::shared_ptr<telemetry::Float64Histogram> duration_;
};

// Either member may be null, and the interceptor tests each one separately, so tracing and metrics
// work without each other.
struct ServerStats {
  std::shared_ptr<telemetry::Tracer> tracer;
  std::shared_ptr<telemetry::Float64Histogram> duration;
};

}  // namespace

// Creates the tracer and histogram once, then returns an interceptor that reuses them for every
// call.
pdata::kesgrpc::UnaryServerInterceptor NewServerStats(const component::TelemetrySettings& settings) {
  auto stats = std::make_shared<ServerStats>();
  if (settings.TracerProvider != nullptr) stats->tracer = settings.TracerProvider->Tracer(kInstrumentationScope);
  if (settings.MeterProvider != nullptr) {
    auto meter = settings.MeterProvider->Meter(kInstrumentationScope);
    auto h = meter->Float64Histogram(
        "rpc.server.duration",
        {telemetry::WithUnit("ms"), telemetry::WithDescription("Measures the duration of inbound RPC.")});
    // An instrument that cannot be made leaves the calls unmeasured rather than the server unbuilt.
    if (h.ok()) stats->duration = std::move(*h);
  }
  // Also reached when a meter provider exists but its histogram could not be made and there is no
  // tracer.
  if (stats->tracer == nullptr && stats->duration == nullptr) return nullptr;

  // Capturing the shared pointer by value keeps the tracer and histogram alive as long as any copy
  // of the interceptor.
  return [stats](const Context& ctx, std::any req, const pdata::kesgrpc::UnaryServerInfo& info,
                 const pdata::kesgrpc::UnaryHandler& handler) -> Result<std::any> {
    auto start = std::chrono::steady_clock::now();
    std::string_view name;
    std::vector<attribute::KeyValue> attrs = RPCAttributes(info.full_method, &name);

    // Stays the incoming context when there is no tracer; otherwise Start replaces it, so that
    // spans made by the handler become children of this one.
    Context c = ctx;
    std::shared_ptr<telemetry::Span> span;
    if (stats->tracer != nullptr) {
      MetadataCarrier carrier(pdata::kesgrpc::ServerContextFrom(ctx));
      // Extraction comes before Start because the caller's span has to be in the context that
      // Start takes as parent.
      Context parent = sdktrace::GetTextMapPropagator()->Extract(ctx, carrier);
      std::tie(c, span) =
          stats->tracer->Start(parent, name, telemetry::SpanStartOptions{telemetry::SpanKind::kServer, attrs});
    }

    Result<std::any> res = handler(c, std::move(req));

    // The handler's error is translated only for reporting; the result itself goes back unchanged.
    grpc::Status st = res.ok() ? grpc::Status::OK : pdata::kesgrpc::StatusFromError(res.error());
    auto code = attribute::Int64("rpc.grpc.status_code", static_cast<int64_t>(st.error_code()));
    if (span != nullptr) {
      // The status code is known only after the handler returns, so it is added late, and before
      // End, which closes the span to further changes.
      span->SetAttributes({code});
      if (!st.ok()) span->SetStatus(telemetry::StatusCode::kError, st.error_message());
      span->End();
    }
    if (stats->duration != nullptr) {
      // Appended after attrs was given to the span, so the histogram gets the three RPC attributes
      // plus the code.
      attrs.push_back(code);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      // Records with c rather than ctx, so the measurement is tied to the server span when there
      // is one.
      stats->duration->Record(c, ms, attribute::NewSet(std::move(attrs)));
    }
    return res;
  };
}

// Gives null both without a meter provider and when the histogram cannot be made, so a caller must
// accept null as "no instrumentation". The factory shares the histogram with the interceptors it
// creates.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewClientStats(
    const component::TelemetrySettings& settings) {
  if (settings.MeterProvider == nullptr) return nullptr;
  auto h = settings.MeterProvider->Meter(kInstrumentationScope)
               ->Float64Histogram("rpc.client.duration", {telemetry::WithUnit("ms"),
                                                          telemetry::WithDescription("Measures the duration of outbound RPC.")});
  if (!h.ok()) return nullptr;
  return std::make_unique<ClientStatsFactory>(std::move(*h));
}

}  // namespace kes::configgrpc::internal
