/*
 * Connects the public profile request and response types to the shared gRPC adapters in both
 * directions. On the client side, Export passes through ExportThrough to the raw service client
 * that NewGRPCClient wraps. On the receiving side, a raw adapter sits between the registered
 * service and the caller's GRPCServer.
 */
#include "core/pdata/pprofile/pprofileotlp/grpc.h"

#include <utility>

#include "core/pdata/kesgrpc/otlp_adapter.h"

namespace kes::pprofileotlp {

namespace kesgrpc = pdata::kesgrpc;

namespace {

// Profiles have no deprecated scope groups to move.
auto Migrate = [](pdata::internal::ExportProfilesServiceRequest& r) { (void)r; };
using rawProfilesServer = kesgrpc::RawServerAdapter<kesgrpc::ProfilesServiceServer, GRPCServer, ExportRequest, ExportResponse, decltype(Migrate)>;

}  // namespace

GRPCClient NewGRPCClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return GRPCClient(kesgrpc::NewProfilesServiceClient(std::move(conn)));
}

Result<ExportResponse> GRPCClient::Export(const Context& ctx, const ExportRequest& req,
                                          const std::vector<CallOption>& opts) const {
  return kesgrpc::ExportThrough<ExportResponse>(raw_client_, ctx, req, opts);
}

Result<ExportResponse> UnimplementedGRPCServer::Export(const Context&, const ExportRequest&) {
  return kesgrpc::UnimplementedExport();
}

// The adapter takes over the caller's reference to srv. gRPC does not own a registered service, so
// keep the returned object alive for as long as the server built from builder runs.
std::unique_ptr<grpc::Service> RegisterGRPCServer(grpc::ServerBuilder& builder, std::shared_ptr<GRPCServer> srv,
                                                  UnaryServerInterceptor interceptor) {
  return kesgrpc::RegisterProfilesServiceServer(builder, std::make_shared<rawProfilesServer>(std::move(srv), Migrate),
                                  std::move(interceptor));
}

}  // namespace kes::pprofileotlp
