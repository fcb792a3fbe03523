// The trace export service over gRPC: "/zuvudazeviziz.proto.collector.trace.v1.TraceService/Export".
#pragma once

#include <grpcpp/server_builder.h>

#include <memory>

#include "core/pdata/kesgrpc/service.h"
#include "core/pdata/internal/records.h"

namespace kes::pdata::kesgrpc {

struct TraceSignal {
  using Request = internal::ExportTraceServiceRequest;
  using Response = internal::ExportTraceServiceResponse;
  static constexpr char kServiceName[] = "zuvudazeviziz.proto.collector.trace.v1.TraceService";
  static constexpr char kFullMethod[] = "/zuvudazeviziz.proto.collector.trace.v1.TraceService/Export";
};

using TraceServiceServer =
    ExportServiceServer<internal::ExportTraceServiceRequest, internal::ExportTraceServiceResponse>;
using TraceServiceClient = ExportServiceClient<TraceSignal>;

// A client stub over conn; it shares the connection and may be used by many threads at once.
TraceServiceClient NewTraceServiceClient(std::shared_ptr<grpc::ChannelInterface> conn);

// Registers the service with srv on builder. The returned service must outlive the server that
// is built; interceptor, when set, runs around every call.
std::unique_ptr<grpc::Service> RegisterTraceServiceServer(grpc::ServerBuilder& builder,
                                                          std::shared_ptr<TraceServiceServer> srv,
                                                          UnaryServerInterceptor interceptor = nullptr);

}  // namespace kes::pdata::kesgrpc

extern template class kes::pdata::kesgrpc::detail::ExportService<kes::pdata::kesgrpc::TraceSignal>;
extern template class kes::pdata::kesgrpc::ExportServiceClient<kes::pdata::kesgrpc::TraceSignal>;
