/*
 * Passes an export's traces to the next consumer and brackets that call with a start and an end
 * record in the observation report.
 */
#include "core/receiver/otlpreceiver/internal/trace/otlp.h"

#include "core/receiver/otlpreceiver/internal/errors/errors.h"

namespace kes::otlpreceiver::trace {

namespace {
// Every export is recorded as protobuf, whichever encoding carried it.
constexpr std::string_view kDataFormatProtobuf = "protobuf";
}  // namespace

Result<ptraceotlp::ExportResponse> Receiver::Export(const Context& ctx, const ptraceotlp::ExportRequest& req) {
  const auto data = req.Traces();
  const int64_t n = data.SpanCount();
  // An export without spans succeeds at once; neither the consumer nor the report sees it.
  if (n == 0) return ptraceotlp::NewExportResponse();

  const Context op = obsreport_->StartTracesOp(ctx);
  const Error err = nextConsumer_->ConsumeTraces(op, data);
  // Runs before err is checked, so a failed export is recorded too, with the same n.
  obsreport_->EndTracesOp(op, kDataFormatProtobuf, n, err);
  if (err) return errors::GetStatusFromError(err);
  return ptraceotlp::NewExportResponse();
}

std::shared_ptr<Receiver> New(std::shared_ptr<consumer::Traces> next, std::shared_ptr<receiverhelper::ObsReport> obsreport) {
  return std::make_shared<Receiver>(std::move(next), std::move(obsreport));
}

}  // namespace kes::otlpreceiver::trace
