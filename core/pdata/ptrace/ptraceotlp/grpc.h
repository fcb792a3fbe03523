// The OTLP trace export over gRPC in terms of the public request and response: the client that
// exporters send with and the server interface that receivers implement (see
// KES_OTLP_GRPC_NAMES in core/pdata/kesgrpc/otlp_grpc.h for what each does).
#pragma once

#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>

#include <memory>
#include <utility>

#include "core/pdata/kesgrpc/otlp_grpc.h"
#include "core/pdata/ptrace/ptraceotlp/request.h"
#include "core/pdata/ptrace/ptraceotlp/response.h"

namespace kes::ptraceotlp {

// The trace export as the shared gRPC templates see it.
struct GRPCTraits {
  using Signal = pdata::kesgrpc::TraceSignal;
  using Request = ExportRequest;
  using Response = ExportResponse;
  // Moves the deprecated scope groups of a received request into place.
  static void Migrate(pdata::internal::ExportTraceServiceRequest& r);
};

KES_OTLP_GRPC_NAMES(GRPCTraits);

}  // namespace kes::ptraceotlp
