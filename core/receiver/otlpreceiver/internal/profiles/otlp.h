// The profiles export handler of the OTLP receiver, shared by its gRPC and HTTP transports: it hands
// each request's profile samples to the next consumer under the transport's receiver observation.
#pragma once

#include <memory>
#include <utility>

#include "core/consumer/xconsumer.h"
#include "core/pdata/pprofile/pprofileotlp/grpc.h"
#include "core/receiver/receiverhelper/obsreport.h"

namespace kes::otlpreceiver::profiles {

// Safe for concurrent calls when the next consumer is; keeps no state of its own.
class Receiver final : public pprofileotlp::UnimplementedGRPCServer {
 public:
  Receiver(std::shared_ptr<xconsumer::Profiles> next, std::shared_ptr<receiverhelper::ObsReport> obsreport)
      : nextConsumer_(std::move(next)), obsreport_(std::move(obsreport)) {}

  // A request without profile samples is answered at once with an empty response, unobserved. Otherwise
  // the data goes to the next consumer (no copy) and the consumer's error is answered with the
  // gRPC status of errors::GetStatusFromError. The response never carries a partial success.
  Result<pprofileotlp::ExportResponse> Export(const Context& ctx, const pprofileotlp::ExportRequest& req) override;

 private:
  std::shared_ptr<xconsumer::Profiles> nextConsumer_;
  std::shared_ptr<receiverhelper::ObsReport> obsreport_;
};

std::shared_ptr<Receiver> New(std::shared_ptr<xconsumer::Profiles> next, std::shared_ptr<receiverhelper::ObsReport> obsreport);

}  // namespace kes::otlpreceiver::profiles
