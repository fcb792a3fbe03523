// The OTLP metric export over gRPC in terms of the public request and response: the client that
// exporters send with and the server interface that receivers implement (see
// core/pdata/kesgrpc/otlp_grpc.h for what each does).
#pragma once

#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>

#include <memory>
#include <utility>

#include "core/pdata/kesgrpc/otlp_grpc.h"
#include "core/pdata/pmetric/pmetricotlp/request.h"
#include "core/pdata/pmetric/pmetricotlp/response.h"

namespace kes::pmetricotlp {

using CallOption = pdata::kesgrpc::CallOption;
using UnaryServerInterceptor = pdata::kesgrpc::UnaryServerInterceptor;

// The metric export as the shared gRPC templates see it.
struct GRPCTraits {
  using Signal = pdata::kesgrpc::MetricsSignal;
  using Request = ExportRequest;
  using Response = ExportResponse;
  // Moves the deprecated scope groups of a received request into place.
  static void Migrate(pdata::internal::ExportMetricsServiceRequest& r);
};

// Sends metric exports over one connection; made only by NewGRPCClient.
using GRPCClient = pdata::kesgrpc::GRPCClient<GRPCTraits>;
// What a metric receiver implements; every implementation derives from UnimplementedGRPCServer.
using GRPCServer = pdata::kesgrpc::GRPCServer<GRPCTraits>;
using UnimplementedGRPCServer = pdata::kesgrpc::UnimplementedGRPCServer<GRPCTraits>;

// A client over conn (conn stays its creator's), and the registration of the metric service
// with srv on a server builder (see otlp_grpc.h).
inline constexpr pdata::kesgrpc::NewGRPCClientFunc<GRPCTraits> NewGRPCClient{};
inline constexpr pdata::kesgrpc::RegisterGRPCServerFunc<GRPCTraits> RegisterGRPCServer{};

}  // namespace kes::pmetricotlp
