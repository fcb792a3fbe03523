/*
 * Handles a logs export: takes the records out of the request, passes them to the next consumer
 * inside an observed operation, and turns a failure into a gRPC status error.
 */
#include "core/receiver/otlpreceiver/internal/logs/otlp.h"

#include "core/receiver/otlpreceiver/internal/errors/errors.h"

namespace kes::otlpreceiver::logs {

namespace {
// Every export is recorded as protobuf, whichever encoding carried it.
constexpr std::string_view kDataFormatProtobuf = "protobuf";
}  // namespace

Result<plogotlp::ExportResponse> Receiver::Export(const Context& ctx, const plogotlp::ExportRequest& req) {
  const auto data = req.Logs();
  const int64_t n = data.LogRecordCount();
  if (n == 0) return plogotlp::NewExportResponse();

  // The consumer gets the context returned here, and the same one closes the operation.
  const Context op = obsreport_->StartLogsOp(ctx);
  const Error err = nextConsumer_->ConsumeLogs(op, data);
  // Ends before the error check, so failed exports are recorded too, with the original error
  // rather than the converted status.
  obsreport_->EndLogsOp(op, kDataFormatProtobuf, n, err);
  if (err) return errors::GetStatusFromError(err);
  return plogotlp::NewExportResponse();
}

std::shared_ptr<Receiver> New(std::shared_ptr<consumer::Logs> next, std::shared_ptr<receiverhelper::ObsReport> obsreport) {
  return std::make_shared<Receiver>(std::move(next), std::move(obsreport));
}

}  // namespace kes::otlpreceiver::logs
