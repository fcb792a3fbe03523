/*
 * Instantiates the gRPC export service and client in full for traces, metrics, logs and profiles.
 * The header declares the same instantiations extern, so an extern line added there needs its
 * definition here, or code using that signal can fail to link.
 */
#include "core/pdata/kesgrpc/signal_services.h"

template class kes::pdata::kesgrpc::detail::ExportService<kes::pdata::kesgrpc::TraceSignal>;
template class kes::pdata::kesgrpc::ExportServiceClient<kes::pdata::kesgrpc::TraceSignal>;
template class kes::pdata::kesgrpc::detail::ExportService<kes::pdata::kesgrpc::MetricsSignal>;
template class kes::pdata::kesgrpc::ExportServiceClient<kes::pdata::kesgrpc::MetricsSignal>;
template class kes::pdata::kesgrpc::detail::ExportService<kes::pdata::kesgrpc::LogsSignal>;
template class kes::pdata::kesgrpc::ExportServiceClient<kes::pdata::kesgrpc::LogsSignal>;
template class kes::pdata::kesgrpc::detail::ExportService<kes::pdata::kesgrpc::ProfilesSignal>;
template class kes::pdata::kesgrpc::ExportServiceClient<kes::pdata::kesgrpc::ProfilesSignal>;
