// The profiles export service over gRPC:
// "/zuvudazeviziz.proto.collector.profiles.v1development.ProfilesService/Export".
#pragma once

#include <grpcpp/server_builder.h>

#include <memory>

#include "core/pdata/kesgrpc/service.h"
#include "core/pdata/internal/records.h"

namespace kes::pdata::kesgrpc {

struct ProfilesSignal {
  using Request = internal::ExportProfilesServiceRequest;
  using Response = internal::ExportProfilesServiceResponse;
  static constexpr char kServiceName[] = "zuvudazeviziz.proto.collector.profiles.v1development.ProfilesService";
  static constexpr char kFullMethod[] = "/zuvudazeviziz.proto.collector.profiles.v1development.ProfilesService/Export";
};

using ProfilesServiceServer =
    ExportServiceServer<internal::ExportProfilesServiceRequest, internal::ExportProfilesServiceResponse>;
using ProfilesServiceClient = ExportServiceClient<ProfilesSignal>;

// A client stub over conn; it shares the connection and may be used by many threads at once.
ProfilesServiceClient NewProfilesServiceClient(std::shared_ptr<grpc::ChannelInterface> conn);

// Registers the service with srv on builder. The returned service must outlive the server that
// is built; interceptor, when set, runs around every call.
std::unique_ptr<grpc::Service> RegisterProfilesServiceServer(grpc::ServerBuilder& builder,
                                                             std::shared_ptr<ProfilesServiceServer> srv,
                                                             UnaryServerInterceptor interceptor = nullptr);

}  // namespace kes::pdata::kesgrpc

extern template class kes::pdata::kesgrpc::detail::ExportService<kes::pdata::kesgrpc::ProfilesSignal>;
extern template class kes::pdata::kesgrpc::ExportServiceClient<kes::pdata::kesgrpc::ProfilesSignal>;
