/*
 * Instantiates the gRPC export templates for ProfilesSignal and builds the client stub and the
 * registered server service from them.
 */
#include "core/pdata/kesgrpc/profiles_service.h"

// Pairs with the header's extern template declarations; without these two definitions, includers
// could fail to link.
template class kes::pdata::kesgrpc::detail::ExportService<kes::pdata::kesgrpc::ProfilesSignal>;
template class kes::pdata::kesgrpc::ExportServiceClient<kes::pdata::kesgrpc::ProfilesSignal>;

namespace kes::pdata::kesgrpc {

ProfilesServiceClient NewProfilesServiceClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return ProfilesServiceClient(std::move(conn));
}

std::unique_ptr<grpc::Service> RegisterProfilesServiceServer(grpc::ServerBuilder& builder,
                                                             std::shared_ptr<ProfilesServiceServer> srv,
                                                             UnaryServerInterceptor interceptor) {
  auto svc = std::make_unique<detail::ExportService<ProfilesSignal>>(std::move(srv), std::move(interceptor));
  // The builder stores this raw pointer without owning it, so ownership goes to the caller.
  builder.RegisterService(svc.get());
  return svc;
}

}  // namespace kes::pdata::kesgrpc
