/*
 * Handles a metrics export: passes the request's metrics to the next consumer inside an observed
 * operation and turns a failure into a gRPC status error.
 */
#include "core/receiver/otlpreceiver/internal/metrics/otlp.h"

#include "core/receiver/otlpreceiver/internal/errors/errors.h"

namespace kes::otlpreceiver::metrics {

namespace {
// Every export is recorded as protobuf, whichever encoding carried it.
constexpr std::string_view kDataFormatProtobuf = "protobuf";
}  // namespace

Result<pmetricotlp::ExportResponse> Receiver::Export(const Context& ctx, const pmetricotlp::ExportRequest& req) {
  const auto data = req.Metrics();
  // Counts data points, not metrics, so a request whose metrics hold no points returns early and
  // never reaches the consumer.
  const int64_t n = data.DataPointCount();
  if (n == 0) return pmetricotlp::NewExportResponse();

  const Context op = obsreport_->StartMetricsOp(ctx);
  const Error err = nextConsumer_->ConsumeMetrics(op, data);
  // Runs on success and failure alike, and sees the consumer's own error before it is converted.
  obsreport_->EndMetricsOp(op, kDataFormatProtobuf, n, err);
  if (err) return errors::GetStatusFromError(err);
  return pmetricotlp::NewExportResponse();
}

std::shared_ptr<Receiver> New(std::shared_ptr<consumer::Metrics> next, std::shared_ptr<receiverhelper::ObsReport> obsreport) {
  return std::make_shared<Receiver>(std::move(next), std::move(obsreport));
}

}  // namespace kes::otlpreceiver::metrics
