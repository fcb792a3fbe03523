// The export service of each signal over gRPC: the signal's request and response records and its
// full method name, e.g. "/zuvudazeviziz.proto.collector.trace.v1.TraceService/Export".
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

struct MetricsSignal {
  using Request = internal::ExportMetricsServiceRequest;
  using Response = internal::ExportMetricsServiceResponse;
  static constexpr char kServiceName[] = "zuvudazeviziz.proto.collector.metrics.v1.MetricsService";
  static constexpr char kFullMethod[] = "/zuvudazeviziz.proto.collector.metrics.v1.MetricsService/Export";
};

struct LogsSignal {
  using Request = internal::ExportLogsServiceRequest;
  using Response = internal::ExportLogsServiceResponse;
  static constexpr char kServiceName[] = "zuvudazeviziz.proto.collector.logs.v1.LogsService";
  static constexpr char kFullMethod[] = "/zuvudazeviziz.proto.collector.logs.v1.LogsService/Export";
};

struct ProfilesSignal {
  using Request = internal::ExportProfilesServiceRequest;
  using Response = internal::ExportProfilesServiceResponse;
  static constexpr char kServiceName[] = "zuvudazeviziz.proto.collector.profiles.v1development.ProfilesService";
  static constexpr char kFullMethod[] = "/zuvudazeviziz.proto.collector.profiles.v1development.ProfilesService/Export";
};

// The server interface of Signal's Export.
template <typename Signal>
using SignalServer = ExportServiceServer<typename Signal::Request, typename Signal::Response>;

using TraceServiceServer = SignalServer<TraceSignal>;
using MetricsServiceServer = SignalServer<MetricsSignal>;
using LogsServiceServer = SignalServer<LogsSignal>;
using ProfilesServiceServer = SignalServer<ProfilesSignal>;

// A client stub over a connection (ExportServiceClient<Signal>(conn)); it shares the connection
// and may be used by many threads at once.
using TraceServiceClient = ExportServiceClient<TraceSignal>;
using MetricsServiceClient = ExportServiceClient<MetricsSignal>;
using LogsServiceClient = ExportServiceClient<LogsSignal>;
using ProfilesServiceClient = ExportServiceClient<ProfilesSignal>;

// Registers Signal's service with srv on builder. The returned service must outlive the server
// that is built; interceptor, when set, runs around every call.
template <typename Signal>
std::unique_ptr<grpc::Service> RegisterExportService(grpc::ServerBuilder& builder,
                                                     std::shared_ptr<SignalServer<Signal>> srv,
                                                     UnaryServerInterceptor interceptor = nullptr) {
  detail::Inflation inflation;
  if (const auto* inflating = dynamic_cast<const InflatingServerBuilder*>(&builder)) {
    inflation = {inflating->max_receive_message_size(), inflating->inflater()};
  }
  auto svc =
      std::make_unique<detail::ExportService<Signal>>(std::move(srv), std::move(interceptor), std::move(inflation));
  builder.RegisterService(svc.get());
  return svc;
}

}  // namespace kes::pdata::kesgrpc

// The four signals' services and clients are compiled once, in signal_services.cc.
extern template class kes::pdata::kesgrpc::detail::ExportService<kes::pdata::kesgrpc::TraceSignal>;
extern template class kes::pdata::kesgrpc::ExportServiceClient<kes::pdata::kesgrpc::TraceSignal>;
extern template class kes::pdata::kesgrpc::detail::ExportService<kes::pdata::kesgrpc::MetricsSignal>;
extern template class kes::pdata::kesgrpc::ExportServiceClient<kes::pdata::kesgrpc::MetricsSignal>;
extern template class kes::pdata::kesgrpc::detail::ExportService<kes::pdata::kesgrpc::LogsSignal>;
extern template class kes::pdata::kesgrpc::ExportServiceClient<kes::pdata::kesgrpc::LogsSignal>;
extern template class kes::pdata::kesgrpc::detail::ExportService<kes::pdata::kesgrpc::ProfilesSignal>;
extern template class kes::pdata::kesgrpc::ExportServiceClient<kes::pdata::kesgrpc::ProfilesSignal>;
