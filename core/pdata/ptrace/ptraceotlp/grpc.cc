#include "core/pdata/ptrace/ptraceotlp/grpc.h"

#include <utility>

#include "core/pdata/internal/kesgrpc/status.h"
#include "core/pdata/internal/otlp/migrate.h"

namespace kes::ptraceotlp {

namespace internal = pdata::internal;
namespace kesgrpc = pdata::kesgrpc;

namespace {

// What the gRPC server calls: turns each received record into a request tree for srv.
class rawTracesServer final : public kesgrpc::TraceServiceServer {
 public:
  explicit rawTracesServer(std::shared_ptr<GRPCServer> srv) : srv_(std::move(srv)) {}

  Result<std::shared_ptr<const internal::ExportTraceServiceResponse>> Export(
      const Context& ctx, internal::ExportTraceServiceRequest* owned_request) override {
    pdata::otlp::MigrateTraces(owned_request->ResourceSpans);
    // From here on the record belongs to the tree that the implementation receives.
    ExportRequest req(std::make_shared<internal::Tree<internal::ExportTraceServiceRequest>>(owned_request));
    Result<ExportResponse> res = srv_->Export(ctx, req);
    if (!res.ok()) return res.error();
    const auto& tree = res->tree();
    if (tree == nullptr) return std::shared_ptr<const internal::ExportTraceServiceResponse>();
    // The response record lives as long as its tree; the gRPC layer holds it until it is sent.
    return std::shared_ptr<const internal::ExportTraceServiceResponse>(tree, tree->orig);
  }

 private:
  std::shared_ptr<GRPCServer> srv_;
};

}  // namespace

GRPCClient NewGRPCClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return GRPCClient(kesgrpc::NewTraceServiceClient(std::move(conn)));
}

Result<ExportResponse> GRPCClient::Export(const Context& ctx, const ExportRequest& req,
                                          const std::vector<CallOption>& opts) const {
  auto res = raw_client_.Export(ctx, *req.orig(), opts);
  if (!res.ok()) return res.error();
  return ExportResponse(
      std::make_shared<internal::Tree<internal::ExportTraceServiceResponse>>(std::move(res).value().release()));
}

Result<ExportResponse> UnimplementedGRPCServer::Export(const Context&, const ExportRequest&) {
  return kesgrpc::NewStatusError(grpc::StatusCode::UNIMPLEMENTED, "method Export not implemented");
}

std::unique_ptr<grpc::Service> RegisterGRPCServer(grpc::ServerBuilder& builder, std::shared_ptr<GRPCServer> srv,
                                                  UnaryServerInterceptor interceptor) {
  return kesgrpc::RegisterTraceServiceServer(builder, std::make_shared<rawTracesServer>(std::move(srv)),
                                             std::move(interceptor));
}

}  // namespace kes::ptraceotlp
