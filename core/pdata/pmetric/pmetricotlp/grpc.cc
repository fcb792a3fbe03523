#include "core/pdata/pmetric/pmetricotlp/grpc.h"

#include <utility>

#include "core/pdata/kesgrpc/otlp_adapter.h"
#include "core/pdata/internal/otlp/migrate_metrics.h"

namespace kes::pmetricotlp {

namespace kesgrpc = pdata::kesgrpc;

namespace {

// Deprecated scope groups of received requests move into place before the pipeline sees them.
auto Migrate = [](pdata::internal::ExportMetricsServiceRequest& r) { pdata::otlp::MigrateMetrics(r.ResourceMetrics); };
using rawMetricsServer = kesgrpc::RawServerAdapter<kesgrpc::MetricsServiceServer, GRPCServer, ExportRequest, ExportResponse, decltype(Migrate)>;

}  // namespace

GRPCClient NewGRPCClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return GRPCClient(kesgrpc::NewMetricsServiceClient(std::move(conn)));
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
  return kesgrpc::RegisterMetricsServiceServer(builder, std::make_shared<rawMetricsServer>(std::move(srv), Migrate),
                                  std::move(interceptor));
}

}  // namespace kes::pmetricotlp
