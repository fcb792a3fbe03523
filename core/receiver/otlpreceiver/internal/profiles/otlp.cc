/*
 * Handles a profiles export: passes the request's profiles to the next consumer inside an observed
 * operation and turns a failure into a gRPC status error.
 */
#include "core/receiver/otlpreceiver/internal/profiles/otlp.h"

#include "core/receiver/otlpreceiver/internal/errors/errors.h"

namespace kes::otlpreceiver::profiles {

namespace {
// Every export is recorded as protobuf, whichever encoding carried it.
constexpr std::string_view kDataFormatProtobuf = "protobuf";
}  // namespace

Result<pprofileotlp::ExportResponse> Receiver::Export(const Context& ctx, const pprofileotlp::ExportRequest& req) {
  const auto data = req.Profiles();
  // Taken before the consumer runs, and reported at the end as the size of the operation; profiles
  // without samples count as an empty request.
  const int64_t n = data.SampleCount();
  if (n == 0) return pprofileotlp::NewExportResponse();

  const Context op = obsreport_->StartProfilesOp(ctx);
  const Error err = nextConsumer_->ConsumeProfiles(op, data);
  // Must precede the return on error, or a failed export would leave its operation open.
  obsreport_->EndProfilesOp(op, kDataFormatProtobuf, n, err);
  if (err) return errors::GetStatusFromError(err);
  return pprofileotlp::NewExportResponse();
}

std::shared_ptr<Receiver> New(std::shared_ptr<xconsumer::Profiles> next, std::shared_ptr<receiverhelper::ObsReport> obsreport) {
  return std::make_shared<Receiver>(std::move(next), std::move(obsreport));
}

}  // namespace kes::otlpreceiver::profiles
