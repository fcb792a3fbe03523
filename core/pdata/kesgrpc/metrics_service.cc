/*
 * Compiles the metrics client and service templates here, matching the header's extern
 * declarations, and provides the functions that create a client or register a server.
 */
#include "core/pdata/kesgrpc/metrics_service.h"

template class kes::pdata::kesgrpc::detail::ExportService<kes::pdata::kesgrpc::MetricsSignal>;
template class kes::pdata::kesgrpc::ExportServiceClient<kes::pdata::kesgrpc::MetricsSignal>;

namespace kes::pdata::kesgrpc {

MetricsServiceClient NewMetricsServiceClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return MetricsServiceClient(std::move(conn));
}

std::unique_ptr<grpc::Service> RegisterMetricsServiceServer(grpc::ServerBuilder& builder,
                                                            std::shared_ptr<MetricsServiceServer> srv,
                                                            UnaryServerInterceptor interceptor) {
  // The service takes over srv and interceptor, while the builder gets a plain pointer and leaves
  // ownership with the caller.
  auto svc = std::make_unique<detail::ExportService<MetricsSignal>>(std::move(srv), std::move(interceptor));
  builder.RegisterService(svc.get());
  return svc;
}

}  // namespace kes::pdata::kesgrpc
