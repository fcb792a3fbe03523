/*
 * Instantiates the trace export service and client, and offers a function to create each. The
 * client takes over the channel pointer, while the server side wraps srv and interceptor in a
 * service object.
 */
#include "core/pdata/kesgrpc/trace_service.h"

template class kes::pdata::kesgrpc::detail::ExportService<kes::pdata::kesgrpc::TraceSignal>;
template class kes::pdata::kesgrpc::ExportServiceClient<kes::pdata::kesgrpc::TraceSignal>;

namespace kes::pdata::kesgrpc {

TraceServiceClient NewTraceServiceClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return TraceServiceClient(std::move(conn));
}

std::unique_ptr<grpc::Service> RegisterTraceServiceServer(grpc::ServerBuilder& builder,
                                                          std::shared_ptr<TraceServiceServer> srv,
                                                          UnaryServerInterceptor interceptor) {
  auto svc = std::make_unique<detail::ExportService<TraceSignal>>(std::move(srv), std::move(interceptor));
  // The builder keeps just this raw pointer, so ownership goes back to the caller.
  builder.RegisterService(svc.get());
  return svc;
}

}  // namespace kes::pdata::kesgrpc
