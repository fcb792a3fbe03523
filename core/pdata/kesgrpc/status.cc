/*
 * Converts call outcomes between grpc::Status and Error. ErrorFromStatus turns a finished call's
 * status into an error, StatusFromError turns an implementation's error into the status to send,
 * and StatusError carries code, message and details between them. CodeName supplies the code's
 * spelling for the error text.
 */
#include "core/pdata/kesgrpc/status.h"

#include <fmt/format.h>

namespace kes::pdata::kesgrpc {

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // Any integer can be cast to the enum, so an unlisted code keeps its number in the text.
    default:
      return fmt::format("Code({})", static_cast<int>(code));
  }
}

// NOT_FOUND with the message "no table" reads "rpc error: code = NotFound desc = no table". The
// details are left out.
std::string StatusError::Message() const {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(code_), message_);
}

Error NewStatusError(grpc::StatusCode code, std::string message, std::string details) {
  return MakeError<StatusError>(code, std::move(message), std::move(details));
}

Error ErrorFromStatus(const grpc::Status& status) {
  // An OK status gives an empty error even if it carries a message or details.
  if (status.ok()) return Error();
  return NewStatusError(status.error_code(), status.error_message(), status.error_details());
}

grpc::Status StatusFromError(const Error& err) {
  if (!err) return grpc::Status::OK;
  const auto* se = errors::As<StatusError>(err);
  // An error is never sent as success, not even one that claims the code OK.
  if (se == nullptr || se->code() == grpc::StatusCode::OK)
    return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
  // The outermost error is the status itself, so its bare message is sent. Using err.Message()
  // here would put the "rpc error: code = ..." prefix into the description.
  if (se == err.node()) return se->ToStatus();
  return grpc::Status(se->code(), err.Message(), se->details());
}

}  // namespace kes::pdata::kesgrpc
