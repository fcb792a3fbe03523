// The OTLP profile export over gRPC in terms of the public request and response: the client that
// exporters send with and the server interface that receivers implement (see
// KES_OTLP_GRPC_NAMES in core/pdata/kesgrpc/otlp_grpc.h for what each does).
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

// The profile export as the shared gRPC templates see it.
struct GRPCTraits {
  using Signal = pdata::kesgrpc::ProfilesSignal;
  using Request = ExportRequest;
  using Response = ExportResponse;
  // Profiles have no deprecated scope groups to move.
  static void Migrate(pdata::internal::ExportProfilesServiceRequest&) {}
};

KES_OTLP_GRPC_NAMES(GRPCTraits);

}  // namespace kes::pprofileotlp
