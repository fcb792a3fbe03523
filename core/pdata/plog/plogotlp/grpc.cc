#include "core/pdata/plog/plogotlp/grpc.h"

#include <utility>

#include "core/pdata/internal/kesgrpc/status.h"
#include "core/pdata/internal/otlp/migrate.h"

namespace kes::plogotlp {

namespace internal = pdata::internal;
namespace kesgrpc = pdata::kesgrpc;

namespace {

// What the gRPC server calls: turns each received record into a request tree for srv.
class rawLogsServer final : public kesgrpc::LogsServiceServer {
 public:
  explicit rawLogsServer(std::shared_ptr<GRPCServer> srv) : srv_(std::move(srv)) {}

  Result<std::shared_ptr<const internal::ExportLogsServiceResponse>> Export(
      const Context& ctx, internal::ExportLogsServiceRequest* owned_request) override {
    pdata::otlp::MigrateLogs(owned_request->ResourceLogs);
    // From here on the record belongs to the tree that the implementation receives.
    ExportRequest req(std::make_shared<internal::Tree<internal::ExportLogsServiceRequest>>(owned_request));
    Result<ExportResponse> res = srv_->Export(ctx, req);
    if (!res.ok()) return res.error();
    const auto& tree = res->tree();
    if (tree == nullptr) return std::shared_ptr<const internal::ExportLogsServiceResponse>();
    // The response record lives as long as its tree; the gRPC layer holds it until it is sent.
    return std::shared_ptr<const internal::ExportLogsServiceResponse>(tree, tree->orig);
  }

 private:
  std::shared_ptr<GRPCServer> srv_;
};

}  // namespace

GRPCClient NewGRPCClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return GRPCClient(kesgrpc::NewLogsServiceClient(std::move(conn)));
}

Result<ExportResponse> GRPCClient::Export(const Context& ctx, const ExportRequest& req,
                                          const std::vector<CallOption>& opts) const {
  auto res = raw_client_.Export(ctx, *req.orig(), opts);
  if (!res.ok()) return res.error();
  return ExportResponse(
      std::make_shared<internal::Tree<internal::ExportLogsServiceResponse>>(std::move(res).value().release()));
}

Result<ExportResponse> UnimplementedGRPCServer::Export(const Context&, const ExportRequest&) {
  return kesgrpc::NewStatusError(grpc::StatusCode::UNIMPLEMENTED, "method Export not implemented");
}

std::unique_ptr<grpc::Service> RegisterGRPCServer(grpc::ServerBuilder& builder, std::shared_ptr<GRPCServer> srv,
                                                  UnaryServerInterceptor interceptor) {
  return kesgrpc::RegisterLogsServiceServer(builder, std::make_shared<rawLogsServer>(std::move(srv)),
                                            std::move(interceptor));
}

}  // namespace kes::plogotlp
