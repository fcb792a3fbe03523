// The metrics export service over gRPC: "/zuvudazeviziz.proto.collector.metrics.v1.MetricsService/Export".
#pragma once

#include <grpcpp/server_builder.h>

#include <memory>

#include "core/pdata/kesgrpc/service.h"
#include "core/pdata/internal/records.h"

namespace kes::pdata::kesgrpc {

struct MetricsSignal {
  using Request = internal::ExportMetricsServiceRequest;
  using Response = internal::ExportMetricsServiceResponse;
  static constexpr char kServiceName[] = "zuvudazeviziz.proto.collector.metrics.v1.MetricsService";
  static constexpr char kFullMethod[] = "/zuvudazeviziz.proto.collector.metrics.v1.MetricsService/Export";
};

using MetricsServiceServer =
    ExportServiceServer<internal::ExportMetricsServiceRequest, internal::ExportMetricsServiceResponse>;
using MetricsServiceClient = ExportServiceClient<MetricsSignal>;

// A client stub over conn; it shares the connection and may be used by many threads at once.
MetricsServiceClient NewMetricsServiceClient(std::shared_ptr<grpc::ChannelInterface> conn);

// Registers the service with srv on builder. The returned service must outlive the server that
// is built; interceptor, when set, runs around every call.
std::unique_ptr<grpc::Service> RegisterMetricsServiceServer(grpc::ServerBuilder& builder,
                                                            std::shared_ptr<MetricsServiceServer> srv,
                                                            UnaryServerInterceptor interceptor = nullptr);

}  // namespace kes::pdata::kesgrpc

extern template class kes::pdata::kesgrpc::detail::ExportService<kes::pdata::kesgrpc::MetricsSignal>;
extern template class kes::pdata::kesgrpc::ExportServiceClient<kes::pdata::kesgrpc::MetricsSignal>;
