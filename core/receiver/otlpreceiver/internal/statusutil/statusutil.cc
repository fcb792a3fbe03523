/*
 * Builds the status message of an HTTP error answer, either from a plain HTTP status or from a
 * gRPC status error. Both functions are stateless.
 */
#include "core/receiver/otlpreceiver/internal/statusutil/statusutil.h"

#include <grpcpp/support/status.h>

#include <utility>

namespace kes::otlpreceiver::statusutil {

Status NewStatusFromMsgAndHTTPCode(std::string msg, int http_status) {
  grpc::StatusCode code;
  switch (http_status) {
    case 400:
      code = grpc::StatusCode::INVALID_ARGUMENT;
      break;
    case 401:
      code = grpc::StatusCode::UNAUTHENTICATED;
      break;
    case 403:
      code = grpc::StatusCode::PERMISSION_DENIED;
      break;
    case 404:
      code = grpc::StatusCode::UNIMPLEMENTED;
      break;
    case 429:
      code = grpc::StatusCode::RESOURCE_EXHAUSTED;
      break;
    // Gateway errors and 503 share one code, so the mapping cannot be reversed exactly.
    case 502:
    case 503:
    case 504:
      code = grpc::StatusCode::UNAVAILABLE;
      break;
    default:
      code = grpc::StatusCode::UNKNOWN;
  }
  return Status{static_cast<int32_t>(code), std::move(msg), {}};
}

Status FromStatusError(const pdata::kesgrpc::StatusError& se) {
  // Code and message come from the error itself; from the serialised status only the details are
  // taken, so differing inner values are ignored.
  Status st{static_cast<int32_t>(se.code()), se.message(), {}};
  if (!se.details().empty()) {
    if (auto parsed = UnmarshalProto(se.details()); parsed.ok()) st.Details = std::move(parsed->Details);
  }
  return st;
}

}  // namespace kes::otlpreceiver::statusutil
