/*
 * Compiles the logs client and service templates once for the program and provides the functions
 * that create a client or register a server.
 */
#include "core/pdata/kesgrpc/logs_service.h"

template class kes::pdata::kesgrpc::detail::ExportService<kes::pdata::kesgrpc::LogsSignal>;
template class kes::pdata::kesgrpc::ExportServiceClient<kes::pdata::kesgrpc::LogsSignal>;

namespace kes::pdata::kesgrpc {

LogsServiceClient NewLogsServiceClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return LogsServiceClient(std::move(conn));
}

std::unique_ptr<grpc::Service> RegisterLogsServiceServer(grpc::ServerBuilder& builder,
                                                         std::shared_ptr<LogsServiceServer> srv,
                                                         UnaryServerInterceptor interceptor) {
  auto svc = std::make_unique<detail::ExportService<LogsSignal>>(std::move(srv), std::move(interceptor));
  // The builder stores just the raw pointer, so ownership goes back to the caller, who keeps the
  // service alive.
  builder.RegisterService(svc.get());
  return svc;
}

}  // namespace kes::pdata::kesgrpc
