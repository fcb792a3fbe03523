// The logs export service over gRPC: "/zuvudazeviziz.proto.collector.logs.v1.LogsService/Export".
#pragma once

#include <grpcpp/server_builder.h>

#include <memory>

#include "core/pdata/kesgrpc/service.h"
#include "core/pdata/internal/records.h"

namespace kes::pdata::kesgrpc {

struct LogsSignal {
  using Request = internal::ExportLogsServiceRequest;
  using Response = internal::ExportLogsServiceResponse;
  static constexpr char kServiceName[] = "zuvudazeviziz.proto.collector.logs.v1.LogsService";
  static constexpr char kFullMethod[] = "/zuvudazeviziz.proto.collector.logs.v1.LogsService/Export";
};

using LogsServiceServer = ExportServiceServer<internal::ExportLogsServiceRequest, internal::ExportLogsServiceResponse>;
using LogsServiceClient = ExportServiceClient<LogsSignal>;

// A client stub over conn; it shares the connection and may be used by many threads at once.
LogsServiceClient NewLogsServiceClient(std::shared_ptr<grpc::ChannelInterface> conn);

// Registers the service with srv on builder. The returned service must outlive the server that
// is built; interceptor, when set, runs around every call.
std::unique_ptr<grpc::Service> RegisterLogsServiceServer(grpc::ServerBuilder& builder,
                                                         std::shared_ptr<LogsServiceServer> srv,
                                                         UnaryServerInterceptor interceptor = nullptr);

}  // namespace kes::pdata::kesgrpc

extern template class kes::pdata::kesgrpc::detail::ExportService<kes::pdata::kesgrpc::LogsSignal>;
extern template class kes::pdata::kesgrpc::ExportServiceClient<kes::pdata::kesgrpc::LogsSignal>;
