// The export handler of the OTLP receiver for each signal, shared by its gRPC and HTTP transports:
// it hands each request's items (spans, data points, log records, profile samples) to the next
// consumer under the transport's receiver observation. One template, named per signal as
// trace::Receiver, metrics::Receiver, logs::Receiver and profiles::Receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/consumer/signal.h"
#include "core/pdata/plog/plogotlp/grpc.h"
#include "core/pdata/pmetric/pmetricotlp/grpc.h"
#include "core/pdata/pprofile/pprofileotlp/grpc.h"
#include "core/pdata/ptrace/ptraceotlp/grpc.h"
#include "core/receiver/receiverhelper/obsreport.h"

namespace kes::otlpreceiver::signalreceiver {

// The OTLP side of each signal: its gRPC traits, the data of a request, an empty response and
// the receiver observation of one operation.
template <class Data>
struct OtlpSignal;

template <>
struct OtlpSignal<ptrace::Traces> {
  using GRPCTraits = ptraceotlp::GRPCTraits;
  static ptrace::Traces DataOf(const ptraceotlp::ExportRequest& req) { return req.Traces(); }
  static ptraceotlp::ExportResponse NewResponse() { return ptraceotlp::NewExportResponse(); }
  static Context StartOp(const receiverhelper::ObsReport& o, const Context& ctx) { return o.StartTracesOp(ctx); }
  static void EndOp(const receiverhelper::ObsReport& o, const Context& ctx, std::string_view format, int64_t n,
                    const Error& err) {
    o.EndTracesOp(ctx, format, n, err);
  }
};

template <>
struct OtlpSignal<pmetric::Metrics> {
  using GRPCTraits = pmetricotlp::GRPCTraits;
  static pmetric::Metrics DataOf(const pmetricotlp::ExportRequest& req) { return req.Metrics(); }
  static pmetricotlp::ExportResponse NewResponse() { return pmetricotlp::NewExportResponse(); }
  static Context StartOp(const receiverhelper::ObsReport& o, const Context& ctx) { return o.StartMetricsOp(ctx); }
  static void EndOp(const receiverhelper::ObsReport& o, const Context& ctx, std::string_view format, int64_t n,
                    const Error& err) {
    o.EndMetricsOp(ctx, format, n, err);
  }
};

template <>
struct OtlpSignal<plog::Logs> {
  using GRPCTraits = plogotlp::GRPCTraits;
  static plog::Logs DataOf(const plogotlp::ExportRequest& req) { return req.Logs(); }
  static plogotlp::ExportResponse NewResponse() { return plogotlp::NewExportResponse(); }
  static Context StartOp(const receiverhelper::ObsReport& o, const Context& ctx) { return o.StartLogsOp(ctx); }
  static void EndOp(const receiverhelper::ObsReport& o, const Context& ctx, std::string_view format, int64_t n,
                    const Error& err) {
    o.EndLogsOp(ctx, format, n, err);
  }
};

template <>
struct OtlpSignal<pprofile::Profiles> {
  using GRPCTraits = pprofileotlp::GRPCTraits;
  static pprofile::Profiles DataOf(const pprofileotlp::ExportRequest& req) { return req.Profiles(); }
  static pprofileotlp::ExportResponse NewResponse() { return pprofileotlp::NewExportResponse(); }
  static Context StartOp(const receiverhelper::ObsReport& o, const Context& ctx) { return o.StartProfilesOp(ctx); }
  static void EndOp(const receiverhelper::ObsReport& o, const Context& ctx, std::string_view format, int64_t n,
                    const Error& err) {
    o.EndProfilesOp(ctx, format, n, err);
  }
};

// Safe for concurrent calls when the next consumer is; keeps no state of its own.
template <class Data>
class Receiver final : public pdata::kesgrpc::UnimplementedGRPCServer<typename OtlpSignal<Data>::GRPCTraits> {
 public:
  using Consumer = typename consumer::SignalTraits<Data>::Consumer;
  using Request = typename OtlpSignal<Data>::GRPCTraits::Request;
  using Response = typename OtlpSignal<Data>::GRPCTraits::Response;

  Receiver(std::shared_ptr<Consumer> next, std::shared_ptr<receiverhelper::ObsReport> obsreport)
      : next_consumer_(std::move(next)), obsreport_(std::move(obsreport)) {}

  // A request without items is answered at once with an empty response, unobserved. Otherwise
  // the data goes to the next consumer (no copy) and the consumer's error is answered with the
  // gRPC status of errors::GetStatusFromError. The response never carries a partial success.
  Result<Response> Export(const Context& ctx, const Request& req) override;

 private:
  std::shared_ptr<Consumer> next_consumer_;
  std::shared_ptr<receiverhelper::ObsReport> obsreport_;
};

}  // namespace kes::otlpreceiver::signalreceiver

// The four handlers are compiled once, in signal_receiver.cc.
extern template class kes::otlpreceiver::signalreceiver::Receiver<kes::ptrace::Traces>;
extern template class kes::otlpreceiver::signalreceiver::Receiver<kes::pmetric::Metrics>;
extern template class kes::otlpreceiver::signalreceiver::Receiver<kes::plog::Logs>;
extern template class kes::otlpreceiver::signalreceiver::Receiver<kes::pprofile::Profiles>;

// The per-signal names; a handler is made with std::make_shared<trace::Receiver>(next, obsreport).
namespace kes::otlpreceiver::trace {
using Receiver = signalreceiver::Receiver<ptrace::Traces>;
}  // namespace kes::otlpreceiver::trace
namespace kes::otlpreceiver::metrics {
using Receiver = signalreceiver::Receiver<pmetric::Metrics>;
}  // namespace kes::otlpreceiver::metrics
namespace kes::otlpreceiver::logs {
using Receiver = signalreceiver::Receiver<plog::Logs>;
}  // namespace kes::otlpreceiver::logs
namespace kes::otlpreceiver::profiles {
using Receiver = signalreceiver::Receiver<pprofile::Profiles>;
}  // namespace kes::otlpreceiver::profiles
