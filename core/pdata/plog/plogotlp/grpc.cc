#include "core/pdata/plog/plogotlp/grpc.h"

#include <utility>

#include "core/pdata/kesgrpc/otlp_adapter.h"
#include "core/pdata/internal/otlp/migrate.h"

namespace kes::plogotlp {

namespace kesgrpc = pdata::kesgrpc;

namespace {

// Deprecated scope groups of received requests move into place before the pipeline sees them.
auto Migrate = [](pdata::internal::ExportLogsServiceRequest& r) { pdata::otlp::MigrateLogs(r.ResourceLogs); };
using rawLogsServer = kesgrpc::RawServerAdapter<kesgrpc::LogsServiceServer, GRPCServer, ExportRequest, ExportResponse, decltype(Migrate)>;

}  // namespace

GRPCClient NewGRPCClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return GRPCClient(kesgrpc::NewLogsServiceClient(std::move(conn)));
}

Result<ExportResponse> GRPCClient::Export(const Context& ctx, const ExportRequest& req,
                                          const std::vector<CallOption>& opts) const {
  return kesgrpc::ExportThrough<ExportResponse>(raw_client_, ctx, req, opts);
}

Result<ExportResponse> UnimplementedGRPCServer::Export(const Context&, const ExportRequest&) {
  return kesgrpc::UnimplementedExport();
}

std::unique_ptr<grpc::Service> RegisterGRPCServer(grpc::ServerBuilder& builder, std::shared_ptr<GRPCServer> srv,
                                                  UnaryServerInterceptor interceptor) {
  return kesgrpc::RegisterLogsServiceServer(builder, std::make_shared<rawLogsServer>(std::move(srv), Migrate),
                                  std::move(interceptor));
}

}  // namespace kes::plogotlp
