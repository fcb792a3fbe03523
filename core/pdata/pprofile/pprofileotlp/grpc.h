// The OTLP profile export over gRPC in terms of the public request and response: the client that
// exporters send with and the server interface that receivers implement (see
// core/pdata/kesgrpc/otlp_grpc.h for what each does).
#pragma once

#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>

#include <memory>
#include <utility>

#include "core/pdata/kesgrpc/otlp_grpc.h"
#include "core/pdata/pprofile/pprofileotlp/request.h"
#include "core/pdata/pprofile/pprofileotlp/response.h"

namespace kes::pprofileotlp {

using CallOption = pdata::kesgrpc::CallOption;
using UnaryServerInterceptor = pdata::kesgrpc::UnaryServerInterceptor;

// The profile export as the shared gRPC templates see it.
struct GRPCTraits {
  using Signal = pdata::kesgrpc::ProfilesSignal;
  using Request = ExportRequest;
  using Response = ExportResponse;
  // Profiles have no deprecated scope groups to move.
  static void Migrate(pdata::internal::ExportProfilesServiceRequest&) {}
};

// Sends profile exports over one connection; made only by NewGRPCClient.
using GRPCClient = pdata::kesgrpc::GRPCClient<GRPCTraits>;
// What a profile receiver implements; every implementation derives from UnimplementedGRPCServer.
using GRPCServer = pdata::kesgrpc::GRPCServer<GRPCTraits>;
using UnimplementedGRPCServer = pdata::kesgrpc::UnimplementedGRPCServer<GRPCTraits>;

// A client over conn (conn stays its creator's), and the registration of the profile service
// with srv on a server builder (see otlp_grpc.h).
inline constexpr pdata::kesgrpc::NewGRPCClientFunc<GRPCTraits> NewGRPCClient{};
inline constexpr pdata::kesgrpc::RegisterGRPCServerFunc<GRPCTraits> RegisterGRPCServer{};

}  // namespace kes::pprofileotlp
